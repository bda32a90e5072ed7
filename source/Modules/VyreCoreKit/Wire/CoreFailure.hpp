#pragma once

// An error carried across the core wire: the core builds one from whatever an
// operation behind a request threw and answers `failed` with it; the app
// throws it again, so people see `message`.

#include <exception>
#include <optional>
#include <string>
#include <tuple>

#include "Platform/JSON/FieldCoding.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

class CoreFailure : public std::exception, public CatalogError {
public:
    CoreFailure(std::string message, std::string description, bool isCancellation, bool isExplained)
        : fields_{std::move(message), std::move(description), isCancellation, isExplained} {}

    // From any thrown error:
    // - message: the error's user-facing text (a catalogue error's text in the
    //   current locale, else its what()), then its recovery suggestion after a
    //   blank line; empty parts are dropped. An error without a text of its own
    //   (a cancellation, an empty what(), a thrown non-exception) gives
    //   genericMessage.
    // - description: the error's type and what() for logs.
    // - isCancellation: a task cancellation (operation_aborted).
    // - isExplained: the error had a text of its own.
    static CoreFailure from(const std::exception_ptr& error);
    template <class E>
    static CoreFailure from(const E& error) {
        return from(std::make_exception_ptr(error));
    }

    static constexpr std::string_view genericMessage = "The operation couldn't be completed.";

    const std::string& message() const { return fields_.message; }
    const std::string& description() const { return fields_.description; }
    bool isCancellation() const { return fields_.isCancellation; }
    bool isExplained() const { return fields_.isExplained; }
    // The one field a holder may change.
    void setExplained(bool explained) { fields_.isExplained = explained; }

    // The user-facing text is `message`, whatever the locale; it has no advice
    // of its own.
    std::string message(const Locale&) const override { return fields_.message; }
    const char* what() const noexcept override { return fields_.message.c_str(); }

    friend bool operator==(const CoreFailure& a, const CoreFailure& b) { return a.fields_ == b.fields_; }

    // The four fields in their wire order.
    struct Fields {
        std::string message;
        std::string description;
        bool isCancellation = false;
        bool isExplained = false;

        static constexpr auto fields() {
            return std::tuple{wire::field("message", &Fields::message), wire::field("description", &Fields::description),
                              wire::field("isCancellation", &Fields::isCancellation),
                              wire::field("isExplained", &Fields::isExplained)};
        }
        friend bool operator==(const Fields&, const Fields&) = default;
    };
    explicit CoreFailure(Fields fields) : fields_(std::move(fields)) {}
    const Fields& fields() const { return fields_; }

private:
    Fields fields_;
};

// "message", "description", "isCancellation", "isExplained": all four required.
template <>
struct JSONCoding<CoreFailure> {
    static void write(JSONWriter& writer, const CoreFailure& failure) { wire::writeStructure(writer, failure.fields()); }
    static CoreFailure read(const JSONReader& reader) { return CoreFailure(wire::readMembers<CoreFailure::Fields>(reader)); }
};

}  // namespace vyre
