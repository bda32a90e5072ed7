#pragma once

// A failed storage command as a value that crosses the storage channel. The
// store errors keep their type (a Space store, rule store or workspace write
// error arrives as the same value); any other error keeps only its text and
// arrives as StoreUnavailable. The side that receives one throws what it
// stands for, so a caller sees the same error whether the write ran in its
// own process or in the core.
//
//     catch (...) { return StoreReply::failed(std::current_exception()); }   // executor side
//     if (auto* failed = std::get_if<StoreReply::Failed>(&reply.value)) failed->failure.raise();   // caller side

#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "Platform/JSON/FieldCoding.hpp"
#include "VyrePersistence/Rules/RulePersistenceError.hpp"
#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrite.hpp"

namespace vyre {

// A storage failure without an error type of its own: its text is all there
// is. Equal when the texts are.
class StoreUnavailable : public std::exception {
public:
    explicit StoreUnavailable(std::string message) : message_(std::move(message)) {}

    // A forwarded write whose reply is neither `failed` nor the case asked for.
    static constexpr std::string_view unexpectedReply = "Vyre's core answered a write with something else.";
    // A paged capture save whose staged transactions do not add up.
    static constexpr std::string_view incompleteCapture =
        "Part of the capture didn't reach Vyre's core, so the session wasn't saved. Save it again.";

    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const StoreUnavailable& a, const StoreUnavailable& b) { return a.message_ == b.message_; }

private:
    std::string message_;
};

class StoreFailure : public std::exception {
public:
    struct Space {
        SpacePersistenceError error;  // "_0"
        static constexpr std::string_view name = "space";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Space::error)}; }
        friend bool operator==(const Space&, const Space&) = default;
    };
    struct Rule {
        RulePersistenceError error;  // "_0"
        static constexpr std::string_view name = "rule";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Rule::error)}; }
        friend bool operator==(const Rule&, const Rule&) = default;
    };
    struct Workspace {
        WorkspaceWriteError error;  // "_0"
        static constexpr std::string_view name = "workspace";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Workspace::error)}; }
        friend bool operator==(const Workspace&, const Workspace&) = default;
    };
    struct Other {
        std::string message;  // "_0": the error's user-facing text
        static constexpr std::string_view name = "other";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Other::message)}; }
        friend bool operator==(const Other&, const Other&) = default;
    };
    using Case = std::variant<Space, Rule, Workspace, Other>;

    explicit StoreFailure(Case value);

    // From any thrown error, first match: a Space store, rule store or
    // workspace write error as itself; a StoreFailure unchanged; anything else
    // as `other` with its text in the current locale (an error without one,
    // genericMessage).
    static StoreFailure from(const std::exception_ptr& error);
    template <class E>
    static StoreFailure from(const E& error) {
        return from(std::make_exception_ptr(error));
    }

    static constexpr std::string_view genericMessage = "The operation couldn't be completed.";

    const Case& value() const { return value_; }
    // The error it stands for: the store error itself, or StoreUnavailable
    // with the text of `other`.
    std::exception_ptr error() const;
    [[noreturn]] void raise() const;
    // The text of the error it stands for.
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const StoreFailure& a, const StoreFailure& b) { return a.value_ == b.value_; }

private:
    Case value_;
    std::string description_;
};

// {"<case>":{"_0":...}}.
template <>
struct JSONCoding<StoreFailure> {
    static void write(JSONWriter& writer, const StoreFailure& failure) { wire::writeCase(writer, failure.value()); }
    static StoreFailure read(const JSONReader& reader) { return StoreFailure(wire::readCase<StoreFailure::Case>(reader)); }
};

}  // namespace vyre
