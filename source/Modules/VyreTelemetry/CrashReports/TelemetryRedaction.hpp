#pragma once

// Takes personal and network details out of crash texts before they leave
// the machine: URLs, JSON web tokens, e-mail addresses, IPv4 addresses and
// host names become "<url>", "<token>", "<email>", "<ip>" and "<host>", and
// the user's name is taken out of paths under a home folder. Pure functions
// over expressions compiled once; safe on any thread, also inside the crash
// reporting client's hooks.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vyre::TelemetryRedaction {

// Six passes in order: URLs, tokens, e-mail addresses, IPv4 addresses (with
// a port), dotted names ending in a well-known label (any letter case), then
// redactHostCandidates.
std::string redact(std::string_view text);
inline std::string redact(const std::string& text) { return redact(std::string_view(text)); }
inline std::string redact(const char* text) { return redact(std::string_view(text)); }
std::optional<std::string> redact(const std::optional<std::string>& text);

// Lower-case dotted names whose last label is 2 to 24 letters and not one of
// fileExtensions() become "<host>" (a port with them).
std::string redactHostCandidates(std::string_view text);

// A path that starts in a home folder has the folder's own name replaced:
// "/Users/<name>" and "/home/<name>" keep their parent ("/home/<user>/x"),
// "/root" becomes "/<user>". Other paths come back unchanged.
std::optional<std::string> redactHomeDirectory(const std::optional<std::string>& path);

// Last labels that are file extensions, not domains ("json", "plist", ...).
const std::set<std::string, std::less<>>& fileExtensions();

}  // namespace vyre::TelemetryRedaction
