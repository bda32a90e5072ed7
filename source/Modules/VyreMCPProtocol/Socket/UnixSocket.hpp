#pragma once

// The three socket operations of the core socket: listening at a path,
// connecting to it and accepting one connection. Every descriptor is
// close-on-exec; writes on them go out with MSG_NOSIGNAL (MessageChannel), so
// a peer that went away gives EPIPE, not a signal.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vyre {

namespace UnixSocket {

// The one error of these operations: what failed ("socket", "bind", "chmod",
// "listen", "connect", or "socket path (<n> bytes)" for a path that is too
// long) and the errno value. what() reads "<operation> failed: <strerror>".
class Failure : public std::runtime_error {
public:
    Failure(std::string operation, int code);
    const std::string& operation() const { return operation_; }
    int code() const { return code_; }
    const std::string& description() const { return description_; }

private:
    std::string operation_;
    int code_;
    std::string description_;
};

// The longest path, in UTF-8 bytes, that a socket address may hold.
inline constexpr std::size_t kMaxPathBytes = 103;

// Listens at `path` with a backlog of 16 and returns the non-blocking
// listening descriptor, which the caller owns. A socket left at the path by an
// earlier run (nobody answers on it) is removed first; anything else there, a
// socket that answers included, is refused (bind, EADDRINUSE) and left alone.
// The socket file is bound inside a private folder and only moved to `path`
// once its mode is 0600, so it is never reachable with looser permissions.
// Two servers must not listen at one path at once: the core does it only while
// it holds the path's SocketLock.
int listen(const std::string& path);

// Connects to `path` and returns the connected descriptor in blocking mode.
int connect(const std::string& path);

// One pending connection of a listening descriptor, in blocking mode; nothing
// when none could be taken (errno tells why, EAGAIN when none is pending).
std::optional<int> accept(int listeningFD);

}  // namespace UnixSocket

}  // namespace vyre
