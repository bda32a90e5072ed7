#pragma once

// The app's end of the storage channel: a blocking client that connects to
// the core socket as a storage peer, opens the channel, and then sends one
// storage command at a time and waits for its reply. Every failure after
// connecting becomes the failure reply, so callers always get a reply; a
// failed exchange disconnects the channel for good (connect a new one).
//
//     auto channel = StoreChannel::connect(path, "1.0", 5.0);
//     StoreReply reply = channel->send(command);
//
// Any thread. One exchange at a time: callers wait on the channel's lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "VyrePersistence/Commands/StoreCommand.hpp"
#include "VyrePersistence/Commands/StoreReply.hpp"
#include "VyreMCPProtocol/Wire/WireFraming.hpp"

namespace vyre {

class StoreChannel {
    struct Passkey {};

public:
    struct ConnectError : std::exception {
        enum class Kind { refused, unreachable, incompatible };
        Kind kind;
        std::string reason;  // refused: the core's reason
        explicit ConnectError(Kind kind, std::string reason = {}) : kind(kind), reason(std::move(reason)) {}
        const char* what() const noexcept override { return "StoreChannel.ConnectError"; }
        friend bool operator==(const ConnectError& a, const ConnectError& b) {
            return a.kind == b.kind && a.reason == b.reason;
        }
    };

    // The time-out bounds every read and write on the socket: whole seconds,
    // at least one.
    static std::unique_ptr<StoreChannel> connect(const std::string& socketPath, const std::string& appVersion,
                                                 double timeoutSeconds);
    // The seconds the socket waits for a time-out of `timeoutSeconds`.
    static long socketTimeoutSeconds(double timeoutSeconds);

    StoreChannel(Passkey, FileDescriptor socket);
    StoreChannel(const StoreChannel&) = delete;
    StoreChannel& operator=(const StoreChannel&) = delete;

    StoreReply send(const StoreCommand& command);
    bool isConnected() const;
    void close();

    static constexpr std::string_view failureText = "Vyre's core didn't answer, so the change wasn't saved. Try again.";
    static StoreReply failureReply();

private:
    struct Connection {
        FileDescriptor socket;
        std::string buffer;
    };
    // Writes the frame and reads one back; a failure forgets the connection.
    std::optional<WireFrame> exchangeLocked(const WireFrame& frame);
    std::optional<WireFrame> exchange(const WireFrame& frame);

    mutable std::mutex mutex_;
    std::optional<Connection> connection_;
};

}  // namespace vyre
