#pragma once

// What the container's parts share of its files: their modes and bounds, what
// a failing file operation means to the engine's callers, the small readings
// every part makes of a folder or a JSON file, and the log they write to.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/JSON/JSONValue.hpp"

namespace vyre::CloudContainerFiles {

inline constexpr std::int64_t format = 1;
inline constexpr mode_t folderMode = 0755;
inline constexpr mode_t fileMode = 0644;
// Descriptors, account files and wrapped keys.
inline constexpr std::size_t smallFileLimit = 64 * 1024;

const Logger& logger();

// A folder that is not there now: gone, or behind a mount or network that went away.
bool isUnreachable(int error);
// What a failing file operation of the container in `folder` means to the engine's callers.
CloudError cloudError(const CloudFileError& error, const std::filesystem::path& folder);
// What a failing write of `name` (a file, or a folder made, in its folder
// below the root) means: a refusal names the folder that refused it.
CloudError writeError(const CloudFileError& error, const CloudRoot& root, std::string_view name);
// The file's bytes; nothing when no file of at most `limit` bytes is there. Throws CloudError.
std::optional<std::string> fileIfThere(const CloudRoot& root, const std::string& name, std::size_t limit);
// The folders in a folder, sorted; none when it is missing or no folder. Throws CloudError.
std::vector<std::string> folders(const CloudRoot& root, const std::string& name);

// A JSON object, nothing for anything else.
std::optional<JSONValue> parsed(std::string_view text);
const std::string* textOf(const JSONValue& object, std::string_view key);
std::optional<std::string> base64Of(const JSONValue& object, std::string_view key);

// A signed file (a zone key's wrapping, a journal's end): its body and the signature over it, in base64. Reading
// one checks no signature: that is the caller's, which knows the signer.
struct SignedEnvelope {
    std::string body;
    std::string signature;
};
std::string signedEnvelope(std::string_view body, std::string_view signature);
std::optional<SignedEnvelope> signedEnvelopeOf(std::string_view text);

}  // namespace vyre::CloudContainerFiles
