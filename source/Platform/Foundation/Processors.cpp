#include "Platform/Foundation/Processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vyre {

namespace {

std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

std::optional<long long> number(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Processors a quota over a period allows, rounded up.
std::optional<std::size_t> processors(std::optional<long long> quota, std::optional<long long> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return std::max<std::size_t>(1, std::size_t((*quota + *period - 1) / *period));
}

// "max 100000" or "150000 100000".
std::optional<std::size_t> quotaOfCPUMax(const std::filesystem::path& folder) {
    const auto text = readText(folder / "cpu.max");
    if (!text) return std::nullopt;
    const auto fields = split(trimmed(*text), ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    return processors(number(fields[0]), number(fields[1]));
}

// cpu.cfs_quota_us is -1 without a quota.
std::optional<std::size_t> quotaOfCFS(const std::filesystem::path& folder) {
    const auto quota = readText(folder / "cpu.cfs_quota_us");
    const auto period = readText(folder / "cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    return processors(number(trimmed(*quota)), number(trimmed(*period)));
}

// Mount-info fields are escaped as octal (a space is "\040").
std::string unescaped(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                text += char((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

struct Hierarchy {
    bool unified = false;  // cgroup v2
    std::filesystem::path mountPoint;
    std::string root;  // the cgroup the mount shows at its mount point
};

std::vector<Hierarchy> cpuHierarchies(std::string_view mountInfo) {
    std::vector<Hierarchy> hierarchies;
    for (auto line : split(mountInfo, '\n')) {
        const auto fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const auto type = dash[1];
        const auto options = split(dash[3], ',');
        Hierarchy hierarchy{type == "cgroup2", unescaped(fields[4]), unescaped(fields[3])};
        if (type == "cgroup2" || (type == "cgroup" && std::find(options.begin(), options.end(), "cpu") != options.end())) {
            hierarchies.push_back(std::move(hierarchy));
        }
    }
    return hierarchies;
}

// The path of the process's cgroup in a hierarchy: "0::/path" for v2, or the
// line whose controllers include "cpu" for version 1.
std::optional<std::string> cgroupPath(std::string_view cgroups, bool unified) {
    for (auto line : split(cgroups, '\n')) {
        const auto fields = split(line, ':');
        if (fields.size() < 3) continue;
        const auto path = line.substr(fields[0].size() + fields[1].size() + 2);
        if (unified) {
            if (fields[0] == "0" && fields[1].empty()) return std::string(path);
            continue;
        }
        const auto controllers = split(fields[1], ',');
        if (std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end()) return std::string(path);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> cgroupProcessorQuota(std::string_view mountInfo, std::string_view cgroups) {
    std::optional<std::size_t> smallest;
    for (const auto& hierarchy : cpuHierarchies(mountInfo)) {
        auto path = cgroupPath(cgroups, hierarchy.unified);
        if (!path) continue;
        // Inside a container the mount's root is the container's own cgroup.
        std::string relative = *path;
        if (hierarchy.root != "/") {
            if (relative.starts_with(hierarchy.root)) {
                relative.erase(0, hierarchy.root.size());
            } else {
                relative.clear();
            }
        }
        std::filesystem::path folder = hierarchy.mountPoint;
        for (auto part : split(relative, '/')) {
            if (!part.empty() && part != "." && part != "..") folder /= std::string(part);
        }
        // The cgroup itself and each one above it, up to the mount point.
        while (true) {
            const auto quota = hierarchy.unified ? quotaOfCPUMax(folder) : quotaOfCFS(folder);
            if (quota && (!smallest || *quota < *smallest)) smallest = quota;
            if (folder == hierarchy.mountPoint || !folder.has_relative_path()) break;
            folder = folder.parent_path();
        }
    }
    return smallest;
}

std::size_t activeProcessorCount() {
    std::size_t count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = std::size_t(std::max(0, CPU_COUNT(&set)));
    if (count == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? std::size_t(online) : 1;
    }
    const auto mountInfo = readText("/proc/self/mountinfo");
    const auto cgroups = readText("/proc/self/cgroup");
    if (mountInfo && cgroups) {
        if (const auto quota = cgroupProcessorQuota(*mountInfo, *cgroups)) count = std::min(count, *quota);
    }
    return count;
}

}  // namespace vyre
