#include "Platform/Preferences/PreferenceDomain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

namespace {

const Logger& logger() {
    static const Logger instance("Preferences");
    return instance;
}

// What was last logged about each damaged file, so a file read at every
// preference read is reported once per damage, not at every read.
class DamageReports {
public:
    void report(const std::filesystem::path& file, const std::string& problem) {
        {
            std::lock_guard lock(mutex_);
            auto& last = reported_[file.string()];
            if (last == problem) return;
            last = problem;
        }
        logger().warning(problem + ": its values are ignored until it is mended, and it is not written over");
    }
    void clear(const std::filesystem::path& file) {
        std::lock_guard lock(mutex_);
        reported_.erase(file.string());
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> reported_;
};

DamageReports& damageReports() {
    static DamageReports reports;
    return reports;
}

// Nothing when `text` is a JSON object (or only white space, which holds no
// value to lose); otherwise what is wrong with it.
std::optional<std::string> damage(std::string_view text, JSONObject& object) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
    try {
        auto value = JSONValue::parse(text);
        if (const JSONObject* parsed = value.objectValue()) {
            object = *parsed;
            return std::nullopt;
        }
        return std::string("valid JSON, but not an object");
    } catch (const JSONParseError& error) {
        return "not valid JSON: " + std::string(error.what());
    }
}

// The file's object; nothing when it is missing, unreadable or not an object.
// `forUpdate`: a file that exists but cannot be read or is not an object
// throws instead, so that a write never replaces values it could not see.
std::optional<JSONObject> readDomainFile(const std::filesystem::path& file, bool forUpdate = false) {
    std::string text;
    try {
        text = readFile(file);
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) return std::nullopt;
        if (forUpdate) throw;
        damageReports().report(file, file.string() + " can't be read (" + error.code().message() + ")");
        return std::nullopt;
    }
    JSONObject object;
    if (auto problem = damage(text, object)) {
        if (forUpdate) throw PreferenceFileError(file, *problem);
        damageReports().report(file, file.string() + " can't be read (" + *problem + ")");
        return std::nullopt;
    }
    damageReports().clear(file);
    return object;
}

}  // namespace

PreferenceFileError::PreferenceFileError(std::filesystem::path file, const std::string& problem)
    : std::runtime_error(file.string() + " can't be read (" + problem +
                         "). It was left as it is: mend or remove it, then try again."),
      file_(std::move(file)) {}

PreferenceDomain::PreferenceDomain(std::string name) : name_(std::move(name)) {
    if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos ||
        name_.find('\0') != std::string::npos) {
        throw std::invalid_argument("not a preferences domain name: " + name_);
    }
}

std::filesystem::path PreferenceDomain::userFolder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / "vyre";
    return homeDirectory() / ".config" / "vyre";
}

std::vector<std::filesystem::path> PreferenceDomain::systemFolders() {
    std::string_view list = "/etc/xdg";
    if (const char* xdg = std::getenv("XDG_CONFIG_DIRS"); xdg && *xdg) list = xdg;
    std::vector<std::filesystem::path> folders;
    while (!list.empty()) {
        auto colon = list.find(':');
        auto entry = list.substr(0, colon);
        // Relative entries are not valid in the list and are skipped.
        if (!entry.empty() && entry.front() == '/') folders.push_back(std::filesystem::path(entry) / "vyre");
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return folders;
}

std::filesystem::path PreferenceDomain::userFile() const { return userFolder() / (name_ + ".json"); }

std::optional<JSONValue> PreferenceDomain::forcedValue(std::string_view key) const {
    for (const auto& folder : systemFolders()) {
        if (auto values = readDomainFile(folder / (name_ + ".json"))) {
            if (const JSONValue* value = values->find(key)) return *value;
        }
    }
    return std::nullopt;
}

std::optional<JSONValue> PreferenceDomain::value(std::string_view key) const {
    if (auto forced = forcedValue(key)) return forced;
    if (auto values = readDomainFile(userFile())) {
        if (const JSONValue* value = values->find(key)) return *value;
    }
    return std::nullopt;
}

std::optional<std::string> PreferenceDomain::damage() const {
    const auto file = userFile();
    try {
        readDomainFile(file, true);
    } catch (const PreferenceFileError& error) {
        return error.what();
    } catch (const std::system_error& error) {
        return PreferenceFileError(file, error.code().message()).what();
    }
    return std::nullopt;
}

bool PreferenceDomain::isForced(std::string_view key) const { return forcedValue(key).has_value(); }

void PreferenceDomain::setValue(std::string_view key, std::optional<JSONValue> value) const {
    auto folder = userFolder();
    createPrivateDirectories(folder);
    // The lock lives beside the file: the file itself is replaced by rename,
    // so a lock on it would not exclude the next writer.
    auto lockPath = folder / (name_ + ".json.lock");
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) throw std::system_error(errno, std::generic_category(), "cannot open " + lockPath.string());
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot lock " + lockPath.string());
    }
    auto values = readDomainFile(userFile(), true).value_or(JSONObject{});
    if (value) {
        values.set(std::string(key), std::move(*value));
    } else {
        values.erase(key);
    }
    // Throws JSONEncodeError for a value JSON cannot hold, before the file is touched.
    auto text = encodeJSON(JSONValue(std::move(values)), JSONWriteOptions{.prettyPrinted = true});
    writeFileAtomically(userFile(), text + "\n");
}

}  // namespace vyre
