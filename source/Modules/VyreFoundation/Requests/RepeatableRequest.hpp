#pragma once

// The editable request that the system sends through its own proxy: a
// captured request being replayed, a pasted curl command, a saved request of
// a collection, or one composed from scratch. A plain value; it travels
// unchanged to the core's sender, into storage, and through the variable
// substitution.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "VyreFoundation/Requests/CurlCommandParser.hpp"
#include "VyreFoundation/Requests/OrderedRequestHeader.hpp"
#include "VyreFoundation/Variables/VariableCapture.hpp"

namespace vyre {

class HttpTransaction;

// One editable header row of a request editor; keeps its id while edited.
struct HeaderField {
    UUID id;
    std::string name;
    std::string value;
    friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

struct RepeatableRequest {
    // Where a request came from.
    class Source {
    public:
        enum class Kind : std::uint8_t { new_, transaction, saved };

        // Composed from scratch or from a pasted curl command.
        static Source fresh() { return Source(Kind::new_, {}); }
        // Built from a captured transaction; the request's id is the transaction's.
        static Source transaction() { return Source(Kind::transaction, {}); }
        static Source saved(UUID savedRequestID) { return Source(Kind::saved, savedRequestID); }

        Kind kind() const { return kind_; }
        // The saved request's id; nothing for the other cases.
        std::optional<UUID> savedRequestID() const {
            return kind_ == Kind::saved ? std::optional<UUID>(savedID_) : std::nullopt;
        }

        friend bool operator==(const Source&, const Source&) = default;

    private:
        Source(Kind kind, UUID savedID) : kind_(kind), savedID_(savedID) {}
        Kind kind_;
        UUID savedID_;
    };

    UUID id;
    Source source = Source::fresh();
    std::string name;
    // As entered or captured; never case-normalised.
    std::string method;
    // As entered (it may hold {{name}} placeholders); see url().
    std::string urlString;
    // In sending order; repeated names and letter case as entered.
    std::vector<OrderedRequestHeader> headers;
    std::optional<SharedBytes> body;
    std::vector<VariableCapture> captures;

    // A request replaying a captured transaction (main thread): every
    // request header as captured, the body, and the method and path as name.
    static RepeatableRequest fromTransaction(const HttpTransaction& transaction);
    // A new request from a parsed curl command (its ignored options are dropped).
    static RepeatableRequest fromCurl(UUID id, const CurlCommandParser::Request& request);

    // "<method> <decoded path>", "/" for an empty or unreadable path; never
    // the query or fragment.
    static std::string defaultName(std::string_view method, std::string_view urlString);

    // The target when `urlString` parses with an http or https scheme (any
    // letter case) and a host; nothing otherwise.
    std::optional<URL> url() const;
    HeaderPairs headerPairs() const;

    friend bool operator==(const RepeatableRequest&, const RepeatableRequest&) = default;
};

// Keyed: {"new":{}}, {"transaction":{}}, {"saved":{"_0":"<UUID>"}}.
template <>
struct JSONCoding<RepeatableRequest::Source> {
    static void write(JSONWriter& writer, const RepeatableRequest::Source& source);
    static RepeatableRequest::Source read(const JSONReader& reader);
};

// Keys in order "id", "source", "name", "method", "urlString", "headers",
// "body" (only when present), "captures" (always); a missing or null "body"
// or "captures" reads as none.
template <>
struct JSONCoding<RepeatableRequest> {
    static void write(JSONWriter& writer, const RepeatableRequest& request);
    static RepeatableRequest read(const JSONReader& reader);
};

}  // namespace vyre
