#include "ProxyEngine/Certificates/CertPathMatcher.hpp"

#include <algorithm>
#include <string>

#include "Platform/Foundation/URL.hpp"

namespace vyre {

namespace {

std::optional<std::string_view> member(std::string_view path) {
    auto found = std::find(CertPathMatcher::paths.begin(), CertPathMatcher::paths.end(), path);
    if (found == CertPathMatcher::paths.end()) return std::nullopt;
    return *found;
}

}  // namespace

std::optional<std::string_view> CertPathMatcher::match(std::string_view target, int port) {
    // Origin form: the first non-empty piece between "?" characters.
    std::string_view candidate = target;
    for (std::size_t start = 0; start <= target.size();) {
        std::size_t end = std::min(target.find('?', start), target.size());
        if (end > start) {
            candidate = target.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    if (auto path = member(candidate)) return path;

    // Absolute form: the decoded path, on the port the client connected to.
    auto url = URL::parse(target);
    if (!url) return std::nullopt;
    std::string path = url->path();
    if (path.empty()) return std::nullopt;
    if (!url->port() || *url->port() != port) return std::nullopt;
    return member(path);
}

}  // namespace vyre
