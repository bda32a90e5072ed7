// WebSocket frames from one leg of a proxied conversation, as the relay reads,
// re-frames and captures them. The first bytes choose the leg (client or
// origin), whether the 101 agreed on permessage-deflate (and whether the
// sender starts afresh for each message), the size of the pieces the bytes
// arrive in, the capture limit, the largest frame read whole (larger ones
// pass in parts), the largest frame relayed and the conversation's capture
// budget.
// What must hold: the other leg gets exactly the frames an independent
// decoder reads from the bytes (same FIN, RSV bits, opcode and payload;
// masked towards the origin only), then, where a frame was refused, a close
// frame (1001), while the sender gets one too (1009 for a frame too large,
// 1002 for a malformed one) and both legs close; the captured messages are
// those frames (payloads cut at the limit) plus one per completed fragmented
// message, and within a small budget an ordered selection of them, each a
// prefix of its own, charged within the budget, with a notice once any was
// left out. Where deflate was agreed, the frames of a message whose first
// frame has RSV1 are recorded inflated (or as they came, when they do not
// inflate); of those, and of an assembled message holding any, only the
// count and the limit are checked. What the capture reserved all goes back
// once the transaction is gone. The decoder itself: every frame keeps the
// protocol's limits, one bounded below the largest frame reads the frames
// before it and fails there, and one that reads large frames in parts gives
// the same frames.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Channels/Core/EmbeddedChannel.hpp"
#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/WebSocketCaptureHandler.hpp"
#include "ProxyEngine/Proxy/WebSocketHandOver.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

namespace {

struct Expected {
    WebSocketMessage::Opcode opcode;
    std::optional<std::string> payload;  // none: a compressed message's
};

struct Decoded {
    std::vector<WebSocketFrame> frames;
    std::optional<std::uint16_t> refusal;  // the close code of the error it stopped at
};

// The frames in `bytes` as a decoder of its own reads them (large ones in
// parts from `wholeFrameSize` on, joined again here), and the error it
// stopped at.
Decoded independentFrames(std::string_view bytes, std::uint64_t bound = kWebSocketMaximumFrameSize,
                          std::size_t wholeFrameSize = SIZE_MAX, std::size_t pieceSize = SIZE_MAX) {
    auto decoder = EmbeddedChannel::make(
        {std::make_shared<WebSocketFrameDecoder>(bound, ByteToMessageHandler::LeftoverStrategy::drop, wholeFrameSize)});
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize) decoder->writeInbound(ByteBuffer(bytes.substr(at, pieceSize)));
    Decoded decoded;
    std::optional<WebSocketFrame> joining;
    while (auto part = decoder->readInbound<WebSocketFrame>()) {
        FUZZ_CHECK(part->length() <= bound);
        if (part->isControl()) FUZZ_CHECK(part->fin && part->length() <= 125 && !part->payloadLength);
        if (part->payloadLength) {
            // Parts follow one another, each with a byte at least, and end the frame exactly.
            FUZZ_CHECK(*part->payloadLength > wholeFrameSize && !part->data.empty());
            FUZZ_CHECK(part->startsFrame() == !joining);
            if (joining) {
                FUZZ_CHECK(part->payloadOffset == joining->data.readableBytes());
                joining->data.writeBuffer(part->data);
            } else {
                joining = *part;
                joining->data = ByteBuffer(part->data.readableView());
            }
            if (!part->endsFrame()) continue;
            FUZZ_CHECK(joining->data.readableBytes() == *part->payloadLength);
            joining->payloadLength.reset();
            joining->payloadOffset = 0;
            decoded.frames.push_back(std::move(*joining));
            joining.reset();
            continue;
        }
        FUZZ_CHECK(!joining && part->payloadOffset == 0 && (part->isControl() || part->length() <= wholeFrameSize));
        decoded.frames.push_back(std::move(*part));
    }
    if (!decoder->errors().empty()) {
        try {
            std::rethrow_exception(decoder->errors().front());
        } catch (const WebSocketError& error) {
            decoded.refusal = error.closeCode();
        }
    }
    decoder->finish();
    return decoded;
}

std::uint16_t closeCode(const WebSocketFrame& frame) {
    FUZZ_CHECK(frame.opcode == WebSocketOpcode::connectionClose && frame.data.readableBytes() >= 2);
    return std::uint16_t(std::uint8_t(frame.data.readableView()[0]) << 8 | std::uint8_t(frame.data.readableView()[1]));
}

std::string sentBytes(EmbeddedChannel& channel) {
    std::string bytes;
    while (auto buffer = channel.readOutbound<ByteBuffer>()) bytes += buffer->toString();
    return bytes;
}

// A decoder bounded one byte below the largest frame reads the frames before
// the first of that size and fails there.
void checkBound(std::string_view bytes, const std::vector<WebSocketFrame>& frames) {
    std::size_t largest = 0;
    for (const auto& frame : frames) largest = std::max(largest, frame.data.readableBytes());
    if (largest == 0) return;
    std::size_t first = 0;
    while (frames[first].data.readableBytes() != largest) ++first;
    const auto bounded = independentFrames(bytes, largest - 1);
    FUZZ_CHECK(bounded.refusal == WebSocketCloseCode::messageTooBig);
    FUZZ_CHECK(bounded.frames.size() == first);
    for (std::size_t i = 0; i < first; ++i) FUZZ_CHECK(bounded.frames[i] == frames[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TrafficStore* store = [] {
        MainExecutor::shared().adoptCurrentThread();
        return new TrafficStore();  // lives for the run: the store is the main thread's
    }();
    fuzz::FuzzInput input(data, size);
    const auto flags = input.byte();
    const bool fromClient = flags & 1;
    const auto deflate = flags & 2 ? std::optional(WebSocketDeflate{bool(flags & 4), bool(flags & 4)}) : std::nullopt;
    const std::size_t pieceSize = input.choice(64) + 1;
    const std::size_t captureLimit = input.choice(4) == 0 ? 1 << 20 : input.choice(32);
    WebSocketRelayLimits limits;
    static constexpr std::size_t kWholeFrameSizes[] = {SIZE_MAX, 0, 3, 17};
    limits.wholeFrameSize = kWholeFrameSizes[input.choice(4)];
    if (input.choice(4) == 0) limits.maximumFrameSize = input.choice(200);
    const bool budgeted = input.choice(4) == 0;
    if (budgeted) limits.connectionBudget = TrafficStore::webSocketMessageCharge + input.choice(256);
    const std::string_view bytes = input.rest();

    const auto id = UUID::random();
    store->recordRequest(CapturedRequest{.id = id,
                                         .method = "GET",
                                         .url = *URL::parse("https://chat.example/socket"),
                                         .host = std::string("chat.example"),
                                         .isHTTPS = true,
                                         .startTime = Date::now()});
    MainExecutor::shared().drain();
    auto loop = EventLoop::makeManual();
    auto capture = std::make_shared<ConnectionCapture>(store->ingest(), nullptr, loop);
    auto client = EmbeddedChannel::make(loop, {});
    auto origin = EmbeddedChannel::make(loop, {});
    installWebSocketPipelines({.client = client, .origin = origin}, {id, capture, captureLimit, deflate}, limits);
    loop->runPending();
    auto& from = fromClient ? *client : *origin;
    auto& to = fromClient ? *origin : *client;
    for (std::size_t offset = 0; offset < bytes.size() && from.isOpen(); offset += pieceSize) {
        from.writeInbound(ByteBuffer(bytes.substr(offset, pieceSize)));
        loop->runPending();
    }
    const auto original = independentFrames(bytes, limits.maximumFrameSize);
    const auto& frames = original.frames;
    // The same frames, read in parts as the relay may read them.
    const auto inParts = independentFrames(bytes, limits.maximumFrameSize, limits.wholeFrameSize, pieceSize);
    FUZZ_CHECK(inParts.frames == frames && inParts.refusal == original.refusal);

    const auto relayedAll = independentFrames(sentBytes(to));
    FUZZ_CHECK(!relayedAll.refusal);
    auto relayed = relayedAll.frames;
    const auto answered = independentFrames(sentBytes(from));
    FUZZ_CHECK(!answered.refusal);
    if (original.refusal) {
        // The refused frame's sender is told why, the other leg that the
        // conversation ends, and both close.
        FUZZ_CHECK(answered.frames.size() == 1 && closeCode(answered.frames[0]) == *original.refusal);
        FUZZ_CHECK(!answered.frames[0].maskKey.has_value() == fromClient);
        FUZZ_CHECK(relayed.size() == frames.size() + 1);
        FUZZ_CHECK(closeCode(relayed.back()) == WebSocketCloseCode::goingAway);
        relayed.pop_back();
        FUZZ_CHECK(!client->isOpen() && !origin->isOpen());
    } else {
        FUZZ_CHECK(answered.frames.empty());
    }
    FUZZ_CHECK(relayed.size() == frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        FUZZ_CHECK(relayed[i].fin == frames[i].fin && relayed[i].opcode == frames[i].opcode);
        FUZZ_CHECK(relayed[i].rsv1 == frames[i].rsv1 && relayed[i].rsv2 == frames[i].rsv2 &&
                   relayed[i].rsv3 == frames[i].rsv3);
        FUZZ_CHECK(relayed[i].data == frames[i].data);
        FUZZ_CHECK(relayed[i].maskKey.has_value() == fromClient);
    }
    checkBound(bytes, frames);

    // What capture must have recorded: every frame, and each completed
    // fragmented message after its last frame.
    std::vector<Expected> expected;
    bool isOpen = false;  // a fragmented message, begun with `openedWith`
    auto openedWith = WebSocketMessage::Opcode::binary;
    // The message assembled so far: none once a piece of it is a compressed
    // message's text.
    std::optional<std::string> assembled;
    bool compressed = false;  // the data frame in hand belongs to a compressed message
    auto cut = [&](std::string_view payload, std::size_t room) { return std::string(payload.substr(0, room)); };
    auto append = [&](std::string_view payload) {
        if (!assembled) return;
        if (compressed) {
            assembled.reset();
            return;
        }
        *assembled += cut(payload, captureLimit - std::min(captureLimit, assembled->size()));
    };
    for (const auto& frame : frames) {
        const auto opcode = WebSocketCaptureHandler::messageOpcode(frame.opcode);
        const auto payload = frame.data.readableView();
        if (frame.isControl()) {
            expected.push_back({opcode, cut(payload, captureLimit)});
            continue;
        }
        if (opcode != WebSocketMessage::Opcode::continuation) compressed = deflate && frame.rsv1;
        expected.push_back({opcode, compressed ? std::nullopt : std::optional(cut(payload, captureLimit))});
        if (!frame.fin) {
            if (opcode == WebSocketMessage::Opcode::continuation) {
                append(payload);
            } else {
                isOpen = true;
                openedWith = opcode;
                assembled.emplace();
                append(payload);
            }
        } else if (isOpen) {
            append(payload);
            expected.push_back({openedWith, assembled});
            isOpen = false;
        }
        if (frame.fin) compressed = false;
    }
    client->finish();
    origin->finish();
    MainExecutor::shared().drain();
    const auto transaction = store->transaction(id);
    FUZZ_CHECK(transaction);
    const auto& messages = transaction->webSocketMessages();
    if (!budgeted) FUZZ_CHECK(messages.size() == expected.size());
    std::uint64_t charged = 0;
    for (std::size_t i = 0, at = 0; i < messages.size(); ++i, ++at) {
        const auto& message = messages[i];
        FUZZ_CHECK(message.payload.size() <= captureLimit);
        FUZZ_CHECK(message.direction ==
                   (fromClient ? WebSocketMessage::Direction::sent : WebSocketMessage::Direction::received));
        charged += TrafficStore::webSocketMessageCharge + message.payload.size();
        if (!budgeted) {
            FUZZ_CHECK(message.opcode == expected[i].opcode);
            if (expected[i].payload) FUZZ_CHECK(message.payload.view() == *expected[i].payload);
            continue;
        }
        // Past the budget some are left out and the last kept may be cut.
        const auto fits = [&](const Expected& e) {
            return e.opcode == message.opcode && (!e.payload || e.payload->starts_with(message.payload.view()));
        };
        while (at < expected.size() && !fits(expected[at])) ++at;
        FUZZ_CHECK(at < expected.size());
    }
    if (budgeted) {
        FUZZ_CHECK(charged <= limits.connectionBudget);
        if (messages.size() < expected.size()) FUZZ_CHECK(transaction->notices().size() == 1);
    }
    store->clear();
    MainExecutor::shared().drain();
    // What the capture reserved went back with the messages.
    FUZZ_CHECK(store->reservedWebSocketBytes() == 0);
    return 0;
}
