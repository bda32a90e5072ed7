#pragma once

// The settings that the app, the core and vyre-mcp share in the host app's
// preferences domain (named by its bundle identifier), and the notification
// that announces a change of the MCP switches. Values are never cached: every
// read sees what another process wrote last; a missing value, or one of
// another type, reads as the key's default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Preferences/PreferenceDomain.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"

namespace vyre::VyrePreferences {

// The MCP switch: the core accepts AI clients only while it is on (default off).
inline constexpr std::string_view mcpEnabledKey = "mcp.enabled";
// Control tools are offered (default off).
inline constexpr std::string_view mcpAllowControlKey = "mcp.allowControl";
// The full tool set is offered (default off).
inline constexpr std::string_view mcpFullToolsKey = "mcp.fullTools";
// Secrets in traffic shown to AI clients are redacted (default on).
inline constexpr std::string_view mcpRedactSecretsKey = "mcp.redactSecrets";
// Header names redacted beside the built-in ones (array of strings).
inline constexpr std::string_view mcpExtraRedactedHeadersKey = "mcp.extraRedactedHeaders";
// Where the map local match counts are kept; the value belongs to their store.
inline constexpr std::string_view mapLocalMatchCountsKey = "mapLocal.matchCounts";
// Whether the core may open the database for writing (default on).
inline constexpr std::string_view coreOwnsDatabaseKey = "core.ownsDatabase";
// How far a recording may fall behind, in MiB waiting in its journal to be
// written to the database, before what it captures is lost (default 2048).
inline constexpr std::string_view recordingJournalLimitKey = "recording.journalLimitMiB";
inline constexpr std::int64_t defaultRecordingJournalLimitMiB = 2048;

// The shared domain: the host app's bundle identifier.
const PreferenceDomain& domain();

// A Boolean preference; `defaultValue` when absent or not a Boolean.
bool boolean(std::string_view key, bool defaultValue);
// A list of strings; empty when absent or not an array of strings only.
std::vector<std::string> stringArray(std::string_view key);
// Whether an administrator forces the key's value.
bool isForced(std::string_view key);

// What keeps the user's preferences file from being read (its values read
// as their defaults meanwhile); nothing when it reads.
std::optional<std::string> damage();

// "mcp.enabled", default false.
bool isMCPEnabled();
// "core.ownsDatabase", default true.
bool coreOwnsDatabase();
// "recording.journalLimitMiB" in bytes: a whole number of at least 1, else the default.
std::uint64_t recordingJournalLimit();

// The host app's bundle identifier followed by ".mcpSettingsChanged": posted
// (NotificationBus) after the MCP switches or the approved hosts change.
const std::string& settingsChangedNotification();

}  // namespace vyre::VyrePreferences

namespace vyre {

// The client name of the command-line tool on the core socket.
inline constexpr std::string_view cliClientName = "vyre-cli";

// The command-line tool's identity: "vyre-cli" with the given version.
ClientIdentity cliClientIdentity(std::string version);

// The name shown for a client in texts: "Vyre CLI" for exactly "vyre-cli",
// otherwise the name unchanged.
std::string clientDisplayName(std::string_view clientName);

}  // namespace vyre
