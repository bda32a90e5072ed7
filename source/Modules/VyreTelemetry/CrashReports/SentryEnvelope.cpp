#include "VyreTelemetry/CrashReports/SentryEnvelope.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"

namespace vyre {

std::optional<SentryDSN> SentryDSN::parse(std::string_view text) {
    const auto url = URL::parseStrict(text);
    if (!url) return std::nullopt;
    const std::string scheme = lowercased(url->scheme().value_or(""));
    const auto host = url->percentEncodedHost();
    const auto key = url->percentEncodedUser();
    if ((scheme != "https" && scheme != "http") || !host || host->empty() || !key || key->empty()) return std::nullopt;
    if (url->percentEncodedQuery() || url->percentEncodedFragment()) return std::nullopt;
    std::string_view path = url->percentEncodedPath();
    while (path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view project = path.substr(slash + 1);
    if (project.empty()) return std::nullopt;
    SentryDSN dsn;
    dsn.publicKey = std::string(*key);
    dsn.projectID = std::string(project);
    dsn.envelopeURL = scheme + "://" + (url->isIPLiteral() ? "[" + std::string(*host) + "]" : std::string(*host));
    if (url->port()) dsn.envelopeURL += ":" + std::to_string(*url->port());
    dsn.envelopeURL += std::string(path.substr(0, slash)) + "/api/" + dsn.projectID + "/envelope/";
    return dsn;
}

namespace SentryEnvelope {

std::string body(const CrashEvent& event, std::string_view clientVersion) {
    const JSONWriteOptions options{.withoutEscapingSlashes = true};
    const std::string payload = encodeJSON(event, options);
    JSONWriter header(options);
    header.beginObject()
        .member("event_id", event.eventID)
        .key("sdk")
        .beginObject()
        .member("name", clientName)
        .member("version", clientVersion)
        .endObject()
        .endObject();
    JSONWriter item(options);
    item.beginObject()
        .member("type", "event")
        .member("length", payload.size())
        .member("content_type", "application/json")
        .endObject();
    return header.finish() + "\n" + item.finish() + "\n" + payload + "\n";
}

HTTPClientRequest request(const SentryDSN& dsn, std::string body, std::string_view clientVersion) {
    const std::string client = std::string(clientName) + "/" + std::string(clientVersion);
    HTTPClientRequest request{"POST", dsn.envelopeURL,
                              {{"Content-Type", "application/x-sentry-envelope"},
                               {"User-Agent", client},
                               {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=" + client + ", sentry_key=" + dsn.publicKey}},
                              std::move(body), std::nullopt};
    return request;
}

}  // namespace SentryEnvelope

}  // namespace vyre
