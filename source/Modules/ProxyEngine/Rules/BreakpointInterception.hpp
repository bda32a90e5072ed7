#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"
#include "ProxyEngine/Traffic/BreakpointPhase.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

// One paused request or response, as the user sees and edits it. A request
// holds its own head and body in method...body; a response holds its headers
// and body there, sets the status, and carries the request's headers and body.
struct BreakpointInterception {
    UUID id;
    UUID transactionId;
    Date createdAt;
    BreakpointPhase phase = BreakpointPhase::request;
    BreakpointRule matchedRule;  // as it was when it paused the exchange
    std::string method;
    std::string url;
    std::string host;
    HeaderPairs headers;
    std::optional<SharedBytes> body;
    std::optional<std::uint64_t> statusCode;
    std::optional<std::string> statusMessage;
    std::optional<HeaderPairs> requestHeaders;
    std::optional<SharedBytes> requestBody;

    // The host of an interception made without one: the host of `url` read as
    // a URL, or empty when it does not parse or has none.
    static std::string hostOf(std::string_view url);

    friend bool operator==(const BreakpointInterception&, const BreakpointInterception&) = default;
};

// What a paused exchange goes on with.
struct BreakpointResolution {
    std::string method;
    std::string url;
    HeaderPairs headers;
    std::optional<SharedBytes> body;
    std::optional<std::uint64_t> statusCode;
    std::optional<std::string> statusMessage;

    friend bool operator==(const BreakpointResolution&, const BreakpointResolution&) = default;
};

// Why a paused exchange does not go on.
class BreakpointError : public std::exception {
public:
    enum class Kind { cancelled, dropped };

    // Its client connection went away.
    static BreakpointError cancelled() { return BreakpointError(Kind::cancelled); }
    // The user or an AI client dropped it.
    static BreakpointError dropped() { return BreakpointError(Kind::dropped); }

    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return kind_ == Kind::cancelled ? "cancelled" : "dropped"; }

    friend bool operator==(const BreakpointError& a, const BreakpointError& b) { return a.kind_ == b.kind_; }

private:
    explicit BreakpointError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

struct BreakpointQueueSnapshot {
    bool isArmed = false;
    std::vector<BreakpointInterception> interceptions;  // oldest first

    friend bool operator==(const BreakpointQueueSnapshot&, const BreakpointQueueSnapshot&) = default;
};

// The 14 field names as keys in order; absent optionals are left out; header
// lists as [name, value] arrays; bodies as byte data.
template <>
struct JSONCoding<BreakpointInterception> {
    static void write(JSONWriter& writer, const BreakpointInterception& interception);
    static BreakpointInterception read(const JSONReader& reader);
};

// Keys "isArmed" and "interceptions", both required.
template <>
struct JSONCoding<BreakpointQueueSnapshot> {
    static void write(JSONWriter& writer, const BreakpointQueueSnapshot& snapshot);
    static BreakpointQueueSnapshot read(const JSONReader& reader);
};

}  // namespace vyre

template <>
struct std::hash<vyre::BreakpointError> {
    std::size_t operator()(const vyre::BreakpointError& error) const noexcept {
        return static_cast<std::size_t>(error.kind());
    }
};
