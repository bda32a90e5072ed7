#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

#include "VyreMCPProtocol/Preferences/HostApp.hpp"

namespace vyre::VyrePreferences {

const PreferenceDomain& domain() {
    static const PreferenceDomain shared(HostApp::current().appBundleIdentifier);
    return shared;
}

bool boolean(std::string_view key, bool defaultValue) {
    auto value = domain().value(key);
    return value ? value->boolValue().value_or(defaultValue) : defaultValue;
}

std::vector<std::string> stringArray(std::string_view key) {
    auto value = domain().value(key);
    const JSONArray* elements = value ? value->arrayValue() : nullptr;
    if (!elements) return {};
    std::vector<std::string> strings;
    strings.reserve(elements->size());
    for (const auto& element : *elements) {
        if (!element.stringValue()) return {};
        strings.push_back(*element.stringValue());
    }
    return strings;
}

bool isForced(std::string_view key) { return domain().isForced(key); }

std::optional<std::string> damage() { return domain().damage(); }

bool isMCPEnabled() { return boolean(mcpEnabledKey, false); }

bool coreOwnsDatabase() { return boolean(coreOwnsDatabaseKey, true); }

std::uint64_t recordingJournalLimit() {
    const auto value = domain().value(recordingJournalLimitKey);
    std::int64_t mebibytes = defaultRecordingJournalLimitMiB;
    if (value && (value->kind() == JSONValue::Kind::integer || value->kind() == JSONValue::Kind::floating)) {
        const double number = value->doubleValue().value_or(0);
        // Past a pebibyte it is no limit anyway.
        if (number >= 1 && number <= double(std::int64_t(1) << 30)) mebibytes = static_cast<std::int64_t>(number);
    }
    return std::uint64_t(mebibytes) << 20;
}

const std::string& settingsChangedNotification() {
    static const std::string name = HostApp::current().appBundleIdentifier + ".mcpSettingsChanged";
    return name;
}

}  // namespace vyre::VyrePreferences

namespace vyre {

ClientIdentity cliClientIdentity(std::string version) { return ClientIdentity{std::string(cliClientName), std::move(version)}; }

std::string clientDisplayName(std::string_view clientName) {
    return clientName == cliClientName ? std::string("Vyre CLI") : std::string(clientName);
}

}  // namespace vyre
