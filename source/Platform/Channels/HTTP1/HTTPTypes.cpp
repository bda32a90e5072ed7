#include "Platform/Channels/HTTP1/HTTPTypes.hpp"

#include <array>

namespace vyre {

namespace {

constexpr std::array<bool, 256> makeTokenTable() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[std::size_t(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[std::size_t(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[std::size_t(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[std::uint8_t(c)] = true;
    return table;
}
constexpr auto kTokenTable = makeTokenTable();

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool isHTTPTokenCharacter(std::uint8_t byte) { return kTokenTable[byte]; }

bool isHTTPToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!kTokenTable[std::uint8_t(c)]) return false;
    }
    return true;
}

bool isValidHeaderValue(std::string_view value) {
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void HTTPHeaders::replaceOrAdd(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

std::size_t HTTPHeaders::remove(std::string_view name) {
    const auto before = fields_.size();
    std::erase_if(fields_, [&](const Field& field) { return equalsIgnoringCase(field.first, name); });
    return before - fields_.size();
}

bool HTTPHeaders::contains(std::string_view name) const {
    for (const auto& field : fields_) {
        if (equalsIgnoringCase(field.first, name)) return true;
    }
    return false;
}

std::optional<std::string_view> HTTPHeaders::first(std::string_view name) const {
    for (const auto& field : fields_) {
        if (equalsIgnoringCase(field.first, name)) return std::string_view(field.second);
    }
    return std::nullopt;
}

std::vector<std::string_view> HTTPHeaders::values(std::string_view name) const {
    std::vector<std::string_view> result;
    for (const auto& field : fields_) {
        if (equalsIgnoringCase(field.first, name)) result.emplace_back(field.second);
    }
    return result;
}

bool HTTPHeaders::containsToken(std::string_view name, std::string_view token) const {
    for (const auto& field : fields_) {
        if (!equalsIgnoringCase(field.first, name)) continue;
        std::string_view value = field.second;
        while (!value.empty()) {
            auto comma = value.find(',');
            auto piece = trim(value.substr(0, comma));
            if (equalsIgnoringCase(piece, token)) return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool HTTPHeaders::areValidToSend() const {
    for (const auto& [name, value] : fields_) {
        if (!isHTTPToken(name) || !isValidHeaderValue(value)) return false;
    }
    return true;
}

namespace {
bool keepAlive(HTTPVersion version, const HTTPHeaders& headers) {
    if (version.major == 1 && version.minor >= 1) return !headers.containsToken("connection", "close");
    if (version.major == 1 && version.minor == 0) return headers.containsToken("connection", "keep-alive");
    return false;
}
}  // namespace

bool HTTPRequestHead::isKeepAlive() const { return keepAlive(version, headers); }
bool HTTPResponseHead::isKeepAlive() const { return keepAlive(version, headers); }

std::string_view HTTPResponseStatus::standardReasonPhrase(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string_view HTTPParserError::name(Code code) {
    switch (code) {
        case Code::invalidHeaderToken: return "invalidHeaderToken";
        case Code::headTooLarge: return "headTooLarge";
        case Code::invalidMethod: return "invalidMethod";
        case Code::invalidURL: return "invalidURL";
        case Code::invalidVersion: return "invalidVersion";
        case Code::invalidStatus: return "invalidStatus";
        case Code::invalidConstant: return "invalidConstant";
        case Code::invalidContentLength: return "invalidContentLength";
        case Code::unexpectedContentLength: return "unexpectedContentLength";
        case Code::invalidTransferEncoding: return "invalidTransferEncoding";
        case Code::invalidChunkSize: return "invalidChunkSize";
        case Code::invalidEOFState: return "invalidEOFState";
        case Code::lineEndingExpected: return "lineEndingExpected";
        case Code::strictModeAssertion: return "strictModeAssertion";
        case Code::closedConnection: return "closedConnection";
        case Code::unknown: return "unknown";
    }
    return "unknown";
}

HTTPParserError::HTTPParserError(Code code, std::string detail, Place place,
                                 std::shared_ptr<const RequestLine> requestLine)
    : std::runtime_error(detail.empty() ? std::string(name(code)) : std::string(name(code)) + ": " + detail),
      code_(code),
      place_(place),
      requestLine_(std::move(requestLine)) {}

}  // namespace vyre
