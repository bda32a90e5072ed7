#pragma once

// The crash reporting service's side of the wire: its DSN (where events go
// and the project's public key) and its envelope, one event per upload.
// Neither the DSN nor the key is ever logged.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/HTTPClient/HTTPClient.hpp"
#include "VyreTelemetry/CrashReports/CrashReportingClient.hpp"

namespace vyre {

struct SentryDSN {
    std::string publicKey;
    std::string projectID;
    // "<scheme>://<host>[:port]/<path prefix>/api/<project>/envelope/"
    std::string envelopeURL;

    // "https://<public key>[:<secret>]@<host>[:port]/[<path>/]<project id>";
    // nothing for another form (a secret key is accepted and not used).
    static std::optional<SentryDSN> parse(std::string_view text);

    friend bool operator==(const SentryDSN&, const SentryDSN&) = default;
};

namespace SentryEnvelope {

inline constexpr std::string_view clientName = "vyre.native";

// The envelope header, the item header and the event's JSON, one per line.
std::string body(const CrashEvent& event, std::string_view clientVersion);
// The upload: POST to the DSN's envelope URL with the authentication header.
HTTPClientRequest request(const SentryDSN& dsn, std::string body, std::string_view clientVersion);

}  // namespace SentryEnvelope

}  // namespace vyre
