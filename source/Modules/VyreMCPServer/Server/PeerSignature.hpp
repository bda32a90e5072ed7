#pragma once

// Who may connect to the core socket. Every peer must run as our own user
// (the socket's credentials, SO_PEERCRED). Only the Vyre app itself may
// connect as the app or as its storage channel, which drive the whole core
// and its database: PeerSignature admits a peer for those roles only when
// its executable is one the information dictionary lists under
// "VyreAppExecutables". Without that key no app or storage peer is accepted.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Socket/PeerCredentials.hpp"

namespace vyre {

struct PeerSignature {
    static constexpr std::string_view infoKey = "VyreAppExecutables";

    // Absolute paths of the executables that may be the app.
    std::vector<std::filesystem::path> executables;

    // From an information dictionary: relative entries are read from
    // `folder` (the dictionary's own). Nothing when the key is absent or is
    // not a list of strings.
    static std::optional<PeerSignature> fromInfoDictionary(const JSONObject* info, const std::filesystem::path& folder);
    // The running program's, from the Info.json beside it.
    static std::optional<PeerSignature> fromMainBundle();

    // True only when the process at the other end of the socket runs as our
    // user and its executable (read before and after the comparison, so an
    // exec in between fails it) resolves to a listed one. Never throws.
    bool isSatisfied(int fd) const;

    // The resolved path of a process's executable; nothing when it cannot be read.
    static std::optional<std::filesystem::path> executableOf(pid_t pid);
};

}  // namespace vyre
