#pragma once

#include <openssl/base.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"

namespace vyre {

// Fired as an inbound user event once the handshake has succeeded.
struct TLSHandshakeCompleted {
    std::optional<std::string> negotiatedProtocol;  // ALPN
    // Server: the name the client sent (SNI). Client: the name it asked for.
    std::optional<std::string> serverName;
    std::string protocolVersion;  // "TLSv1.3", ...
    bool sessionReused = false;   // an earlier session was resumed (no full handshake)
};

// TLS over the channel's bytes through memory BIOs: ciphertext in from the
// socket side, plaintext ByteBuffers out to the handlers behind it, and the
// reverse for writes. Writes made before the handshake completes wait for it.
// A failed handshake or a broken record fires a TLSError and closes the
// channel; close() sends close_notify first (and closes at the latest five
// seconds later; a lingering close leaves that to the socket's lingering); a peer's close_notify closes the channel; a peer that ends
// without one after the handshake fires TLSError uncleanShutdown.
class TLSHandler : public ChannelDuplexHandler {
public:
    ~TLSHandler() override;

    void handlerAdded(ChannelHandlerContext& context) override;
    void handlerRemoved(ChannelHandlerContext& context) override;
    void channelActive(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;
    void flush(ChannelHandlerContext& context) override;
    void close(ChannelHandlerContext& context, CloseMode mode, Promise<void> promise) override;

    bool isHandshakeComplete() const { return state_ == State::active || state_ == State::closing; }

protected:
    TLSHandler(std::shared_ptr<TLSContext> context, bool isClient);
    SSL* ssl() const { return ssl_.get(); }
    const std::shared_ptr<TLSContext>& tlsContext() const { return context_; }
    std::optional<std::string> requestedServerName_;

private:
    enum class State { idle, handshaking, active, closing, closed };
    struct PendingWrite {
        ByteBuffer buffer;
        Promise<void> promise;
    };

    void startHandshake(ChannelHandlerContext& context);
    void process(ChannelHandlerContext& context);
    bool doHandshake(ChannelHandlerContext& context);
    void readPlaintext(ChannelHandlerContext& context);
    void encryptPending(ChannelHandlerContext& context);
    ByteBuffer takeCiphertext();
    void writeCiphertext(ChannelHandlerContext& context, bool flush);
    void receivedCloseNotify(ChannelHandlerContext& context);
    void fail(ChannelHandlerContext& context, std::exception_ptr error);
    void failPending(std::exception_ptr error);

    std::shared_ptr<TLSContext> context_;
    bssl::UniquePtr<SSL> ssl_;
    BIO* input_ = nullptr;   // owned by ssl_
    BIO* output_ = nullptr;  // owned by ssl_
    bool isClient_;
    State state_ = State::idle;
    std::deque<PendingWrite> pending_;
    std::vector<std::uint8_t> coalesced_;  // small writes joined into one record
    bool flushRequested_ = false;
    bool closeNotifyReceived_ = false;
    bool closeNotifySent_ = false;
};

class TLSServerHandler final : public TLSHandler {
public:
    explicit TLSServerHandler(std::shared_ptr<TLSContext> context);
};

class TLSClientHandler final : public TLSHandler {
public:
    // `serverHostname` is sent as SNI and, with full verification, must match
    // the certificate. Throws TLSError(invalidServerName) for a name that
    // cannot be SNI: an IP literal, an empty name, more than 255 bytes, NUL.
    TLSClientHandler(std::shared_ptr<TLSContext> context, std::optional<std::string> serverHostname);
    // No SNI; with full verification the certificate must name `address`.
    static std::shared_ptr<TLSClientHandler> forIPAddress(std::shared_ptr<TLSContext> context,
                                                          const std::string& address);
    // forIPAddress for an IP literal (brackets allowed), the hostname form otherwise.
    static std::shared_ptr<TLSClientHandler> forHost(std::shared_ptr<TLSContext> context, const std::string& host);

    // With a context that caches client sessions: offers a session cached
    // under `key` (the server's identity, such as "host:port") and caches
    // under it those this connection receives. Before the handshake starts.
    void resumeSessionsUnder(std::string key);

private:
    struct AddressTag {};
    std::string sessionKey_;

public:
    // Used by forIPAddress (the tag cannot be named elsewhere).
    TLSClientHandler(AddressTag, std::shared_ptr<TLSContext> context, const std::string& address);
};

// Whether `name` can be sent as SNI (see TLSClientHandler).
bool isValidServerNameIndication(std::string_view name);

}  // namespace vyre
