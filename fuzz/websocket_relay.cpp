// WebSocket frames from one leg of a proxied conversation, as the relay reads,
// re-frames and captures them. The first bytes choose the leg (client or
// origin), whether the 101 agreed on permessage-deflate (and whether the
// sender starts afresh for each message), the size of the pieces the bytes
// arrive in and the capture limit.
// What must hold: the other leg gets exactly the frames an independent
// decoder reads from the bytes (same FIN, RSV bits, opcode and payload;
// masked towards the origin only); the captured messages are those frames
// (payloads cut at the limit) plus one per completed fragmented message; a
// malformed frame closes both legs. Where deflate was agreed, the frames of
// a message whose first frame has RSV1 are recorded inflated (or as they
// came, when they do not inflate); of those, and of an assembled message
// holding any, only the count and the limit are checked. The decoder itself:
// every frame keeps the protocol's limits, and one bounded below the largest
// frame reads the frames before it and fails there.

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

// The frames in `bytes` as a decoder of its own reads them, and whether it
// stopped at an error.
std::pair<std::vector<WebSocketFrame>, bool> independentFrames(std::string_view bytes,
                                                               std::size_t bound = kWebSocketMaximumFrameSize) {
    auto decoder = EmbeddedChannel::make({std::make_shared<WebSocketFrameDecoder>(bound)});
    decoder->writeInbound(ByteBuffer(bytes));
    std::vector<WebSocketFrame> frames;
    while (auto frame = decoder->readInbound<WebSocketFrame>()) {
        FUZZ_CHECK(frame->data.readableBytes() <= bound);
        if (frame->isControl()) FUZZ_CHECK(frame->fin && frame->data.readableBytes() <= 125);
        frames.push_back(std::move(*frame));
    }
    const bool failed = !decoder->errors().empty();
    decoder->finish();
    return {std::move(frames), failed};
}

// A decoder bounded one byte below the largest frame reads the frames before
// the first of that size and fails there.
void checkBound(std::string_view bytes, const std::vector<WebSocketFrame>& frames) {
    std::size_t largest = 0;
    for (const auto& frame : frames) largest = std::max(largest, frame.data.readableBytes());
    if (largest == 0) return;
    std::size_t first = 0;
    while (frames[first].data.readableBytes() != largest) ++first;
    const auto [bounded, failed] = independentFrames(bytes, largest - 1);
    FUZZ_CHECK(failed);
    FUZZ_CHECK(bounded.size() == first);
    for (std::size_t i = 0; i < first; ++i) FUZZ_CHECK(bounded[i] == frames[i]);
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
    const std::string_view bytes = input.rest();

    const auto id = UUID::random();
    store->recordRequest(id, "GET", *URL::parse("https://chat.example/socket"), "chat.example", {}, std::nullopt, true,
                         Date::now(), std::nullopt, std::nullopt, false);
    MainExecutor::shared().drain();
    auto loop = EventLoop::makeManual();
    auto capture = std::make_shared<ConnectionCapture>(store->ingest(), nullptr, loop);
    auto client = EmbeddedChannel::make(loop, {});
    auto origin = EmbeddedChannel::make(loop, {});
    installWebSocketPipelines(client, origin, nullptr, nullptr, id, capture, captureLimit, deflate);
    loop->runPending();
    auto& from = fromClient ? *client : *origin;
    auto& to = fromClient ? *origin : *client;
    for (std::size_t offset = 0; offset < bytes.size() && from.isOpen(); offset += pieceSize) {
        from.writeInbound(ByteBuffer(bytes.substr(offset, pieceSize)));
    }
    std::string relayedBytes;
    while (auto buffer = to.readOutbound<ByteBuffer>()) relayedBytes += buffer->toString();

    const auto [frames, failed] = independentFrames(bytes);
    const auto [relayed, relayFailed] = independentFrames(relayedBytes);
    FUZZ_CHECK(!relayFailed);
    FUZZ_CHECK(relayed.size() == frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        FUZZ_CHECK(relayed[i].fin == frames[i].fin && relayed[i].opcode == frames[i].opcode);
        FUZZ_CHECK(relayed[i].rsv1 == frames[i].rsv1 && relayed[i].rsv2 == frames[i].rsv2 &&
                   relayed[i].rsv3 == frames[i].rsv3);
        FUZZ_CHECK(relayed[i].data == frames[i].data);
        FUZZ_CHECK(relayed[i].maskKey.has_value() == fromClient);
    }
    if (failed) FUZZ_CHECK(!client->isOpen() && !origin->isOpen());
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
    FUZZ_CHECK(messages.size() == expected.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        FUZZ_CHECK(messages[i].opcode == expected[i].opcode);
        FUZZ_CHECK(messages[i].payload.size() <= captureLimit);
        if (expected[i].payload) FUZZ_CHECK(messages[i].payload.view() == *expected[i].payload);
        FUZZ_CHECK(messages[i].direction ==
                   (fromClient ? WebSocketMessage::Direction::sent : WebSocketMessage::Direction::received));
    }
    store->clear();
    MainExecutor::shared().drain();
    return 0;
}
