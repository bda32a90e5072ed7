#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/CapturedBytes.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

class ConnectionCapture;
struct WebSocketFrame;

// The compression a 101 answer agreed on (permessage-deflate): whether each
// side's compressor starts afresh for every message.
struct WebSocketDeflate {
    bool clientNoContextTakeover = false;
    bool serverNoContextTakeover = false;
    friend bool operator==(const WebSocketDeflate&, const WebSocketDeflate&) = default;

    // permessage-deflate and its parameters from a 101's
    // Sec-WebSocket-Extensions value; none when it is not there.
    static std::optional<WebSocketDeflate> negotiated(std::string_view extensions);
};

// The most the capture of one conversation keeps: 64 MiB, or the live
// capture's whole memory budget where that is smaller.
inline constexpr std::uint64_t kWebSocketConnectionBudget = std::uint64_t(64) << 20;
std::uint64_t webSocketConnectionBudget(const TrafficStore::Ingest& ingest);

// What the capture of one conversation may still keep, both legs together
// (they share one loop): payload bytes after inflating, and a fixed charge
// for each message. Once a budget refuses, the conversation keeps nothing
// more.
struct WebSocketCaptureAccount {
    explicit WebSocketCaptureAccount(std::uint64_t budget) : budget(budget), left(budget) {}
    std::uint64_t budget;
    std::uint64_t left;
    std::optional<WebSocketShortfall::Reason> stopped;
};

// On each leg of a WebSocket conversation, behind the frame decoder
// (WebSocketFrame in, the same out, unchanged; a frame too large to hold
// comes in parts). Every frame becomes a message of the transaction, and
// every fragmented data message, once its last frame is in, one more message
// with the whole payload; control frames between fragments do not disturb
// it. Without a transaction id nothing is recorded.
// What is kept is bounded, counted after inflating: each message up to
// `maxCaptureSize` bytes (the body capture limit), the conversation up to
// its account's budget, and all conversations together within the live
// capture's memory budget (TrafficStore::Ingest). Past a budget the relay
// passes every frame as ever, and the transaction counts them in a notice.
// Where the conversation compresses, a compressed message is recorded as
// its sender wrote it before compressing (the relay passes the compressed
// bytes); inflating stops at what may be kept, so a small message that
// inflates to a great deal costs no more memory than that. A compressed
// message that does not inflate, or whose text is cut, is recorded as it
// came from there on where the sender's compressor keeps its context across
// messages (a frame too large to hold that stops inflating part way keeps
// the text up to there).
class WebSocketCaptureHandler final : public ChannelInboundHandler {
public:
    WebSocketCaptureHandler(WebSocketMessage::Direction direction, std::optional<UUID> transactionId,
                            std::shared_ptr<ConnectionCapture> capture, std::size_t maxCaptureSize,
                            std::optional<WebSocketDeflate> deflate = std::nullopt,
                            std::shared_ptr<WebSocketCaptureAccount> account = nullptr);
    ~WebSocketCaptureHandler() override;

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelReadComplete(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;

    // The message opcode of a frame opcode (0 to 15).
    static WebSocketMessage::Opcode messageOpcode(std::uint8_t frameOpcode);

private:
    class Inflater;
    // One message being kept: its bytes so far and what was charged for it.
    struct Kept {
        SharedBytesBuilder bytes;
        std::uint64_t charged = 0;
        bool open = false;
    };

    void captureFrame(const WebSocketFrame& frame);
    // Room for up to `wanted` more kept bytes, charged to the budgets: all
    // of it, or less and the budget that has no more.
    std::size_t reserve(std::size_t wanted, std::optional<WebSocketShortfall::Reason>& exhausted);
    void unreserve(std::size_t bytes);
    // Opens a message for its charge; false (and the conversation keeps
    // nothing more) when a budget refuses.
    bool open(Kept& kept);
    // Appends what the message limit and the budgets let it keep of `bytes`.
    void keep(Kept& kept, std::string_view bytes);
    // A message that will not be recorded: what it was charged goes back.
    void drop(Kept& kept);
    void record(WebSocketMessage::Opcode opcode, Kept& kept, Date time, bool assembled);
    void refuse(WebSocketShortfall::Reason reason);
    void reportFramesNotKept();
    const TrafficStore::Ingest& ingest() const;

    WebSocketMessage::Direction direction_;
    std::optional<UUID> transactionId_;
    std::shared_ptr<ConnectionCapture> capture_;
    std::size_t maxCaptureSize_;
    std::shared_ptr<WebSocketCaptureAccount> account_;
    // The frame in hand.
    Kept frame_;
    WebSocketMessage::Opcode frameOpcode_ = WebSocketMessage::Opcode::binary;
    bool frameInflates_ = false;
    bool frameNotKept_ = false;
    Date frameTime_;
    // The fragmented data message being assembled.
    Kept fragment_;
    std::optional<WebSocketMessage::Opcode> fragmentInitialOpcode_;
    std::unique_ptr<Inflater> inflater_;  // where the conversation compresses
    bool messageCompressed_ = false;      // the data message in hand
    // Relayed but not kept since the last report.
    std::uint64_t framesNotKept_ = 0;
    std::uint64_t bytesNotKept_ = 0;
    bool refusalToReport_ = false;
};

}  // namespace vyre
