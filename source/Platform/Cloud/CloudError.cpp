#include "Platform/Cloud/CloudError.hpp"

namespace vyre {

namespace {

// What the user can do about a folder that cannot be used now: once it is
// done, sync goes on by itself.
constexpr std::string_view kGoesOn = "; sync goes on by itself.";
constexpr std::string_view kUnreachable = " can't be reached. Mount it, or reconnect the network it is on; sync goes on by itself.";
constexpr std::string_view kUnwritable =
    " can't be written. Give this user write access to it (or mount it read-write); sync goes on by itself.";
constexpr std::string_view kFull = " is on a full disk. Free some space there; sync goes on by itself.";

}  // namespace

CloudError CloudError::of(Code code) {
    switch (code) {
        case Code::internalError: return {code, "The sync folder could not be used."};
        case Code::networkUnavailable: return {code, "The sync folder" + std::string(kUnreachable)};
        case Code::badContainer: return {code, "The sync folder belongs to another app."};
        case Code::notAuthenticated: return {code, "Sign in with vyre-cloud before syncing."};
        case Code::permissionFailure: return {code, "The sync folder" + std::string(kUnwritable)};
        case Code::unknownItem: return {code, "The record doesn't exist."};
        case Code::invalidArguments: return {code, "The request to the sync folder is invalid."};
        case Code::quotaExceeded: return {code, "The sync folder" + std::string(kFull)};
        case Code::zoneNotFound: return {code, "The record zone doesn't exist."};
    }
    return {code, "The sync folder could not be used."};
}

CloudError CloudError::of(Code code, const std::filesystem::path& folder) {
    const std::string named = "The sync folder " + folder.string();
    switch (code) {
        case Code::networkUnavailable: return {code, named + std::string(kUnreachable)};
        case Code::permissionFailure: return {code, named + std::string(kUnwritable)};
        case Code::quotaExceeded: return {code, named + std::string(kFull)};
        default: return of(code);
    }
}

CloudError CloudError::forCommand(std::string_view command) const {
    std::string_view text = what();
    if (!text.ends_with(kGoesOn)) return *this;
    text.remove_suffix(kGoesOn.size());
    return {code_, std::string(text) + "; then run " + std::string(command) + " again."};
}

CloudError CloudError::unwritable(const std::filesystem::path& folder, const std::filesystem::path& container) {
    if (folder == container) return of(Code::permissionFailure, container);
    return {Code::permissionFailure, "The folder " + folder.string() + " in the sync folder" + std::string(kUnwritable)};
}

}  // namespace vyre
