#include "Platform/Bundle/MainBundle.hpp"

#include <system_error>

#include "Platform/Foundation/Files.hpp"

namespace vyre::MainBundle {

std::optional<std::filesystem::path> executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

const std::optional<JSONObject>& infoDictionary() {
    static const std::optional<JSONObject> dictionary = []() -> std::optional<JSONObject> {
        auto executable = executablePath();
        if (!executable) return std::nullopt;
        return readInfoDictionary(executable->parent_path() / infoFileName);
    }();
    return dictionary;
}

std::optional<JSONObject> readInfoDictionary(const std::filesystem::path& file) {
    try {
        auto value = JSONValue::parse(readFile(file));
        if (const JSONObject* object = value.objectValue()) return *object;
    } catch (const std::exception&) {
        // Missing, unreadable or not JSON: no dictionary.
    }
    return std::nullopt;
}

}  // namespace vyre::MainBundle
