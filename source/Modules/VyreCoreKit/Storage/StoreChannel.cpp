#include "VyreCoreKit/Storage/StoreChannel.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"

namespace vyre {

namespace {

constexpr std::size_t readArea = 65'536;

bool writeAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// One frame off the front of the buffer, reading more as needed; nothing on
// end of input, a read error (the receive time-out included) or bytes that
// can never form a frame.
std::optional<WireFrame> readFrame(int fd, std::string& buffer) {
    std::string area(readArea, '\0');
    while (true) {
        std::vector<WireFrame> frames;
        try {
            frames = WireFraming::decode(buffer);
        } catch (...) {
            return std::nullopt;
        }
        if (!frames.empty()) return std::move(frames.front());
        const ssize_t n = ::recv(fd, area.data(), area.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer.append(area.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

long StoreChannel::socketTimeoutSeconds(double timeoutSeconds) {
    constexpr double longest = 365.0 * 24 * 3600;
    if (std::isnan(timeoutSeconds) || timeoutSeconds < 1) return 1;
    if (timeoutSeconds > longest) return static_cast<long>(longest);
    return static_cast<long>(timeoutSeconds);
}

StoreReply StoreChannel::failureReply() {
    return {StoreReply::Failed{StoreFailure(StoreFailure::Case{StoreFailure::Other{std::string(failureText)}})}};
}

StoreChannel::StoreChannel(Passkey, FileDescriptor socket) { connection_.emplace(Connection{std::move(socket), {}}); }

std::unique_ptr<StoreChannel> StoreChannel::connect(const std::string& socketPath, const std::string& appVersion,
                                                    double timeoutSeconds) {
    FileDescriptor socket;
    try {
        socket.reset(UnixSocket::connect(socketPath));
    } catch (const UnixSocket::Failure&) {
        throw ConnectError(ConnectError::Kind::unreachable);
    }
    const timeval timeout{socketTimeoutSeconds(timeoutSeconds), 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto channel = std::make_unique<StoreChannel>(Passkey{}, std::move(socket));

    MCPWire::Hello hello;
    hello.role = MCPWire::Role::store;
    hello.bridgeVersion = appVersion;
    hello.pid = static_cast<std::int32_t>(::getpid());
    std::optional<WireFrame> answer = channel->exchange(MCPWire::Message(hello).frame());
    std::optional<MCPWire::Message> message = answer ? MCPWire::Message::fromFrame(*answer) : std::nullopt;
    if (const auto* reject = message ? message->as<MCPWire::Reject>() : nullptr) {
        channel->close();
        throw ConnectError(ConnectError::Kind::refused, reject->reason);
    }
    if (!message || !message->as<MCPWire::Welcome>()) {
        channel->close();
        throw ConnectError(ConnectError::Kind::unreachable);
    }

    std::optional<WireFrame> opened;
    try {
        opened = channel->exchange(PayloadFrameCoder::encode(StoreEnvelope{StoreEnvelope::Hello{CoreProtocol::revision}}));
    } catch (...) {
    }
    std::optional<StoreEnvelope> storeHello = opened ? PayloadFrameCoder::decodeStoreEnvelope(*opened) : std::nullopt;
    const auto* confirmed = storeHello ? std::get_if<StoreEnvelope::Hello>(&storeHello->value) : nullptr;
    if (!confirmed || confirmed->revision != CoreProtocol::revision) {
        channel->close();
        throw ConnectError(ConnectError::Kind::incompatible);
    }
    return channel;
}

std::optional<WireFrame> StoreChannel::exchangeLocked(const WireFrame& frame) {
    if (!connection_) return std::nullopt;
    std::optional<WireFrame> answer;
    if (writeAll(connection_->socket.get(), WireFraming::encode(frame))) {
        answer = readFrame(connection_->socket.get(), connection_->buffer);
    }
    if (!answer) connection_.reset();  // closes the socket
    return answer;
}

std::optional<WireFrame> StoreChannel::exchange(const WireFrame& frame) {
    std::lock_guard lock(mutex_);
    return exchangeLocked(frame);
}

StoreReply StoreChannel::send(const StoreCommand& command) {
    WireFrame frame;
    try {
        frame = PayloadFrameCoder::encode(StoreEnvelope{StoreEnvelope::Command{command}});
    } catch (...) {
        return failureReply();
    }
    std::optional<WireFrame> answer = exchange(frame);
    if (!answer) return failureReply();
    std::optional<StoreEnvelope> message = PayloadFrameCoder::decodeStoreEnvelope(*answer);
    if (auto* reply = message ? std::get_if<StoreEnvelope::Reply>(&message->value) : nullptr) return std::move(reply->reply);
    return failureReply();
}

bool StoreChannel::isConnected() const {
    std::lock_guard lock(mutex_);
    return connection_.has_value();
}

void StoreChannel::close() {
    std::lock_guard lock(mutex_);
    connection_.reset();
}

}  // namespace vyre
