#pragma once

// A preferences domain shared by several processes of one user (the app's
// settings, read by the core and the bridge, written by the command-line
// tool): one JSON object per domain in $XDG_CONFIG_HOME/vyre/<domain>.json
// (default ~/.config). Every read reads the file again, so a value another
// process wrote a moment ago is seen; writes replace the file atomically under
// an exclusive lock, so concurrent writers lose nothing. A value is forced by
// an administrator when <dir>/vyre/<domain>.json of a system configuration
// folder ($XDG_CONFIG_DIRS, default /etc/xdg) holds it; a forced value wins
// over the user's. A file that exists but is not a JSON object is never
// written over: its values read as absent (logged once per damage) and every
// write refuses with PreferenceFileError, so a typo loses no setting.
//
//     PreferenceDomain domain("com.vyre.Vyre");
//     domain.setValue("mcp.enabled", true);
//     bool on = domain.value("mcp.enabled").value_or(false).boolValue().value_or(false);

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JSON/JSONValue.hpp"

namespace vyre {

// A preferences file that exists but cannot be read as a JSON object; what()
// names the file and the parse error.
class PreferenceFileError : public std::runtime_error {
public:
    PreferenceFileError(std::filesystem::path file, const std::string& problem);
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

class PreferenceDomain {
public:
    // `name` must be one path component (no "/", not "." or ".."); throws
    // std::invalid_argument otherwise.
    explicit PreferenceDomain(std::string name);

    const std::string& name() const { return name_; }

    // The forced value of the key, else the user's; nothing when neither file
    // holds it. A file that is missing or not a JSON object holds nothing.
    std::optional<JSONValue> value(std::string_view key) const;

    // Whether a system configuration folder forces the key's value.
    bool isForced(std::string_view key) const;

    // Stores the user's value of the key, or removes it when `value` is
    // nothing. Throws PreferenceFileError when the file holds something
    // other than a JSON object, std::system_error (or filesystem_error) when it
    // cannot be read or written, JSONEncodeError for a non-finite number; the
    // file is then unchanged.
    void setValue(std::string_view key, std::optional<JSONValue> value) const;

    // What keeps the user's file from being read, in the words of the
    // PreferenceFileError a write would throw (the file and the fault);
    // nothing when the file is missing or holds a JSON object. Its values
    // read as absent meanwhile, so callers say this rather than that a
    // setting is off.
    std::optional<std::string> damage() const;

    // The user's file of this domain.
    std::filesystem::path userFile() const;

    // $XDG_CONFIG_HOME/vyre (default ~/.config/vyre), created 0700 when written.
    static std::filesystem::path userFolder();
    // <dir>/vyre for each entry of $XDG_CONFIG_DIRS (default /etc/xdg), in order.
    static std::vector<std::filesystem::path> systemFolders();

private:
    std::optional<JSONValue> forcedValue(std::string_view key) const;

    std::string name_;
};

}  // namespace vyre
