#include "VyreMCPServer/Traffic/HARImport.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/JSON/JSONValue.hpp"

namespace vyre::HARImport {

namespace {

// A value of the wrong shape where the document model needs another.
struct Unreadable {};

const JSONObject& object(const JSONValue& value) {
    if (const auto* members = value.objectValue()) return *members;
    throw Unreadable{};
}

// Present and not null, or nothing.
const JSONValue* optional(const JSONObject& members, std::string_view key) {
    const JSONValue* value = members.find(key);
    return value && !value->isNull() ? value : nullptr;
}
const JSONValue& required(const JSONObject& members, std::string_view key) {
    if (const JSONValue* value = optional(members, key)) return *value;
    throw Unreadable{};
}

std::string string(const JSONValue& value) {
    if (const auto* text = value.stringValue()) return *text;
    throw Unreadable{};
}
std::optional<std::string> optionalString(const JSONObject& members, std::string_view key) {
    const JSONValue* value = optional(members, key);
    if (!value) return std::nullopt;
    return string(*value);
}
std::optional<std::int64_t> optionalInteger(const JSONObject& members, std::string_view key) {
    const JSONValue* value = optional(members, key);
    if (!value) return std::nullopt;
    if (value->kind() != JSONValue::Kind::integer && value->kind() != JSONValue::Kind::floating) throw Unreadable{};
    const auto number = value->intValue();
    if (!number) throw Unreadable{};
    return number;
}
std::optional<double> optionalNumber(const JSONObject& members, std::string_view key) {
    const JSONValue* value = optional(members, key);
    if (!value) return std::nullopt;
    const auto number = value->doubleValue();
    if (!number || value->kind() == JSONValue::Kind::boolean) throw Unreadable{};
    return number;
}
const JSONObject* optionalObject(const JSONObject& members, std::string_view key) {
    const JSONValue* value = optional(members, key);
    return value ? &object(*value) : nullptr;
}

// Headers as written, without Content-Encoding (bodies in a HAR are decoded)
// and without HTTP/2 and HTTP/3 pseudo-headers.
HeaderPairs headers(const JSONObject& owner) {
    HeaderPairs out;
    const JSONValue* list = optional(owner, "headers");
    if (!list) return out;
    const JSONArray* elements = list->arrayValue();
    if (!elements) throw Unreadable{};
    for (const auto& element : *elements) {
        const JSONObject& header = object(element);
        std::string name = string(required(header, "name"));
        std::string value = string(required(header, "value"));
        if (lowercased(name) == "content-encoding" || name.starts_with(':')) continue;
        out.push_back({std::move(name), std::move(value)});
    }
    return out;
}

std::optional<SharedBytes> body(const JSONObject* holder) {
    if (!holder) return std::nullopt;
    const auto text = optionalString(*holder, "text");
    const auto encoding = optionalString(*holder, "encoding");
    if (!text || text->empty()) return std::nullopt;
    if (encoding && lowercased(*encoding) == "base64") {
        std::string alphabet;
        for (const char c : *text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                c == '=') {
                alphabet += c;
            }
        }
        auto decoded = base64Decoded(alphabet);
        if (!decoded) return std::nullopt;
        return SharedBytes(std::move(*decoded));
    }
    return SharedBytes(*text);
}

double positiveMilliseconds(const std::optional<double>& value) { return value && *value > 0 ? *value / 1000.0 : 0; }

// The entry, or nothing when its URL, host or start date cannot be read.
std::optional<TransactionSnapshot> snapshotOf(const JSONObject& entry) {
    const std::string started = string(required(entry, "startedDateTime"));
    const auto time = optionalNumber(entry, "time");
    const JSONObject& request = object(required(entry, "request"));
    const JSONObject* response = optionalObject(entry, "response");
    const JSONObject* timings = optionalObject(entry, "timings");
    std::string method = string(required(request, "method"));
    const std::string urlText = string(required(request, "url"));
    HeaderPairs requestHeaders = headers(request);
    const JSONObject* postData = optionalObject(request, "postData");
    auto requestBody = body(postData);
    const auto bodySize = optionalInteger(request, "bodySize");
    std::optional<double> phase[6];
    const char* const phases[6] = {"blocked", "dns", "connect", "send", "wait", "receive"};
    if (timings) {
        for (int i = 0; i < 6; ++i) phase[i] = optionalNumber(*timings, phases[i]);
    }
    std::optional<std::int64_t> status;
    std::optional<std::string> statusText;
    HeaderPairs responseHeaders;
    std::optional<SharedBytes> responseBody;
    std::optional<std::int64_t> contentSize;
    const JSONObject* content = nullptr;
    if (response) {
        status = optionalInteger(*response, "status");
        if (!status) throw Unreadable{};
        statusText = optionalString(*response, "statusText");
        responseHeaders = headers(*response);
        content = optionalObject(*response, "content");
        responseBody = body(content);
        if (content) contentSize = optionalInteger(*content, "size");
    }

    const auto url = URL::parse(urlText);
    if (!url) return std::nullopt;
    const auto host = url->percentEncodedHost();
    if (!host || host->empty()) return std::nullopt;
    const auto start = parseDateTime(started);
    if (!start) return std::nullopt;

    TransactionSnapshot t;
    t.id = UUID::random();
    t.startTime = *start;
    t.method = std::move(method);
    t.url = *url;
    t.host = std::string(*host);
    t.requestHeaders = std::move(requestHeaders);
    t.requestSize = requestBody ? static_cast<std::int64_t>(requestBody->size()) : bodySize && *bodySize > 0 ? *bodySize : 0;
    t.requestBody = std::move(requestBody);
    const std::string scheme = lowercased(url->scheme().value_or(""));
    t.isHTTPS = scheme == "https" || scheme == "wss";
    const double preSend = positiveMilliseconds(phase[0]) + positiveMilliseconds(phase[1]) +
                           positiveMilliseconds(phase[2]) + positiveMilliseconds(phase[3]);
    const Date sent = start->addingSeconds(preSend);
    t.requestSentTime = sent;
    if (!status || *status < 1) {
        t.connectionState = ConnectionState::failed;
        return t;
    }
    const Date firstByte = sent.addingSeconds(positiveMilliseconds(phase[4]));
    const Date end = phase[5] && *phase[5] >= 0 ? firstByte.addingSeconds(*phase[5] / 1000.0)
                                                : start->addingSeconds(positiveMilliseconds(time));
    t.statusCode = status;
    if (statusText && !statusText->empty()) t.statusMessage = statusText;
    t.responseSize = responseBody ? static_cast<std::int64_t>(responseBody->size())
                                  : contentSize && *contentSize > 0 ? *contentSize : 0;
    t.responseBody = std::move(responseBody);
    std::optional<std::string_view> contentType;
    for (const auto& header : responseHeaders) {
        if (lowercased(header.name) == "content-type") {
            contentType = header.value;
            break;
        }
    }
    t.contentType = ContentType::fromContentTypeHeader(contentType);
    t.responseHeaders = std::move(responseHeaders);
    t.firstByteTime = firstByte;
    t.completionTime = std::max(firstByte, end);
    t.connectionState = ConnectionState::completed;
    return t;
}

int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

const char* Failure::what() const noexcept {
    return kind == Kind::notHAR ? "The file isn't a HAR file." : "The HAR file has no requests Vyre can read.";
}

std::optional<Date> parseDateTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60) {
        return std::nullopt;
    }
    std::size_t i = 19;
    double fraction = 0;
    if (i < text.size() && text[i] == '.') {
        std::size_t j = i + 1;
        double scale = 0.1;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            fraction += (text[j] - '0') * scale;
            scale /= 10;
            ++j;
        }
        if (j == i + 1) return std::nullopt;
        i = j;
    }
    int offset = 0;
    if (i < text.size() && text[i] == 'Z' && i + 1 == text.size()) {
        offset = 0;
    } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
        const int hours = digits(text, i + 1, 2), minutes = digits(text, i + 4, 2);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
        offset = (hours * 60 + minutes) * 60 * (text[i] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const std::time_t seconds = timegm(&fields);
    return Date::fromUnixTime(static_cast<double>(seconds - offset) + fraction);
}

Result parse(std::string_view bytes) {
    const JSONArray* entries = nullptr;
    std::optional<std::string> creator;
    JSONValue document;
    try {
        document = JSONValue::parse(bytes);
        const JSONObject& log = object(required(object(document), "log"));
        if (const JSONObject* creatorObject = optionalObject(log, "creator")) {
            const auto name = optionalString(*creatorObject, "name");
            const auto version = optionalString(*creatorObject, "version");
            if (name || version) {
                std::string joined = name ? *name : std::string();
                if (version) joined += (name ? " " : "") + *version;
                if (!joined.empty()) creator = std::move(joined);
            }
        }
        entries = required(log, "entries").arrayValue();
    } catch (const JSONParseError&) {
        throw Failure(Failure::Kind::notHAR);
    } catch (const Unreadable&) {
        throw Failure(Failure::Kind::notHAR);
    }
    if (!entries) throw Failure(Failure::Kind::notHAR);

    Result result;
    for (const auto& element : *entries) {
        std::optional<TransactionSnapshot> snapshot;
        try {
            snapshot = snapshotOf(object(element));
        } catch (const Unreadable&) {
        }
        if (snapshot) {
            result.transactions.push_back(std::move(*snapshot));
        } else {
            ++result.skippedCount;
        }
    }
    if (result.transactions.empty()) throw Failure(Failure::Kind::noEntries);
    std::stable_sort(result.transactions.begin(), result.transactions.end(),
                     [](const TransactionSnapshot& a, const TransactionSnapshot& b) { return a.startTime < b.startTime; });
    for (std::size_t i = 0; i < result.transactions.size(); ++i) {
        result.transactions[i].sequenceNumber = static_cast<std::int64_t>(i + 1);
    }
    result.creator = std::move(creator);
    return result;
}

}  // namespace vyre::HARImport
