#include "VyreMCPProtocol/Preferences/HostApp.hpp"

#include <system_error>

#include "Platform/Bundle/MainBundle.hpp"

namespace vyre {

std::optional<std::string> nonEmptyString(std::string_view key, const JSONObject* dictionary) {
    if (!dictionary) return std::nullopt;
    const JSONValue* value = dictionary->find(key);
    if (!value || !value->stringValue() || value->stringValue()->empty()) return std::nullopt;
    return *value->stringValue();
}

HostApp HostApp::fromInfoDictionary(const JSONObject* info) {
    HostApp app;
    if (auto value = nonEmptyString("VyreAppBundleIdentifier", info)) app.appBundleIdentifier = std::move(*value);
    if (auto value = nonEmptyString("VyreCoreAgentLabel", info)) app.coreAgentLabel = std::move(*value);
    if (auto value = nonEmptyString("VyreDataFolder", info)) app.dataFolder = std::move(*value);
    return app;
}

std::optional<JSONObject> HostApp::lookUpInfoDictionary(const std::optional<JSONObject>& bundleInfo,
                                                        const std::optional<std::filesystem::path>& executablePath) {
    if (bundleInfo && !bundleInfo->empty() && bundleInfo->contains("VyreAppBundleIdentifier")) return bundleInfo;
    if (!executablePath) return std::nullopt;
    std::error_code error;
    auto resolved = std::filesystem::canonical(*executablePath, error);
    if (error) resolved = *executablePath;
    return MainBundle::readInfoDictionary(resolved.parent_path().parent_path() / MainBundle::infoFileName);
}

const HostApp& HostApp::current() {
    static const HostApp app = [] {
        auto info = lookUpInfoDictionary(MainBundle::infoDictionary(), MainBundle::executablePath());
        return fromInfoDictionary(info ? &*info : nullptr);
    }();
    return app;
}

}  // namespace vyre
