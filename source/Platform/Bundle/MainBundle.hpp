#pragma once

// The running program and its information dictionary: the "Info.json" that
// the build writes next to the programs (and that is installed beside them),
// holding keys such as "CFBundleShortVersionString" or
// "VyreAppBundleIdentifier". A missing key is absent.

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/JSON/JSONValue.hpp"

namespace vyre::MainBundle {

inline constexpr std::string_view infoFileName = "Info.json";

// The running program's path with every link resolved; nothing when unknown.
std::optional<std::filesystem::path> executablePath();

// "Info.json" beside the running program, read once per process; nothing
// when it is missing, unreadable or not a JSON object.
const std::optional<JSONObject>& infoDictionary();

// An information dictionary file; nothing when it is missing, unreadable or
// not a JSON object.
std::optional<JSONObject> readInfoDictionary(const std::filesystem::path& file);

}  // namespace vyre::MainBundle
