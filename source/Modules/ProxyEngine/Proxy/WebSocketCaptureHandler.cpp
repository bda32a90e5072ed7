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

// One sender's compressed messages inflated in order, a part of a frame at a
// time: its compressor keeps its window from message to message unless it
// was agreed to start afresh.
class WebSocketCaptureHandler::Inflater {
public:
    enum class Result {
        inflated,  // the part's text is appended (none once the message was cut)
        cut,       // more text than there was room for: the rest of the message is not inflated
        broken,    // the message does not inflate
    };

    explicit Inflater(bool startsAfreshEachMessage) : startsAfresh_(startsAfreshEachMessage) {
        usable_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
        initialised_ = usable_;
    }
    ~Inflater() {
        if (initialised_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Appends the text of one part of a compressed message to `out`, at most
    // `room` bytes. A message's first part while one is still open (its
    // last frame never came) ends that message as broken.
    Result part(std::string_view payload, bool messageStart, bool messageEnd, SharedBytesBuilder& out,
                std::size_t room) {
        if (messageStart && inMessage_) {
            broken_ = true;
            endMessage();
        }
        inMessage_ = !messageEnd;
        Result result = Result::broken;
        if (usable_ && !broken_) {
            const bool wasCut = full_;
            if (!full_) {
                // The sender took the empty block's tail off the message's end.
                static constexpr std::string_view kTail("\x00\x00\xff\xff", 4);
                feed(payload, out, room);
                if (messageEnd && !broken_ && !full_) feed(kTail, out, room);
            }
            result = broken_ ? Result::broken : full_ && !wasCut ? Result::cut : Result::inflated;
        }
        if (messageEnd) endMessage();
        return result;
    }

private:
    void feed(std::string_view input, SharedBytesBuilder& out, std::size_t& room) {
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
            const std::size_t taken = std::min(room, produced);
            out.append(std::string_view(buffer, taken));
            room -= taken;
            if (produced > taken) {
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
    }

    z_stream stream_{};
    bool initialised_ = false;
    bool usable_ = false;
    bool startsAfresh_;
    bool broken_ = false;
    bool full_ = false;
    bool inMessage_ = false;  // a message's last frame is still to come
};

WebSocketCaptureHandler::WebSocketCaptureHandler(WebSocketMessage::Direction direction,
                                                 std::optional<UUID> transactionId,
                                                 std::shared_ptr<ConnectionCapture> capture, std::size_t maxCaptureSize,
                                                 std::optional<WebSocketDeflate> deflate,
                                                 std::shared_ptr<WebSocketCaptureAccount> account)
    : direction_(direction),
      transactionId_(transactionId),
      capture_(std::move(capture)),
      maxCaptureSize_(maxCaptureSize),
      account_(std::move(account)) {
    if (!account_) account_ = std::make_shared<WebSocketCaptureAccount>(webSocketConnectionBudget(ingest()));
    if (deflate && transactionId_ && capture_) {
        inflater_ = std::make_unique<Inflater>(direction == WebSocketMessage::Direction::sent
                                                   ? deflate->clientNoContextTakeover
                                                   : deflate->serverNoContextTakeover);
    }
}

WebSocketCaptureHandler::~WebSocketCaptureHandler() {
    drop(frame_);
    drop(fragment_);
}

std::uint64_t webSocketConnectionBudget(const TrafficStore::Ingest& ingest) {
    return std::min<std::uint64_t>(kWebSocketConnectionBudget, ingest.captureMemoryBudget().value_or(UINT64_MAX));
}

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

const TrafficStore::Ingest& WebSocketCaptureHandler::ingest() const {
    static const TrafficStore::Ingest none;
    return capture_ ? capture_->ingest() : none;
}

std::size_t WebSocketCaptureHandler::reserve(std::size_t wanted, std::optional<WebSocketShortfall::Reason>& exhausted) {
    if (wanted == 0 || account_->stopped) return 0;
    const auto connection = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, account_->left));
    const auto granted = static_cast<std::size_t>(ingest().reserveWebSocketBytes(connection));
    account_->left -= granted;
    if (granted < wanted) {
        exhausted = connection < wanted ? WebSocketShortfall::Reason::connectionBudget
                                        : WebSocketShortfall::Reason::captureMemoryBudget;
    }
    return granted;
}

void WebSocketCaptureHandler::unreserve(std::size_t bytes) {
    if (bytes == 0) return;
    account_->left += bytes;
    ingest().returnWebSocketBytes(bytes);
}

void WebSocketCaptureHandler::refuse(WebSocketShortfall::Reason reason) {
    if (account_->stopped) return;
    account_->stopped = reason;
    refusalToReport_ = true;
}

bool WebSocketCaptureHandler::open(Kept& kept) {
    drop(kept);
    std::optional<WebSocketShortfall::Reason> exhausted;
    const std::size_t charge = TrafficStore::webSocketMessageCharge;
    const std::size_t granted = reserve(charge, exhausted);
    if (granted < charge) {
        unreserve(granted);
        if (exhausted) refuse(*exhausted);
        return false;
    }
    kept.charged = charge;
    kept.open = true;
    return true;
}

void WebSocketCaptureHandler::keep(Kept& kept, std::string_view bytes) {
    if (!kept.open || bytes.empty()) return;
    const std::size_t room = maxCaptureSize_ - std::min(maxCaptureSize_, kept.bytes.size());
    std::optional<WebSocketShortfall::Reason> exhausted;
    const std::size_t granted = reserve(std::min(room, bytes.size()), exhausted);
    kept.bytes.append(bytes.substr(0, granted));
    kept.charged += granted;
    if (exhausted) refuse(*exhausted);
}

void WebSocketCaptureHandler::drop(Kept& kept) {
    if (kept.open) unreserve(static_cast<std::size_t>(kept.charged));
    kept.bytes.clear();
    kept.charged = 0;
    kept.open = false;
}

void WebSocketCaptureHandler::record(WebSocketMessage::Opcode opcode, Kept& kept, Date time, bool assembled) {
    const auto& logger = proxyServerLogger();
    if (logger.isEnabled(LogLevel::trace)) {
        logger.trace("WebSocket " + std::string(rawValue(direction_)) + (assembled ? " assembled " : " ") +
                     std::string(rawValue(opcode)) + (assembled ? " message, " : " frame, ") +
                     std::to_string(kept.bytes.size()) + " bytes");
    }
    // What it was charged is counted with the message from now on.
    kept.open = false;
    kept.charged = 0;
    capture_->appendWebSocketMessage(WebSocketMessage{UUID::timeOrdered(), time, direction_, opcode, kept.bytes.take()},
                                     *transactionId_);
}

void WebSocketCaptureHandler::captureFrame(const WebSocketFrame& frame) {
    const bool control = frame.isControl();
    const auto payload = frame.data.readableView();
    if (frame.startsFrame()) {
        frameOpcode_ = messageOpcode(frame.opcode);
        frameTime_ = Date::now();
        frameInflates_ = false;
        if (!control) {
            const bool first = frameOpcode_ != WebSocketMessage::Opcode::continuation;
            if (first) messageCompressed_ = inflater_ && frame.rsv1;
            frameInflates_ = messageCompressed_;
            // A first fragment starts a message, replacing whatever was held.
            if (first && !frame.fin) {
                fragmentInitialOpcode_ = frameOpcode_;
                open(fragment_);
            }
        }
        frameNotKept_ = !open(frame_);
        if (!frameNotKept_ && !frameInflates_) {
            frame_.bytes.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>({frame.length(), maxCaptureSize_, account_->left})));
        }
    }
    const std::size_t before = frame_.bytes.size();
    if (frameNotKept_) {
        // Nothing of it is kept, nor inflated.
    } else if (frameInflates_) {
        const bool messageStart = frame.startsFrame() && frameOpcode_ != WebSocketMessage::Opcode::continuation;
        const bool messageEnd = frame.fin && frame.endsFrame();
        std::size_t room = maxCaptureSize_ - std::min(maxCaptureSize_, frame_.bytes.size());
        if (fragment_.open) room = std::min(room, maxCaptureSize_ - std::min(maxCaptureSize_, fragment_.bytes.size()));
        std::optional<WebSocketShortfall::Reason> exhausted;
        const std::size_t granted = reserve(room, exhausted);
        const auto result = inflater_->part(payload, messageStart, messageEnd, frame_.bytes, granted);
        const std::size_t produced = frame_.bytes.size() - before;
        unreserve(granted - produced);
        frame_.charged += produced;
        if (result == Inflater::Result::cut && granted < room && exhausted) refuse(*exhausted);
        if (result == Inflater::Result::broken && frame.startsFrame()) {
            // Recorded as it came.
            frameInflates_ = false;
            keep(frame_, payload);
        }
    } else {
        keep(frame_, payload);
    }
    if (!control && fragment_.open) keep(fragment_, frame_.bytes.view().substr(before));
    if (!frame.endsFrame()) return;

    if (frameNotKept_) {
        ++framesNotKept_;
        bytesNotKept_ += frame.length();
    } else {
        record(frameOpcode_, frame_, frameTime_, false);
    }
    if (control || !frame.fin) return;
    messageCompressed_ = false;
    if (!fragmentInitialOpcode_) return;
    if (fragment_.open) record(*fragmentInitialOpcode_, fragment_, Date::now(), true);
    fragmentInitialOpcode_.reset();
}

void WebSocketCaptureHandler::reportFramesNotKept() {
    if (!account_->stopped || (framesNotKept_ == 0 && !refusalToReport_)) return;
    const auto reason = *account_->stopped;
    const std::uint64_t budget = reason == WebSocketShortfall::Reason::connectionBudget
                                     ? account_->budget
                                     : ingest().captureMemoryBudget().value_or(0);
    ingest().noteWebSocketFramesNotKept(WebSocketShortfall{reason, budget, framesNotKept_, bytesNotKept_},
                                        *transactionId_);
    framesNotKept_ = bytesNotKept_ = 0;
    refusalToReport_ = false;
}

void WebSocketCaptureHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    const auto* frame = data.getIf<WebSocketFrame>();
    if (frame && transactionId_ && capture_) captureFrame(*frame);
    context.fireChannelRead(std::move(data));
}

void WebSocketCaptureHandler::channelReadComplete(ChannelHandlerContext& context) {
    if (transactionId_ && capture_) reportFramesNotKept();
    context.fireChannelReadComplete();
}

void WebSocketCaptureHandler::channelInactive(ChannelHandlerContext& context) {
    if (transactionId_ && capture_) reportFramesNotKept();
    drop(frame_);
    drop(fragment_);
    context.fireChannelInactive();
}

}  // namespace vyre
