// The typed reads of the shared preferences: the JSON files of the domain,
// the user's and a system folder's forced one, which the user, an
// administrator or any program of the user may have written. Every read
// answers: a value of the wanted type as the effective value holds it (a
// forced one first), else the key's default; the map local counters that
// read back are the ones that write back the same.
//
// Input: a byte choosing which file holds the text (bit 0: the forced file,
// bit 1: both files), then the file's text. The files live in folders made
// once for the process (the reads under test read files).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Support/FuzzSupport.hpp"
#include "VyreCoreKit/Coordinator/MapLocalMatchCountStore.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreTelemetry/Settings/TelemetrySettings.hpp"

using namespace vyre;

namespace {

struct Folders {
    std::filesystem::path root;
    std::filesystem::path user;
    std::filesystem::path system;
    // A folder per process: removed when the process exits, or every run would leave one behind.
    ~Folders() {
        std::error_code error;
        std::filesystem::remove_all(root, error);
        if (error) std::fprintf(stderr, "couldn't remove %s: %s\n", root.c_str(), error.message().c_str());
    }
};

// XDG_CONFIG_HOME and XDG_CONFIG_DIRS pointed at folders of this process.
const Folders& folders() {
    static const Folders made = [] {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        const auto root = base / ("vyre-fuzz-preferences-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "user" / "vyre");
        std::filesystem::create_directories(root / "system" / "vyre");
        ::setenv("XDG_CONFIG_HOME", (root / "user").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "system").c_str(), 1);
        // A malformed file is logged (once per damage): noise here.
        Logger::setMinimumLevel(LogLevel::critical);
        // Made in place: a copy's end would remove the folders.
        return Folders{root, root / "user", root / "system"};
    }();
    return made;
}

void write(const std::filesystem::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The file's object, as the domain reads it; nothing when it is none.
std::optional<JSONObject> objectOf(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    try {
        JSONValue value = JSONValue::parse(*text);
        if (const JSONObject* object = value.objectValue()) return *object;
    } catch (const JSONParseError&) {
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t placement = input.byte();
    const std::string_view text = input.rest();
    const bool forced = (placement & 1) != 0 || (placement & 2) != 0;
    const bool user = (placement & 1) == 0 || (placement & 2) != 0;

    const std::string name = VyrePreferences::domain().name();
    const auto userFile = folders().user / "vyre" / (name + ".json");
    const auto forcedFile = folders().system / "vyre" / (name + ".json");
    std::filesystem::remove(userFile);
    std::filesystem::remove(forcedFile);
    if (user) write(userFile, text);
    if (forced) write(forcedFile, text);

    const auto forcedValues = objectOf(forced ? std::optional(text) : std::nullopt);
    const auto userValues = objectOf(user ? std::optional(text) : std::nullopt);
    const auto effective = [&](std::string_view key) -> const JSONValue* {
        if (forcedValues) {
            if (const JSONValue* value = forcedValues->find(key)) return value;
        }
        return userValues ? userValues->find(key) : nullptr;
    };

    for (const std::string_view key : {VyrePreferences::mcpEnabledKey, VyrePreferences::mcpAllowControlKey,
                                       VyrePreferences::mcpFullToolsKey, VyrePreferences::mcpRedactSecretsKey,
                                       VyrePreferences::coreOwnsDatabaseKey, TelemetrySettings::shareAnalyticsKey,
                                       TelemetrySettings::shareCrashReportsKey}) {
        const JSONValue* value = effective(key);
        for (const bool defaultValue : {false, true}) {
            const bool expected = value && value->boolValue() ? *value->boolValue() : defaultValue;
            FUZZ_CHECK(VyrePreferences::boolean(key, defaultValue) == expected);
        }
        FUZZ_CHECK(VyrePreferences::isForced(key) == (forcedValues && forcedValues->find(key)));
    }
    FUZZ_CHECK(VyrePreferences::isMCPEnabled() == VyrePreferences::boolean(VyrePreferences::mcpEnabledKey, false));
    FUZZ_CHECK(VyrePreferences::coreOwnsDatabase() == VyrePreferences::boolean(VyrePreferences::coreOwnsDatabaseKey, true));
    FUZZ_CHECK(TelemetrySettings::shareAnalytics() == VyrePreferences::boolean(TelemetrySettings::shareAnalyticsKey, true));

    const std::vector<std::string> extra = VyrePreferences::stringArray(VyrePreferences::mcpExtraRedactedHeadersKey);
    const JSONValue* listed = effective(VyrePreferences::mcpExtraRedactedHeadersKey);
    std::vector<std::string> expected;
    if (const JSONArray* elements = listed ? listed->arrayValue() : nullptr) {
        for (const auto& element : *elements) {
            if (!element.stringValue()) {
                expected.clear();
                break;
            }
            expected.push_back(*element.stringValue());
        }
    }
    FUZZ_CHECK(extra == expected);

    const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    // The user's file reads, or readers are told why not in the words a write fails with.
    const auto damage = VyrePreferences::damage();
    FUZZ_CHECK(damage.has_value() == (user && !userValues && !blank));
    if (user) {
        try {
            VyrePreferences::domain().setValue("fuzz.written", JSONValue(true));
            FUZZ_CHECK(userValues || blank);
            const auto after = objectOf(std::optional<std::string_view>(readFile(userFile)));
            FUZZ_CHECK(after.has_value());
            if (userValues) {
                for (const auto& [key, value] : *userValues) {
                    if (key == "fuzz.written") continue;
                    const JSONValue* kept = after->find(key);
                    FUZZ_CHECK(kept && *kept == value);
                }
            }
        } catch (const PreferenceFileError& error) {
            FUZZ_CHECK(!userValues && !blank);
            FUZZ_CHECK(error.file() == userFile);
            FUZZ_CHECK(damage == std::string(error.what()));
            FUZZ_CHECK(readFile(userFile) == text);
        } catch (const JSONEncodeError&) {
            // A number the parser read as infinite cannot be written back.
            FUZZ_CHECK(readFile(userFile) == text);
        }
    }

    const MapLocalMatchCountStore counts = MapLocalMatchCountStore::live(VyrePreferences::domain());
    const MapLocalEngine::MatchCounts loaded = counts.load();
    if (!loaded.empty()) FUZZ_CHECK(MapLocalMatchCountStore::decode(MapLocalMatchCountStore::encode(loaded)) == loaded);
    return 0;
}
