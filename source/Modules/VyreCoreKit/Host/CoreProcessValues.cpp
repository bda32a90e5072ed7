#include "VyreCoreKit/Host/CoreProcessValues.hpp"

#include <cmath>
#include <cstdlib>

namespace vyre::CoreProcessValues {

namespace {

std::optional<std::string> text(const JSONObject* info, const char* key) {
    const JSONValue* value = info ? info->find(key) : nullptr;
    const std::string* string = value ? value->stringValue() : nullptr;
    if (!string) return std::nullopt;
    return *string;
}

}  // namespace

std::string versionString(const JSONObject* info) {
    std::string version = text(info, "CFBundleShortVersionString").value_or("dev");
    if (auto build = text(info, "CFBundleVersion")) version += " (" + *build + ")";
    return version;
}

std::chrono::nanoseconds idleTimeout(const char* variable) {
    if (variable && *variable) {
        char* end = nullptr;
        const double seconds = std::strtod(variable, &end);
        if (*end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds <= 86400.0 * 365) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
        }
    }
    return defaultIdleTimeout;
}

}  // namespace vyre::CoreProcessValues
