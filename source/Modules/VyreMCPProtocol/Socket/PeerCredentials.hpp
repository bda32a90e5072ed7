#pragma once

// The process at the other end of a connected Unix socket, as the kernel
// recorded it at connect time (SO_PEERCRED). Both ends of the core socket
// check it: the core admits only its own user, and a client talks only to a
// core of its own user.

#include <sys/types.h>

#include <optional>

namespace vyre {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    // Nothing when the descriptor is no connected Unix socket.
    static std::optional<PeerCredentials> of(int fd);
    // Runs as this process's effective user.
    bool isOwnUser() const;
};

}  // namespace vyre
