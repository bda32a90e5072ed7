#pragma once

// Who the host app is: its bundle identifier (which names the shared
// preferences domain and the settings notification), the label under which
// the core's user service is installed, and the name of the data folder under
// Application Support that holds the core socket. Read from the information
// dictionary, with built-in defaults.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONValue.hpp"

namespace vyre {

struct HostApp {
    static constexpr std::string_view defaultAppBundleIdentifier = "com.vyre.Vyre";
    static constexpr std::string_view defaultCoreAgentLabel = "com.vyre.VyreCore";
    static constexpr std::string_view defaultDataFolder = "Vyre";

    std::string appBundleIdentifier{defaultAppBundleIdentifier};  // key VyreAppBundleIdentifier
    std::string coreAgentLabel{defaultCoreAgentLabel};            // key VyreCoreAgentLabel
    std::string dataFolder{defaultDataFolder};                    // key VyreDataFolder

    // This process's host app, worked out once.
    static const HostApp& current();

    // Each field from its key when that holds a non-empty string, else its default.
    static HostApp fromInfoDictionary(const JSONObject* info);

    // The dictionary `current()` reads: the program's own when it is not empty
    // and has a VyreAppBundleIdentifier member (of any type); otherwise the
    // "Info.json" one folder above the folder of the resolved executable (a
    // program reached through a link into an installation reads that
    // installation's); otherwise nothing.
    static std::optional<JSONObject> lookUpInfoDictionary(const std::optional<JSONObject>& bundleInfo,
                                                          const std::optional<std::filesystem::path>& executablePath);

    friend bool operator==(const HostApp&, const HostApp&) = default;
};

// The value of `key` when it is a string that is not empty.
std::optional<std::string> nonEmptyString(std::string_view key, const JSONObject* dictionary);

}  // namespace vyre
