#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"

#include <llhttp.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace vyre {

namespace detail {

constexpr std::size_t kUsualHeaderCount = 16;

bool isHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// The size digits of a chunk line (without its LF) that takes extensions as
// RFC 9112 7.1.1 writes them: any number, whitespace before each ";" and
// around "=", token or quoted values; none when the line is not of that form.
std::optional<std::string_view> chunkSizeDigits(std::string_view line) {
    if (line.empty() || line.back() != '\r') return std::nullopt;
    line.remove_suffix(1);
    std::size_t at = 0;
    while (at < line.size() && isHexDigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0) return std::nullopt;
    const auto digits = line.substr(0, at);
    const auto byte = [&] { return static_cast<unsigned char>(line[at]); };
    const auto skipBlanks = [&] {
        while (at < line.size() && isBlank(byte())) ++at;
    };
    const auto token = [&] {
        const auto start = at;
        while (at < line.size() && isHTTPTokenCharacter(byte())) ++at;
        return at > start;
    };
    const auto quoted = [&] {
        if (at == line.size() || byte() != '"') return false;
        for (++at; at < line.size(); ++at) {
            const auto c = byte();
            if (c == '"') {
                ++at;
                return true;
            }
            if (c == '\\') {
                if (++at == line.size()) return false;
                const auto escaped = byte();
                if (escaped < 0x20 && escaped != '\t') return false;
                if (escaped == 0x7F) return false;
            } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
                return false;
            }
        }
        return false;
    };
    while (at < line.size()) {
        skipBlanks();
        if (at == line.size() || byte() != ';') return std::nullopt;
        ++at;
        skipBlanks();
        if (!token()) return std::nullopt;
        const auto afterName = at;
        skipBlanks();
        if (at < line.size() && byte() == '=') {
            ++at;
            skipBlanks();
            if (!token() && !quoted()) return std::nullopt;
        } else {
            at = afterName;
        }
    }
    return digits;
}

// One llhttp parser and the message being assembled. The parser pauses
// after every head and every message end, so parts reach the pipeline in
// order and a handler that changes the pipeline after a part stops the parse
// there.
class HTTPMessageParser {
public:
    enum class Outcome { needMoreData, paused, upgraded, failed };
    // What follows a response head: 0 the body as framed, 1 no body, 2 a
    // switch of protocols.
    std::function<int(int statusCode)> responseBodyDecision;
    // Told the method of each request head before the head is handed on.
    std::function<void(const HTTPRequestHead& head)> requestHeadSeen;
    bool dropInformational = false;

    HTTPMessageParser(llhttp_type_t type, std::size_t maximumHeadSize)
        : type_(type), maximumHeadSize_(maximumHeadSize) {
        llhttp_settings_init(&settings_);
        settings_.on_message_begin = &onMessageBegin;
        settings_.on_url = &onURL;
        settings_.on_status = &onStatus;
        settings_.on_header_field = &onHeaderField;
        settings_.on_header_value = &onHeaderValue;
        settings_.on_header_value_complete = &onHeaderValueComplete;
        settings_.on_headers_complete = &onHeadersComplete;
        settings_.on_body = &onBody;
        settings_.on_message_complete = &onMessageComplete;
        settings_.on_chunk_header = &onChunkHeader;
        if (type == HTTP_REQUEST) settings_.on_version_complete = &onVersionComplete;
        settings_.on_chunk_complete = &onChunkComplete;
        llhttp_init(&parser_, type, &settings_);
        parser_.data = this;
    }
    HTTPMessageParser(const HTTPMessageParser&) = delete;
    HTTPMessageParser& operator=(const HTTPMessageParser&) = delete;

    bool isUpgraded() const { return upgraded_; }
    bool lastHeadWasConnect() const { return lastMethodWasConnect_; }
    bool isBetweenMessages() const { return !inMessage_; }
    // Some of a head came, not yet all of it.
    bool isReadingHead() const { return inMessage_ && !inTrailers_ && !failed_ && !upgraded_; }

    Outcome feed(ByteBuffer& buffer, std::vector<AnyMessage>& parts, std::exception_ptr& error) {
        if (failed_) {
            buffer.moveReaderIndex(buffer.readableBytes());
            return Outcome::failed;
        }
        if (upgraded_) return Outcome::needMoreData;
        for (;;) {
            if (atChunkLine_) {
                const auto taken = takeChunkLine(buffer, error);
                if (taken != Outcome::paused) return taken;
            }
            static const char empty = 0;
            const auto length = buffer.readableBytes();
            const char* base = length ? reinterpret_cast<const char*>(buffer.readPointer()) : &empty;
            out_ = &parts;
            buffer_ = &buffer;
            base_ = base;
            const auto status = llhttp_execute(&parser_, base, length);
            out_ = nullptr;
            buffer_ = nullptr;
            const std::size_t consumed =
                status == HPE_OK ? length : std::size_t(llhttp_get_error_pos(&parser_) - base);
            buffer.moveReaderIndex(std::min(consumed, length));
            switch (status) {
                case HPE_OK: return Outcome::needMoreData;
                case HPE_PAUSED:
                    llhttp_resume(&parser_);
                    // A chunk ended: its successor's size line is read above.
                    if (atChunkLine_) continue;
                    return Outcome::paused;
                case HPE_PAUSED_UPGRADE:
                    upgraded_ = true;
                    return Outcome::upgraded;
                default:
                    return fail(buffer, error, status);
            }
        }
    }

    // The input ended: completes a body that runs to the end of the
    // connection, or reports a message cut short.
    void finish(std::vector<AnyMessage>& parts, std::exception_ptr& error) {
        if (failed_ || upgraded_) return;
        out_ = &parts;
        const auto status = llhttp_finish(&parser_);
        out_ = nullptr;
        if (status != HPE_OK && status != HPE_PAUSED) {
            failed_ = true;
            error = makeError(status);
        }
    }

    void resumeAfterUpgrade() {
        if (!upgraded_) return;
        upgraded_ = false;
        llhttp_resume_after_upgrade(&parser_);
    }

private:
    Outcome fail(ByteBuffer& buffer, std::exception_ptr& error, llhttp_errno_t status) {
        failed_ = true;
        error = makeError(status);
        buffer.moveReaderIndex(buffer.readableBytes());
        return Outcome::failed;
    }

    // The size line of the next chunk, whole: llhttp takes one extension at
    // most and no whitespace before it, so a line with more is fed to it as
    // its size digits alone. Any other line goes to llhttp as it is, which
    // judges it. `paused` when llhttp may go on with the buffer.
    Outcome takeChunkLine(ByteBuffer& buffer, std::exception_ptr& error) {
        const auto bytes = buffer.readableView();
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) {
            if (bytes.size() <= maximumHeadSize_) return Outcome::needMoreData;
            refuse(HTTPParserError::Code::invalidChunkSize, "chunk line larger than the limit");
            return fail(buffer, error, HPE_USER);
        }
        atChunkLine_ = false;
        const auto line = bytes.substr(0, end + 1);
        const auto digits = chunkSizeDigits(line.substr(0, end));
        if (!digits || digits->size() + 2 == line.size()) return Outcome::paused;
        static constexpr char lineEnd[] = "\r\n";
        auto status = llhttp_execute(&parser_, digits->data(), digits->size());
        if (status == HPE_OK) status = llhttp_execute(&parser_, lineEnd, 2);
        if (status != HPE_OK) return fail(buffer, error, status);
        buffer.moveReaderIndex(line.size());
        return Outcome::paused;
    }

    static HTTPMessageParser& self(llhttp_t* parser) { return *static_cast<HTTPMessageParser*>(parser->data); }

    std::exception_ptr makeError(llhttp_errno_t status) {
        using Code = HTTPParserError::Code;
        Code code = Code::unknown;
        switch (status) {
            case HPE_INVALID_HEADER_TOKEN: code = Code::invalidHeaderToken; break;
            case HPE_INVALID_METHOD: code = Code::invalidMethod; break;
            case HPE_INVALID_URL: code = Code::invalidURL; break;
            case HPE_INVALID_VERSION: code = Code::invalidVersion; break;
            case HPE_INVALID_STATUS: code = Code::invalidStatus; break;
            case HPE_INVALID_CONSTANT: code = Code::invalidConstant; break;
            case HPE_INVALID_CONTENT_LENGTH: code = Code::invalidContentLength; break;
            case HPE_UNEXPECTED_CONTENT_LENGTH: code = Code::unexpectedContentLength; break;
            case HPE_INVALID_TRANSFER_ENCODING: code = Code::invalidTransferEncoding; break;
            case HPE_INVALID_CHUNK_SIZE: code = Code::invalidChunkSize; break;
            case HPE_INVALID_EOF_STATE: code = Code::invalidEOFState; break;
            case HPE_LF_EXPECTED:
            case HPE_CR_EXPECTED: code = Code::lineEndingExpected; break;
            case HPE_STRICT: code = Code::strictModeAssertion; break;
            case HPE_CLOSED_CONNECTION: code = Code::closedConnection; break;
            default: break;
        }
        // Our own callbacks' refusals (llhttp reports them as callback errors).
        if (userFailed_) code = userError_;
        const char* reason = llhttp_get_error_reason(&parser_);
        const bool inHead = inMessage_ && !inTrailers_;
        std::shared_ptr<const HTTPParserError::RequestLine> line;
        if (inHead && requestLineRead_) {
            line = std::make_shared<const HTTPParserError::RequestLine>(HTTPParserError::RequestLine{
                llhttp_method_name(llhttp_method_t(parser_.method)), url_,
                HTTPVersion{parser_.http_major, parser_.http_minor}});
        }
        return std::make_exception_ptr(HTTPParserError(code, reason ? reason : "",
                                                       inHead ? HTTPParserError::Place::head
                                                              : HTTPParserError::Place::body,
                                                       std::move(line)));
    }

    // Counts bytes of the head (or of the trailers); past the bound the parse fails.
    int countHead(std::size_t length) {
        headBytes_ += length;
        if (headBytes_ <= maximumHeadSize_) return 0;
        userError_ = HTTPParserError::Code::headTooLarge;
        userFailed_ = true;
        llhttp_set_error_reason(&parser_, "message head larger than the limit");
        return HPE_USER;
    }

    // Fails the parse from a callback with our own code.
    int refuse(HTTPParserError::Code code, const char* reason) {
        userError_ = code;
        userFailed_ = true;
        llhttp_set_error_reason(&parser_, reason);
        return HPE_USER;
    }

    void emit(AnyMessage part) {
        if (!dropCurrent_ && out_) out_->push_back(std::move(part));
    }

    static int onMessageBegin(llhttp_t* parser) {
        auto& s = self(parser);
        s.inMessage_ = true;
        s.url_.clear();
        s.reason_.clear();
        s.field_.clear();
        s.value_.clear();
        s.headers_ = HTTPHeaders();
        // Room for a usual head's fields at once, instead of growing four times.
        s.headers_.fields().reserve(kUsualHeaderCount);
        s.trailers_.reset();
        s.inTrailers_ = false;
        s.headBytes_ = 0;
        s.dropCurrent_ = false;
        s.atChunkLine_ = false;
        s.lastChunk_ = false;
        s.requestLineRead_ = false;
        return 0;
    }
    static int onVersionComplete(llhttp_t* parser) {
        self(parser).requestLineRead_ = true;
        return 0;
    }
    static int onURL(llhttp_t* parser, const char* at, std::size_t length) {
        auto& s = self(parser);
        s.url_.append(at, length);
        return s.countHead(length);
    }
    static int onStatus(llhttp_t* parser, const char* at, std::size_t length) {
        auto& s = self(parser);
        s.reason_.append(at, length);
        return s.countHead(length);
    }
    static int onHeaderField(llhttp_t* parser, const char* at, std::size_t length) {
        auto& s = self(parser);
        s.field_.append(at, length);
        return s.countHead(length + 4);
    }
    static int onHeaderValue(llhttp_t* parser, const char* at, std::size_t length) {
        auto& s = self(parser);
        s.value_.append(at, length);
        return s.countHead(length);
    }
    static int onHeaderValueComplete(llhttp_t* parser) {
        auto& s = self(parser);
        // llhttp's lenient build lets some of these through; HTTP does not.
        if (!isHTTPToken(s.field_) || !isValidHeaderValue(s.value_)) {
            s.userError_ = HTTPParserError::Code::invalidHeaderToken;
            s.userFailed_ = true;
            llhttp_set_error_reason(parser, "invalid header field");
            return HPE_USER;
        }
        if (s.inTrailers_) {
            if (!s.trailers_) s.trailers_.emplace();
            s.trailers_->add(std::move(s.field_), std::move(s.value_));
        } else {
            s.headers_.add(std::move(s.field_), std::move(s.value_));
        }
        s.field_.clear();
        s.value_.clear();
        return 0;
    }
    static int onHeadersComplete(llhttp_t* parser) {
        auto& s = self(parser);
        const HTTPVersion version{parser->http_major, parser->http_minor};
        int decision = 0;
        if (s.type_ == HTTP_REQUEST) {
            // llhttp lets "CONNECT \r\n" through, as an HTTP/0.9 request without a target.
            if (s.url_.empty()) return s.refuse(HTTPParserError::Code::invalidURL, "missing request target");
            HTTPRequestHead head{version, llhttp_method_name(llhttp_method_t(parser->method)), std::move(s.url_),
                                 std::move(s.headers_)};
            s.lastMethodWasConnect_ = parser->method == HTTP_CONNECT;
            if (s.requestHeadSeen && !s.dropCurrent_) s.requestHeadSeen(head);
            s.emit(HTTPRequestPart(std::move(head)));
        } else {
            const int code = parser->status_code;
            // llhttp takes a code of one or two digits too ("HTTP/1.1 2 OK").
            if (code < 100) return s.refuse(HTTPParserError::Code::invalidStatus, "invalid status code");
            s.dropCurrent_ = s.dropInformational && code >= 100 && code < 200 && code != 101;
            if (s.responseBodyDecision) decision = s.responseBodyDecision(code);
            HTTPResponseHead head{version, HTTPResponseStatus(code, std::move(s.reason_)), std::move(s.headers_)};
            s.emit(HTTPResponsePart(std::move(head)));
        }
        s.inTrailers_ = true;
        s.headBytes_ = 0;  // the trailers have a bound of their own
        // llhttp reads a chunked body next unless it is told there is none,
        // or a CONNECT request ends the parse.
        s.atChunkLine_ = decision == 0 && (parser->flags & F_CHUNKED) &&
                         !(parser->upgrade && s.type_ == HTTP_REQUEST && parser->method == HTTP_CONNECT);
        // Without a body the end follows at once; otherwise stop after the
        // head so that the pipeline sees it before any body byte.
        return decision != 0 ? decision : HPE_PAUSED;
    }
    static int onBody(llhttp_t* parser, const char* at, std::size_t length) {
        auto& s = self(parser);
        if (length == 0 || !s.buffer_) return 0;
        auto body = s.buffer_->slice(std::size_t(at - s.base_), length);
        if (s.type_ == HTTP_REQUEST) {
            s.emit(HTTPRequestPart(std::move(body)));
        } else {
            s.emit(HTTPResponsePart(std::move(body)));
        }
        return 0;
    }
    static int onChunkHeader(llhttp_t* parser) {
        self(parser).lastChunk_ = parser->content_length == 0;
        return 0;
    }
    static int onChunkComplete(llhttp_t* parser) {
        auto& s = self(parser);
        if (s.lastChunk_) return 0;
        s.atChunkLine_ = true;
        return HPE_PAUSED;
    }
    static int onMessageComplete(llhttp_t* parser) {
        auto& s = self(parser);
        s.inMessage_ = false;
        if (s.type_ == HTTP_REQUEST) {
            s.emit(HTTPRequestPart(HTTPEnd{std::move(s.trailers_)}));
        } else {
            s.emit(HTTPResponsePart(HTTPEnd{std::move(s.trailers_)}));
        }
        s.trailers_.reset();
        // An upgrade ends the parse (llhttp then reports the upgrade).
        return parser->upgrade ? 0 : HPE_PAUSED;
    }

    llhttp_t parser_{};
    llhttp_settings_t settings_{};
    llhttp_type_t type_;
    std::size_t maximumHeadSize_;
    std::vector<AnyMessage>* out_ = nullptr;
    ByteBuffer* buffer_ = nullptr;
    const char* base_ = nullptr;
    std::string url_;
    std::string reason_;
    std::string field_;
    std::string value_;
    HTTPHeaders headers_;
    std::optional<HTTPHeaders> trailers_;
    bool inTrailers_ = false;
    bool inMessage_ = false;
    bool dropCurrent_ = false;
    bool upgraded_ = false;
    bool failed_ = false;
    bool lastMethodWasConnect_ = false;
    bool atChunkLine_ = false;  // llhttp is at the start of a chunk's size line
    bool lastChunk_ = false;
    bool requestLineRead_ = false;
    std::size_t headBytes_ = 0;
    HTTPParserError::Code userError_ = HTTPParserError::Code::unknown;
    bool userFailed_ = false;
};

// HTTPDecoderBase -------------------------------------------------------------

HTTPDecoderBase::HTTPDecoderBase(LeftoverStrategy leftover, std::unique_ptr<HTTPMessageParser> parser)
    : ByteToMessageHandler(leftover), parser_(std::move(parser)) {}

HTTPDecoderBase::~HTTPDecoderBase() = default;

// Feeds the parser until it needs more bytes, firing each part as it comes.
DecodingState HTTPDecoderBase::decode(ChannelHandlerContext& context, ByteBuffer& buffer) {
    std::vector<AnyMessage> parts;
    for (;;) {
        parts.clear();
        std::exception_ptr error;
        const auto outcome = parser_->feed(buffer, parts, error);
        for (auto& part : parts) context.fireChannelRead(std::move(part));
        if (outcome == HTTPMessageParser::Outcome::failed) {
            stopDecoding();
            context.fireErrorCaught(error);
            return DecodingState::needMoreData;
        }
        if (outcome != HTTPMessageParser::Outcome::paused) return DecodingState::needMoreData;
        if (context.isRemoved() || isLeaving()) return DecodingState::continueDecoding;
    }
}

void HTTPDecoderBase::decodeLast(ChannelHandlerContext& context, ByteBuffer& buffer, bool) {
    if (!buffer.empty()) decode(context, buffer);
    // A connection that ends between messages is no error.
    if (parser_->isBetweenMessages()) return;
    std::vector<AnyMessage> parts;
    std::exception_ptr error;
    parser_->finish(parts, error);
    for (auto& part : parts) context.fireChannelRead(std::move(part));
    if (error) context.fireErrorCaught(error);
}

}  // namespace detail

// HTTPRequestDecoder ----------------------------------------------------------

HTTPRequestDecoder::HTTPRequestDecoder(LeftoverStrategy leftover, std::size_t maximumHeadSize)
    : HTTPDecoderBase(leftover, std::make_unique<detail::HTTPMessageParser>(HTTP_REQUEST, maximumHeadSize)) {
    parser_->requestHeadSeen = [this](const HTTPRequestHead& head) {
        requests_.push_back({head.method == "HEAD", head.version < HTTPVersion::http1_1()});
    };
}

void HTTPRequestDecoder::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    if (auto* part = data.getIf<HTTPResponsePart>(); part && part->isHead() && !requests_.empty()) {
        // Final answers pair with the requests in order; interim ones do not.
        const auto& head = part->head();
        const auto request = requests_.front();
        if (!head.isInformational() || head.status.code == 101) requests_.pop_front();
        if (request.http10) context.triggerUserOutboundEvent(HTTPResponseAnswersHTTP10{});
        if (request.head && !head.isInformational()) context.triggerUserOutboundEvent(HTTPResponseAnswersHEAD{});
    }
    if (parser_->isUpgraded()) {
        if (auto* part = data.getIf<HTTPResponsePart>()) {
            if (part->isHead() && !part->head().isInformational()) {
                // A final answer that does not switch protocols means the
                // client stays with HTTP: parse its next request after it.
                const int code = part->head().status.code;
                const bool accepted = parser_->lastHeadWasConnect() ? (code >= 200 && code < 300) : code == 101;
                resumeAfterResponse_ = !accepted;
            } else if (part->isEnd() && resumeAfterResponse_) {
                resumeAfterResponse_ = false;
                parser_->resumeAfterUpgrade();
                context.write(std::move(data), std::move(promise));
                context.eventLoop().execute([self = std::dynamic_pointer_cast<HTTPRequestDecoder>(context.handlerPtr()),
                                             context = context.shared_from_this()] {
                    if (context->isRemoved()) return;
                    self->decodeBuffered(*context);
                    self->releaseHeldRead(*context);
                });
                return;
            }
        }
    }
    context.write(std::move(data), std::move(promise));
}

void HTTPRequestDecoder::read(ChannelHandlerContext& context) {
    // After CONNECT or an upgrade the bytes belong to the next protocol:
    // nothing more is read until it takes over or the switch is refused.
    if (parser_->isUpgraded() && !isLeaving()) {
        readHeld_ = true;
        return;
    }
    context.read();
}

void HTTPRequestDecoder::close(ChannelHandlerContext& context, CloseMode mode, Promise<void> promise) {
    const bool clientMaySend = isStopped() || !parser_->isBetweenMessages() || bufferedBytes() > 0;
    if (mode == CloseMode::all && clientMaySend) mode = CloseMode::lingering;
    context.close(mode, std::move(promise));
}

bool HTTPRequestDecoder::isReadingHead() const { return parser_->isReadingHead(); }

void HTTPRequestDecoder::handlerRemoved(ChannelHandlerContext& context) {
    // Turning auto-read off cancels what was asked before, as the socket does.
    if (context.channel().options().autoRead) releaseHeldRead(context);
    readHeld_ = false;
}

void HTTPRequestDecoder::releaseHeldRead(ChannelHandlerContext& context) {
    if (!readHeld_) return;
    readHeld_ = false;
    context.read();
}

// HTTPResponseDecoder ---------------------------------------------------------

HTTPResponseDecoder::HTTPResponseDecoder(LeftoverStrategy leftover, InformationalResponseStrategy informational,
                                         std::size_t maximumHeadSize)
    : HTTPDecoderBase(leftover, std::make_unique<detail::HTTPMessageParser>(HTTP_RESPONSE, maximumHeadSize)) {
    parser_->dropInformational = informational == InformationalResponseStrategy::drop;
    parser_->responseBodyDecision = [this](int code) {
        const bool interim = code >= 100 && code < 200 && code != 101;
        std::string method;
        if (!requestMethods_.empty()) {
            method = requestMethods_.front();
            if (!interim) requestMethods_.pop_front();
        }
        if (method == "HEAD") return 1;
        if (method == "CONNECT" && code >= 200 && code < 300) return 2;
        return 0;
    };
}


void HTTPResponseDecoder::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    if (auto* part = data.getIf<HTTPRequestPart>(); part && part->isHead()) requestMethods_.push_back(part->head().method);
    context.write(std::move(data), std::move(promise));
}

}  // namespace vyre
