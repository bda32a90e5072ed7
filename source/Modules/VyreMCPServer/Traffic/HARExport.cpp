#include "VyreMCPServer/Traffic/HARExport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Body/BodyExcerpt.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Body/HTTPCharset.hpp"
#include "VyreMCPServer/Traffic/BodyRenderer.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre::HARExport {

namespace {

// What the writer gathers before it hands a piece over.
constexpr std::size_t kPieceBytes = 1u << 20;

// Milliseconds to the microsecond, never negative.
JSONValue milliseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<double>(std::llround(seconds * 1'000'000.0)) / 1000.0;
}

JSONValue headersJSON(const HeaderPairs& headers, const Redactor& redactor) {
    JSONArray out;
    out.reserve(headers.size());
    for (const auto& header : headers) {
        out.emplace_back(JSONObject{{"name", header.name}, {"value", redactor.redactedValue(header.value, header.name)}});
    }
    return out;
}

// The query items of a URL text, names and values percent-decoded.
JSONValue queryString(std::string_view url) {
    JSONArray items;
    const auto question = url.find('?');
    if (question == std::string_view::npos) return items;
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    if (query.empty()) return items;
    const auto decoded = [](std::string_view text) { return percentDecode(text).value_or(std::string(text)); };
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string_view item = query.substr(start, end - start);
        const auto equals = item.find('=');
        items.emplace_back(JSONObject{
            {"name", decoded(item.substr(0, equals))},
            {"value", equals == std::string_view::npos ? std::string() : decoded(item.substr(equals + 1))},
        });
        start = end + 1;
    }
    return items;
}

std::string mimeTypeOf(std::span<const HeaderPair> headers) {
    return std::string(HTTPBodyText::headerValue("content-type", headers).value_or(""));
}

JSONObject request(const TransactionSnapshot& t, std::int64_t maxBodyBytes, bool fullBodies, const Redactor& redactor) {
    const std::string url = redactor.redactedURL(*t.url);
    JSONObject object{
        {"method", t.method},
        {"url", url},
        {"httpVersion", "HTTP/1.1"},
        {"cookies", JSONArray{}},
        {"headers", headersJSON(*t.requestHeaders, redactor)},
        {"queryString", queryString(url)},
        {"headersSize", -1},
        {"bodySize", static_cast<std::int64_t>(t.requestBody ? t.requestBody->size() : 0)},
    };
    if (const auto released = t.releasedRequestBodyBytes()) {
        object.set("bodySize", *released);
        object.set("postData", JSONObject{{"mimeType", mimeTypeOf(*t.requestHeaders)},
                                          {"text", ""},
                                          {"comment", std::string(kReleasedBodyNote)}});
        return object;
    }
    if (t.requestBody && !t.requestBody->empty()) {
        JSONObject body = content(*t.requestBody, *t.requestHeaders, maxBodyBytes, fullBodies);
        if (body.contains("encoding")) {
            body = JSONObject{{"mimeType", *body.find("mimeType")},
                              {"text", ""},
                              {"comment", "Binary body (" + std::to_string(t.requestBody->size()) + " bytes) left out"}};
        } else {
            body.erase("size");
        }
        object.set("postData", std::move(body));
    }
    return object;
}

JSONObject response(const TransactionSnapshot& t, std::int64_t maxBodyBytes, bool fullBodies, const Redactor& redactor) {
    const auto captured = [&](std::int64_t status, const std::optional<std::string>& message, const HeaderPairs& headers,
                              const std::optional<SharedBytes>& body, std::optional<std::int64_t> released) {
        JSONObject content = body ? HARExport::content(*body, headers, maxBodyBytes, fullBodies)
                                  : JSONObject{{"size", 0}, {"mimeType", mimeTypeOf(headers)}};
        if (released) {
            content = JSONObject{{"size", *released},
                                 {"mimeType", mimeTypeOf(headers)},
                                 {"comment", std::string(kReleasedBodyNote)}};
        }
        return JSONObject{
            {"status", status},
            {"statusText", message.value_or("")},
            {"httpVersion", "HTTP/1.1"},
            {"cookies", JSONArray{}},
            {"headers", headersJSON(headers, redactor)},
            {"content", std::move(content)},
            {"redirectURL", std::string(HTTPBodyText::headerValue("location", headers).value_or(""))},
            {"headersSize", -1},
            {"bodySize", released ? *released : static_cast<std::int64_t>(body ? body->size() : 0)},
        };
    };
    if (const auto& modified = *t.modifiedResponse) {
        JSONObject object = captured(modified->statusCode, modified->statusMessage, modified->headers, modified->body,
                                     t.releasedModifiedResponseBodyBytes());
        object.set("comment", "Response from a Vyre rule (Map Local or Rewrite), as the client received it");
        return object;
    }
    if (!t.statusCode) {
        return JSONObject{
            {"status", 0},
            {"statusText", ""},
            {"httpVersion", ""},
            {"cookies", JSONArray{}},
            {"headers", JSONArray{}},
            {"content", JSONObject{{"size", 0}, {"mimeType", ""}}},
            {"redirectURL", ""},
            {"headersSize", -1},
            {"bodySize", -1},
            {"comment", "No response (" + std::string(rawValue(t.connectionState)) + ")"},
        };
    }
    return captured(*t.statusCode, t.statusMessage, t.responseHeaders->value_or(HeaderPairs{}), t.responseBody,
                    t.releasedResponseBodyBytes());
}

JSONObject entry(const TransactionSnapshot& t, std::int64_t maxBodyBytes, bool fullBodies, const Redactor& redactor) {
    const Date sent = t.requestSentTime.value_or(t.startTime);
    const auto between = [](const std::optional<Date>& from, const std::optional<Date>& to) {
        return from && to ? milliseconds(to->secondsSince(*from)) : JSONValue(0);
    };
    return JSONObject{
        {"startedDateTime", isoTimestamp(t.startTime)},
        {"time", between(t.startTime, t.completionTime)},
        {"request", request(t, maxBodyBytes, fullBodies, redactor)},
        {"response", response(t, maxBodyBytes, fullBodies, redactor)},
        {"cache", JSONObject{}},
        {"timings", JSONObject{{"blocked", -1},
                               {"dns", -1},
                               {"connect", -1},
                               {"ssl", -1},
                               {"send", milliseconds(sent.secondsSince(t.startTime))},
                               {"wait", between(sent, t.firstByteTime)},
                               {"receive", between(t.firstByteTime, t.completionTime)}}},
    };
}

}  // namespace

JSONObject content(const SharedBytes& body, std::span<const HeaderPair> headers, std::int64_t maxBodyBytes,
                   bool fullBodies) {
    const auto contentType = HTTPBodyText::headerValue("content-type", headers);
    // Only what can be written is kept of the decoded body: its first `limit`
    // bytes and the few after them that tell where a character ends.
    const std::uint64_t wanted =
        fullBodies ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(std::max<std::int64_t>(maxBodyBytes, 0)) + 8;
    const auto decoded = HTTPBodyDecoder::excerpt(body, ContentType(), contentType,
                                                  HTTPBodyText::headerValue("content-encoding", headers),
                                                  BodyRenderer::kDecodedLimit, 0, wanted, false);
    const std::string_view bytes = decoded ? std::string_view(decoded->bytes) : body.view();
    const auto size = static_cast<std::int64_t>(decoded ? decoded->size : body.size());
    const std::int64_t limit = fullBodies ? size : maxBodyBytes;
    JSONObject object{{"size", size}, {"mimeType", std::string(contentType.value_or(""))}};
    if (decoded && HTTPBodyText::isTextual(decoded->contentType)) {
        if (limit < size) {
            // Cut at a character boundary, so the text stays in its charset.
            object.set("text", HTTPCharset::decodeTextPrefix(bytes, static_cast<std::size_t>(limit), contentType));
            object.set("comment", "Cut by Vyre to the first " + std::to_string(limit) + " of " + std::to_string(size) +
                                      " bytes");
        } else {
            object.set("text", HTTPCharset::decodeText(bytes, contentType));
        }
        return object;
    }
    if (size <= limit) {
        object.set("text", base64Encoded(bytes));
        object.set("encoding", "base64");
    } else {
        object.set("comment", "Binary body (" + std::to_string(size) + " bytes) left out: over Vyre's " +
                                  std::to_string(limit) + "-byte limit");
    }
    return object;
}

Writer::Writer(std::string_view appVersion, std::int64_t maxBodyBytes, bool fullBodies, const RedactionPolicy& policy,
               Sink sink)
    : maxBodyBytes_(maxBodyBytes), fullBodies_(fullBodies), redactor_{policy}, sink_(std::move(sink)) {
    // The members in key order, as the whole document's writer puts them.
    pending_ = "{\"log\":{\"creator\":" +
               JSONValue(JSONObject{{"name", "Vyre"}, {"version", std::string(appVersion)}}).jsonString() +
               ",\"entries\":[";
}

void Writer::add(const TransactionSnapshot& transaction) {
    if (entries_++ > 0) pending_ += ',';
    pending_ += JSONValue(entry(transaction, maxBodyBytes_, fullBodies_, redactor_)).jsonString();
    if (pending_.size() >= kPieceBytes) flush();
}

void Writer::finish() {
    pending_ += "],\"version\":\"1.2\"}}";
    flush();
}

void Writer::flush() {
    if (pending_.empty()) return;
    sink_(pending_);
    pending_.clear();
}

std::string document(const TransactionList& transactions, std::string_view appVersion,
                     std::int64_t maxBodyBytes, bool fullBodies, const RedactionPolicy& policy) {
    std::string text;
    Writer writer(appVersion, maxBodyBytes, fullBodies, policy, [&](std::string_view piece) { text.append(piece); });
    for (const auto& t : transactions) writer.add(t);
    writer.finish();
    return text;
}

std::string summary(std::int64_t entries, std::int64_t maxBodyBytes, const RedactionPolicy& policy,
                    const std::optional<UUID>& sessionID) {
    return JSONValue(JSONObject{
                         {"source", sessionID ? "session " + sessionID->uuidString() : std::string("live capture")},
                         {"entries", entries},
                         {"max_body_bytes", maxBodyBytes},
                         {"redacted", policy.isEnabled},
                         {"file_extension", std::string(fileExtension)},
                     })
        .jsonString();
}

ToolResult exportAnswer(const ToolArguments& arguments, std::string_view appVersion, const RedactionPolicy& policy,
                        const std::optional<UUID>& sessionID, const ToolTextSink& parts, const Entries& entries) {
    const std::int64_t maxBodyBytes = arguments.integer("max_body_bytes", 1, 524288, 16384);
    std::string held;
    Writer::Sink sink = parts;
    if (!sink) sink = [&](std::string_view piece) { held.append(piece); };
    Writer writer(appVersion, maxBodyBytes, false, policy, std::move(sink));
    entries(writer);
    writer.finish();
    ToolResult answer{{summary(writer.entries(), maxBodyBytes, policy, sessionID)}};
    if (parts) {
        answer.parted = true;
    } else {
        answer.texts.push_back(std::move(held));
    }
    return answer;
}

ToolResult exportSessionHAR(const ToolArguments& arguments, const TrafficSnapshot& snapshot, const ToolTextSink& parts) {
    return exportAnswer(arguments, snapshot.status.appVersion, snapshot.redaction, std::nullopt, parts, [&](Writer& writer) {
        for (const auto& t : snapshot.transactions) writer.add(t);
    });
}

}  // namespace vyre::HARExport
