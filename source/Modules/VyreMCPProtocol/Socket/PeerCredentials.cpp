#include "VyreMCPProtocol/Socket/PeerCredentials.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace vyre {

std::optional<PeerCredentials> PeerCredentials::of(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

bool PeerCredentials::isOwnUser() const { return uid == ::geteuid(); }

}  // namespace vyre
