#include "VyreMCPServer/Server/PeerSignature.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "Platform/Bundle/MainBundle.hpp"

namespace vyre {

std::optional<PeerSignature> PeerSignature::fromInfoDictionary(const JSONObject* info,
                                                              const std::filesystem::path& folder) {
    const JSONValue* value = info ? info->find(infoKey) : nullptr;
    const JSONArray* entries = value ? value->arrayValue() : nullptr;
    if (!entries) return std::nullopt;
    PeerSignature signature;
    for (const auto& entry : *entries) {
        const std::string* text = entry.stringValue();
        if (!text) return std::nullopt;
        if (text->empty()) continue;
        std::filesystem::path path(*text);
        signature.executables.push_back(path.is_absolute() ? path : folder / path);
    }
    return signature;
}

std::optional<PeerSignature> PeerSignature::fromMainBundle() {
    const auto executable = MainBundle::executablePath();
    const auto& info = MainBundle::infoDictionary();
    if (!executable || !info) return std::nullopt;
    return fromInfoDictionary(&*info, executable->parent_path());
}

std::optional<std::filesystem::path> PeerSignature::executableOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

bool PeerSignature::isSatisfied(int fd) const {
    const auto peer = PeerCredentials::of(fd);
    if (!peer || !peer->isOwnUser()) return false;
    const auto before = executableOf(peer->pid);
    if (!before) return false;
    const bool listed = std::any_of(executables.begin(), executables.end(), [&](const std::filesystem::path& entry) {
        std::error_code error;
        const auto resolved = std::filesystem::canonical(entry, error);
        return !error && resolved == *before;
    });
    return listed && executableOf(peer->pid) == before;
}

}  // namespace vyre
