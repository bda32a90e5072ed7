#include "VyreTelemetry/CrashReports/TelemetryRedaction.hpp"

#include <utility>
#include <vector>

#include "Platform/Foundation/Regex.hpp"

namespace vyre::TelemetryRedaction {

namespace {

struct Replacement {
    Regex pattern;
    std::string_view text;
};

const std::vector<Replacement>& patterns() {
    static const std::vector<Replacement> list = [] {
        const auto compile = [](std::string_view pattern) { return Regex::compile(pattern, RegexOption::caseInsensitive); };
        return std::vector<Replacement>{
            {compile(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>]+)"), "<url>"},
            {compile(R"(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)"), "<token>"},
            {compile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})"), "<email>"},
            {compile(R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?\b)"), "<ip>"},
            {compile(R"(\b(?:[A-Za-z0-9](?:[A-Za-z0-9\-]{0,61}[A-Za-z0-9])?\.)+)"
                     R"((?:com|net|org|io|dev|app|co|ai|kr|jp|cn|de|uk|us|eu|me|sh|so|gg|tv|xyz|info|biz|cloud|local)"
                     R"(|localhost|internal|corp|lan|home|test|example)(?::\d{1,5})?\b)"),
             "<host>"},
        };
    }();
    return list;
}

const Regex& hostCandidatePattern() {
    static const Regex pattern =
        Regex::compile(R"(\b(?:[a-z0-9](?:[a-z0-9\-]{0,61}[a-z0-9])?\.)+([a-z]{2,24})(?::\d{1,5})?\b)");
    return pattern;
}

const std::vector<Replacement>& homeFolders() {
    static const std::vector<Replacement> list{
        {Regex::compile("^/Users/[^/]+"), "/Users/<user>"},
        {Regex::compile("^/home/[^/]+"), "/home/<user>"},
        {Regex::compile("^/root(?=/|$)"), "/<user>"},
    };
    return list;
}

}  // namespace

const std::set<std::string, std::less<>>& fileExtensions() {
    static const std::set<std::string, std::less<>> set{
        "swift", "mm", "cc", "cpp", "json", "plist", "strings", "xcstrings", "txt", "log", "md", "dylib",
        "framework", "bundle", "xib", "nib", "storyboard", "sqlite", "db", "png", "jpg", "pdf", "zip"};
    return set;
}

std::string redact(std::string_view text) {
    std::string current(text);
    for (const auto& [pattern, replacement] : patterns()) current = pattern.replaceAll(current, replacement).text;
    return redactHostCandidates(current);
}

std::optional<std::string> redact(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return redact(std::string_view(*text));
}

std::string redactHostCandidates(std::string_view text) {
    const auto matches = hostCandidatePattern().allMatches(text).matches;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const auto& match : matches) {
        const RegexRange range = match.range();
        if (range.begin < copied || range.end > text.size()) continue;
        if (fileExtensions().contains(match.text(text, 1))) continue;
        out.append(text.substr(copied, range.begin - copied));
        out += "<host>";
        copied = range.end;
    }
    out.append(text.substr(copied));
    return out;
}

std::optional<std::string> redactHomeDirectory(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    for (const auto& [pattern, replacement] : homeFolders()) {
        auto replaced = pattern.replaceAll(*path, replacement);
        if (replaced.count > 0) return std::move(replaced.text);
    }
    return path;
}

}  // namespace vyre::TelemetryRedaction
