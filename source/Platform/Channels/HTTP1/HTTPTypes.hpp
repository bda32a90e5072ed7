#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Channels/Core/AnyMessage.hpp"
#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"

namespace vyre {

struct HTTPVersion {
    std::uint8_t major = 1;
    std::uint8_t minor = 1;
    static constexpr HTTPVersion http1_1() { return {1, 1}; }
    static constexpr HTTPVersion http1_0() { return {1, 0}; }
    friend constexpr bool operator==(HTTPVersion, HTTPVersion) = default;
    friend constexpr auto operator<=>(HTTPVersion, HTTPVersion) = default;
};

// Whether `byte` is a token character of HTTP (tchar: letters, digits and
// !#$%&'*+-.^_`|~).
bool isHTTPTokenCharacter(std::uint8_t byte);
// A non-empty run of token characters.
bool isHTTPToken(std::string_view text);
// Whether a header value may be sent: no CR, LF or NUL.
bool isValidHeaderValue(std::string_view value);

// Header fields in their order; names compare without regard to ASCII case.
class HTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Removes every field of that name, then adds one at the end.
    void replaceOrAdd(std::string name, std::string value);
    // Removes every field of that name; returns how many there were.
    std::size_t remove(std::string_view name);
    bool contains(std::string_view name) const;
    std::optional<std::string_view> first(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;
    // Whether any field of that name lists `token` (comma-separated,
    // trimmed, compared without regard to case).
    bool containsToken(std::string_view name, std::string_view token) const;
    // Every field's names and values pass isHTTPToken and isValidHeaderValue.
    bool areValidToSend() const;

    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    const Field& operator[](std::size_t index) const { return fields_[index]; }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    const std::vector<Field>& fields() const { return fields_; }
    std::vector<Field>& fields() { return fields_; }

    friend bool operator==(const HTTPHeaders&, const HTTPHeaders&) = default;

private:
    std::vector<Field> fields_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// What a layer above the codec carries along with a head through its
// pipeline (the proxy: the exchange the message belongs to). Copied with the
// head, never encoded, and no part of its value.
struct HTTPHeadAttachment {
    virtual ~HTTPHeadAttachment() = default;
};

struct HTTPRequestHead {
    HTTPVersion version;
    std::string method;
    std::string uri;
    HTTPHeaders headers;
    std::shared_ptr<HTTPHeadAttachment> attachment = nullptr;

    // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with "keep-alive".
    bool isKeepAlive() const;
    friend bool operator==(const HTTPRequestHead& a, const HTTPRequestHead& b) {
        return a.version == b.version && a.method == b.method && a.uri == b.uri && a.headers == b.headers;
    }
};

struct HTTPResponseStatus {
    int code = 200;
    std::string reasonPhrase;

    HTTPResponseStatus() : reasonPhrase("OK") {}
    // The standard reason phrase for the code ("" for codes without one).
    HTTPResponseStatus(int statusCode) : code(statusCode), reasonPhrase(standardReasonPhrase(statusCode)) {}  // NOLINT
    HTTPResponseStatus(int statusCode, std::string reason) : code(statusCode), reasonPhrase(std::move(reason)) {}
    static std::string_view standardReasonPhrase(int code);
    // Statuses after which a response carries no body (1xx, 204, 304).
    bool mayHaveResponseBody() const { return code >= 200 && code != 204 && code != 304; }
    friend bool operator==(const HTTPResponseStatus&, const HTTPResponseStatus&) = default;
};

struct HTTPResponseHead {
    HTTPVersion version;
    HTTPResponseStatus status;
    HTTPHeaders headers;
    std::shared_ptr<HTTPHeadAttachment> attachment = nullptr;

    bool isKeepAlive() const;
    bool isInformational() const { return status.code >= 100 && status.code < 200; }
    friend bool operator==(const HTTPResponseHead& a, const HTTPResponseHead& b) {
        return a.version == b.version && a.status == b.status && a.headers == b.headers;
    }
};

// The end of a message, with the trailers of a chunked body.
struct HTTPEnd {
    std::optional<HTTPHeaders> trailers;
    friend bool operator==(const HTTPEnd&, const HTTPEnd&) = default;
};

// One part of a message: its head, a piece of its body, or its end.
template <class Head>
class HTTPPart {
public:
    HTTPPart(Head head) : value_(std::move(head)) {}              // NOLINT
    HTTPPart(ByteBuffer body) : value_(std::move(body)) {}        // NOLINT
    HTTPPart(HTTPEnd end = {}) : value_(std::move(end)) {}        // NOLINT

    bool isHead() const { return value_.index() == 0; }
    bool isBody() const { return value_.index() == 1; }
    bool isEnd() const { return value_.index() == 2; }
    Head& head() { return std::get<0>(value_); }
    const Head& head() const { return std::get<0>(value_); }
    ByteBuffer& body() { return std::get<1>(value_); }
    const ByteBuffer& body() const { return std::get<1>(value_); }
    HTTPEnd& end() { return std::get<2>(value_); }
    const HTTPEnd& end() const { return std::get<2>(value_); }

    friend bool operator==(const HTTPPart&, const HTTPPart&) = default;

private:
    std::variant<Head, ByteBuffer, HTTPEnd> value_;
};

using HTTPRequestPart = HTTPPart<HTTPRequestHead>;
using HTTPResponsePart = HTTPPart<HTTPResponseHead>;
// Parts travel through pipelines in a loop's kept message blocks, with no allocation of their own.
static_assert(sizeof(HTTPRequestPart) <= AnyMessage::kPooledSize && sizeof(HTTPResponsePart) <= AnyMessage::kPooledSize);
// The server reads requests and writes responses; the client the reverse.
using HTTPServerRequestPart = HTTPRequestPart;
using HTTPServerResponsePart = HTTPResponsePart;
using HTTPClientRequestPart = HTTPRequestPart;
using HTTPClientResponsePart = HTTPResponsePart;

// A message that cannot be parsed, or a head that must not be sent.
class HTTPParserError : public std::runtime_error {
public:
    enum class Code {
        invalidHeaderToken,   // a header name or value with a character HTTP does not allow
        headTooLarge,         // the head passed the decoder's size bound
        invalidMethod,
        invalidURL,
        invalidVersion,
        invalidStatus,
        invalidConstant,
        invalidContentLength,
        unexpectedContentLength,
        invalidTransferEncoding,
        invalidChunkSize,
        invalidEOFState,      // the connection ended inside a message
        lineEndingExpected,
        strictModeAssertion,
        closedConnection,     // data after a message that closed the connection
        unknown,
    };
    // What a refused request head had shown of itself: its request line.
    struct RequestLine {
        std::string method;
        std::string uri;
        HTTPVersion version;
    };
    // Where the message was: in its head (start line and fields), or past it.
    enum class Place { head, body };

    HTTPParserError(Code code, std::string detail = {}, Place place = Place::body,
                    std::shared_ptr<const RequestLine> requestLine = nullptr);
    Code code() const { return code_; }
    Place place() const { return place_; }
    // A request head refused after its whole request line was read: that line.
    const std::shared_ptr<const RequestLine>& requestLine() const { return requestLine_; }
    static std::string_view name(Code code);

private:
    Code code_;
    Place place_;
    std::shared_ptr<const RequestLine> requestLine_;
};

// Whether `error` holds an HTTPParserError with `code`.
inline bool isHTTPParserError(const std::exception_ptr& error, HTTPParserError::Code code) {
    return errorHasCode<HTTPParserError>(error, code);
}

}  // namespace vyre
