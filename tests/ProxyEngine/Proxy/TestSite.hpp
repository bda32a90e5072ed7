#pragma once

// A local HTTPS (or, without a TLS context, plain HTTP) site for end-to-end
// tests: fixed pages by path, and a
// WebSocket echo on "/ws" that sends every frame back as it came (FIN, RSV
// bits, opcode, payload), so compressed frames stay valid for a client that
// negotiated permessage-deflate without context takeover. Its frame reading
// and writing are the test's own, independent of the code under test.

#include <openssl/sha.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Channels/ChannelTestSupport.hpp"
#include "Platform/Foundation/Base64.hpp"

namespace vyre::testing {

struct TestFrame {
    bool fin = true;
    bool rsv1 = false;
    std::uint8_t opcode = 1;
    std::string payload;
    friend bool operator==(const TestFrame&, const TestFrame&) = default;
};

inline std::string encodeTestFrame(const TestFrame& frame, bool masked) {
    std::string bytes;
    bytes += char((frame.fin ? 0x80 : 0) | (frame.rsv1 ? 0x40 : 0) | (frame.opcode & 0x0F));
    const std::uint64_t length = frame.payload.size();
    const char mask = masked ? char(0x80) : 0;
    if (length < 126) {
        bytes += char(mask | char(length));
    } else if (length <= 0xFFFF) {
        bytes += char(mask | 126);
        bytes += char(length >> 8);
        bytes += char(length & 0xFF);
    } else {
        bytes += char(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes += char((length >> shift) & 0xFF);
    }
    std::string payload = frame.payload;
    if (masked) {
        const char key[4] = {0x37, char(0xFA), 0x21, 0x3D};
        bytes.append(key, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i & 3];
    }
    return bytes + payload;
}

// Takes the complete frames off the front of `buffer`.
inline std::vector<TestFrame> takeTestFrames(std::string& buffer) {
    std::vector<TestFrame> frames;
    for (;;) {
        if (buffer.size() < 2) break;
        const auto b0 = std::uint8_t(buffer[0]), b1 = std::uint8_t(buffer[1]);
        std::size_t at = 2;
        std::uint64_t length = b1 & 0x7F;
        if (length == 126 || length == 127) {
            const std::size_t width = length == 126 ? 2 : 8;
            if (buffer.size() < at + width) break;
            length = 0;
            for (std::size_t i = 0; i < width; ++i) length = length << 8 | std::uint8_t(buffer[at + i]);
            at += width;
        }
        const bool masked = b1 & 0x80;
        if (buffer.size() < at + (masked ? 4 : 0) + length) break;
        std::string key = masked ? buffer.substr(at, 4) : std::string();
        at += key.size();
        TestFrame frame{bool(b0 & 0x80), bool(b0 & 0x40), std::uint8_t(b0 & 0x0F), buffer.substr(at, length)};
        for (std::size_t i = 0; masked && i < frame.payload.size(); ++i) frame.payload[i] ^= key[i & 3];
        buffer.erase(0, at + length);
        frames.push_back(std::move(frame));
    }
    return frames;
}

inline std::string webSocketAccept(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64Encoded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

class TestSite {
public:
    struct Page {
        std::string contentType;
        std::string body;
    };
    struct Log : Signal {
        std::vector<std::string> requests;  // "GET /path?query"
        std::vector<TestFrame> frames;      // WebSocket frames received
    };

    TestSite(std::shared_ptr<TLSContext> tls, std::map<std::string, Page> pages) {
        auto shared = std::make_shared<const std::map<std::string, Page>>(std::move(pages));
        ServerBootstrap bootstrap(*group_);
        bootstrap.childChannelInitializer([tls, shared, log = log](const ChannelPtr& channel) {
            if (tls) channel->pipeline().addHandlerSync(std::make_shared<TLSServerHandler>(tls));
            channel->pipeline().addHandlersSync(
                {std::make_shared<HTTPResponseEncoder>(),
                 std::make_shared<HTTPRequestDecoder>(ByteToMessageHandler::LeftoverStrategy::forward),
                 std::make_shared<Handler>(shared, log)});
        });
        server_ = waitFor(bootstrap.bind("127.0.0.1", 0));
    }
    ~TestSite() {
        server_->close();
        group_->syncShutdownGracefully();
    }
    int port() const { return server_->localAddress()->port(); }

    std::shared_ptr<Log> log = std::make_shared<Log>();

private:
    class Handler final : public ChannelInboundHandler {
    public:
        Handler(std::shared_ptr<const std::map<std::string, Page>> pages, std::shared_ptr<Log> log)
            : pages_(std::move(pages)), log_(std::move(log)) {}

        void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
            if (auto* bytes = data.getIf<ByteBuffer>()) {
                buffer_.append(bytes->readableView());
                for (auto& frame : takeTestFrames(buffer_)) {
                    log_->update([&] { log_->frames.push_back(frame); });
                    context.writeAndFlush(ByteBuffer(encodeTestFrame(frame, false)));
                    if (frame.opcode == 0x8) context.close();
                }
                return;
            }
            auto part = data.take<HTTPServerRequestPart>();
            if (part.isHead()) {
                head_ = part.head();
                log_->update([&] { log_->requests.push_back(head_.method + " " + head_.uri); });
                return;
            }
            if (!part.isEnd()) return;
            const auto path = head_.uri.substr(0, head_.uri.find('?'));
            if (path == "/ws" && head_.headers.containsToken("upgrade", "websocket")) {
                upgrade(context);
                return;
            }
            const auto page = pages_->find(path);
            HTTPResponseHead response{head_.version, page == pages_->end() ? 404 : 200, {}};
            const std::string body = page == pages_->end() ? "not here" : page->second.body;
            response.headers.add("Content-Type", page == pages_->end() ? "text/plain" : page->second.contentType);
            response.headers.add("Content-Length", std::to_string(body.size()));
            response.headers.add("Cache-Control", "no-store");
            context.write(HTTPServerResponsePart(std::move(response)));
            context.write(HTTPServerResponsePart(ByteBuffer(body)));
            context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
        }

    private:
        void upgrade(ChannelHandlerContext& context) {
            HTTPResponseHead response{head_.version, HTTPResponseStatus(101, "Switching Protocols"), {}};
            response.headers.add("Upgrade", "websocket");
            response.headers.add("Connection", "Upgrade");
            response.headers.add("Sec-WebSocket-Accept",
                                 webSocketAccept(head_.headers.first("sec-websocket-key").value_or("")));
            if (head_.headers.containsToken("sec-websocket-extensions", "permessage-deflate") ||
                head_.headers.first("sec-websocket-extensions").value_or("").find("permessage-deflate") !=
                    std::string_view::npos) {
                // Each message compressed on its own, so an echo is valid.
                response.headers.add("Sec-WebSocket-Extensions",
                                     "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
            }
            context.write(HTTPServerResponsePart(std::move(response)));
            context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
            auto& pipeline = context.pipeline();
            pipeline.removeHandler(*pipeline.handler<HTTPRequestDecoder>());
            pipeline.removeHandler(*pipeline.handler<HTTPResponseEncoder>());
        }

        std::shared_ptr<const std::map<std::string, Page>> pages_;
        std::shared_ptr<Log> log_;
        HTTPRequestHead head_;
        std::string buffer_;
    };

    std::shared_ptr<EventLoopGroup> group_ = EventLoopGroup::make(2);
    ChannelPtr server_;
};

}  // namespace vyre::testing
