#include "ProxyEngine/Proxy/WebSocketCaptureHandler.hpp"

#include <zlib.h>

#include <algorithm>

#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"

namespace vyre {

std::optional<WebSocketDeflate> WebSocketDeflate::negotiated(std::string_view extensions) {
    const auto trimmed = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return lowercased(text);
    };
    for (std::size_t start = 0; start <= extensions.size();) {
        const auto end = std::min(extensions.find(',', start), extensions.size());
        const auto extension = extensions.substr(start, end - start);
        start = end + 1;
        std::optional<WebSocketDeflate> found;
        for (std::size_t at = 0; at <= extension.size();) {
            const auto stop = std::min(extension.find(';', at), extension.size());
            const auto part = extension.substr(at, stop - at);
            const auto name = trimmed(part.substr(0, part.find('=')));
            if (at == 0) {
                if (name != "permessage-deflate") break;
                found.emplace();
            } else if (name == "client_no_context_takeover") {
                found->clientNoContextTakeover = true;
            } else if (name == "server_no_context_takeover") {
                found->serverNoContextTakeover = true;
            }
            at = stop + 1;
        }
        if (found) return found;
    }
    return std::nullopt;
}

// One sender's compressed messages inflated in order: its compressor keeps
// its window from message to message unless it was agreed to start afresh.
class WebSocketCaptureHandler::Inflater {
public:
    explicit Inflater(bool startsAfreshEachMessage) : startsAfresh_(startsAfreshEachMessage) {
        usable_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
        initialised_ = usable_;
    }
    ~Inflater() {
        if (initialised_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The text of one frame of a compressed message, what fits of it within
    // `limit` bytes for the whole message; none when the message does not
    // inflate (the frame is recorded as it came).
    // A first frame while a message is still open (its last frame never
    // came) ends that message as broken.
    std::optional<std::string> frame(std::string_view payload, bool first, bool last, std::size_t limit) {
        if (first && inMessage_) {
            broken_ = true;
            endMessage();
        }
        inMessage_ = !last;
        std::optional<std::string> text;
        if (usable_ && !broken_) {
            text.emplace();
            if (!full_) {
                // The sender took the empty block's tail off the message's end.
                static constexpr std::string_view kTail("\x00\x00\xff\xff", 4);
                feed(payload, *text, limit);
                if (last && !broken_ && !full_) feed(kTail, *text, limit);
            }
            if (broken_) text.reset();
        }
        if (last) endMessage();
        return text;
    }

private:
    void feed(std::string_view input, std::string& text, std::size_t limit) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        char buffer[16384];
        while (true) {
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = sizeof buffer;
            const int status = inflate(&stream_, Z_SYNC_FLUSH);
            const std::size_t produced = sizeof buffer - stream_.avail_out;
            if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && produced == 0)) {
                broken_ = true;
                return;
            }
            const std::size_t room = limit - std::min(limit, messageSize_);
            text.append(buffer, std::min(room, produced));
            messageSize_ += produced;
            if (produced > room) {
                full_ = true;  // the rest of the message is not inflated
                return;
            }
            // A block marked final ends the sender's stream; the next message
            // starts a new one.
            if (status == Z_STREAM_END && inflateReset(&stream_) != Z_OK) {
                broken_ = true;
                return;
            }
            if (stream_.avail_in == 0 && stream_.avail_out != 0) return;
            if (produced == 0 && status != Z_STREAM_END) {
                broken_ = true;  // input left that gives nothing
                return;
            }
        }
    }

    void endMessage() {
        if (broken_ || full_) {
            // The window the sender's next message may refer to is lost.
            if (!startsAfresh_) usable_ = false;
        }
        if (startsAfresh_ && usable_ && inflateReset(&stream_) != Z_OK) usable_ = false;
        broken_ = full_ = false;
        messageSize_ = 0;
    }

    z_stream stream_{};
    bool initialised_ = false;
    bool usable_ = false;
    bool startsAfresh_;
    bool broken_ = false;
    bool full_ = false;
    bool inMessage_ = false;  // a message's last frame is still to come
    std::size_t messageSize_ = 0;
};

WebSocketCaptureHandler::WebSocketCaptureHandler(WebSocketMessage::Direction direction,
                                                 std::optional<UUID> transactionId,
                                                 std::shared_ptr<ConnectionCapture> capture, std::size_t maxCaptureSize,
                                                 std::optional<WebSocketDeflate> deflate)
    : direction_(direction),
      transactionId_(transactionId),
      capture_(std::move(capture)),
      maxCaptureSize_(maxCaptureSize) {
    if (deflate && transactionId_ && capture_) {
        inflater_ = std::make_unique<Inflater>(direction == WebSocketMessage::Direction::sent
                                                   ? deflate->clientNoContextTakeover
                                                   : deflate->serverNoContextTakeover);
    }
}

WebSocketCaptureHandler::~WebSocketCaptureHandler() = default;

WebSocketMessage::Opcode WebSocketCaptureHandler::messageOpcode(std::uint8_t frameOpcode) {
    using Opcode = WebSocketMessage::Opcode;
    switch (frameOpcode) {
        case WebSocketOpcode::continuation: return Opcode::continuation;
        case WebSocketOpcode::text: return Opcode::text;
        case WebSocketOpcode::connectionClose: return Opcode::close;
        case WebSocketOpcode::ping: return Opcode::ping;
        case WebSocketOpcode::pong: return Opcode::pong;
        default: return Opcode::binary;
    }
}

void WebSocketCaptureHandler::record(WebSocketMessage::Opcode opcode, std::string payload, bool assembled) const {
    const auto& logger = proxyServerLogger();
    if (logger.isEnabled(LogLevel::trace)) {
        logger.trace("WebSocket " + std::string(rawValue(direction_)) + (assembled ? " assembled " : " ") +
                     std::string(rawValue(opcode)) + (assembled ? " message, " : " frame, ") +
                     std::to_string(payload.size()) + " bytes");
    }
    capture_->appendWebSocketMessage(
        WebSocketMessage{UUID::timeOrdered(), Date::now(), direction_, opcode, SharedBytes(std::move(payload))},
        *transactionId_);
}

void WebSocketCaptureHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    const auto* frame = data.getIf<WebSocketFrame>();
    if (!frame || !transactionId_ || !capture_) {
        context.fireChannelRead(std::move(data));
        return;
    }
    const auto opcode = messageOpcode(frame->opcode);
    const auto payload = frame->data.readableView();
    std::optional<std::string> text;
    if (inflater_ && !frame->isControl()) {
        const bool first = opcode != WebSocketMessage::Opcode::continuation;
        if (first) messageCompressed_ = frame->rsv1;
        if (messageCompressed_) text = inflater_->frame(payload, first, frame->fin, maxCaptureSize_);
        if (frame->fin) messageCompressed_ = false;
    }
    const std::string kept = text ? std::move(*text) : std::string(payload.substr(0, std::min(payload.size(), maxCaptureSize_)));
    record(opcode, kept, false);
    if (!frame->isControl()) {
        auto append = [&] {
            const auto room = maxCaptureSize_ - std::min(maxCaptureSize_, fragmentBuffer_.size());
            fragmentBuffer_.append(kept.substr(0, std::min(room, kept.size())));
        };
        if (!frame->fin) {
            if (opcode == WebSocketMessage::Opcode::continuation) {
                append();
            } else {
                fragmentInitialOpcode_ = opcode;
                fragmentBuffer_.assign(kept);
            }
        } else if (fragmentInitialOpcode_) {
            append();
            record(*fragmentInitialOpcode_, std::move(fragmentBuffer_), true);
            fragmentBuffer_.clear();
            fragmentInitialOpcode_.reset();
        }
    }
    context.fireChannelRead(std::move(data));
}

}  // namespace vyre
