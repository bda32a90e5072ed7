#include "ProxyEngine/Filter/NPlusOneDetector.hpp"

#include <algorithm>
#include <array>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Filter/DuplicateCallDetector.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "ProxyEngine/Traffic/TextScanning.hpp"

namespace vyre {

namespace {

const std::unordered_set<std::string_view>& staticAssetExtensions() {
    static const std::unordered_set<std::string_view> extensions = {
        "avif", "bmp", "css", "gif", "heic", "ico", "jpeg", "jpg", "js", "m4a", "mjs", "mov",
        "mp3", "mp4", "otf", "png", "svg", "ttf", "wasm", "wav", "webm", "webp", "woff", "woff2",
    };
    return extensions;
}

constexpr std::array<std::string_view, 5> kStaticAcceptPrefixes = {"image/", "font/", "video/", "audio/", "text/css"};

std::string_view pathExtension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return last.substr(dot + 1);
}

}  // namespace

bool NPlusOneDetector::isStaticAsset(const HttpTransaction& t) {
    const std::string path = t.url().path();
    if (const auto extension = pathExtension(path); !extension.empty()) {
        if (staticAssetExtensions().contains(textscan::lowercased(extension))) return true;
    }
    for (const auto& header : t.requestHeaders()) {
        if (!textscan::equalsIgnoringASCIICase(header.name, "accept")) continue;
        const std::string accept = textscan::lowercased(header.value);
        for (std::string_view prefix : kStaticAcceptPrefixes) {
            if (accept.starts_with(prefix)) return true;
        }
        return false;
    }
    return false;
}

bool NPlusOneDetector::isIdentifierSegment(std::string_view segment) {
    if (segment.empty()) return false;
    bool allNumeric = true;
    bool anyNumeric = false;
    bool tokenCharacters = true;
    std::size_t index = 0;
    while (index < segment.size()) {
        const char32_t c = textscan::next(segment, index);
        const bool numeric = c < 0x80 ? (c >= '0' && c <= '9') : isNumeric(c);
        allNumeric &= numeric;
        anyNumeric |= numeric;
        if (!numeric && c != '-' && c != '_' && !(c < 0x80 ? textscan::isLetterOrDigit(c) : isAlphabetic(c))) tokenCharacters = false;
    }
    if (allNumeric) return true;
    if (segment.size() == 36 && UUID::parse(segment)) return true;
    if (!tokenCharacters || !anyNumeric) return false;
    const std::size_t length = isASCII(segment) ? segment.size() : graphemeCount(segment);
    return length >= 16;
}

std::string NPlusOneDetector::pattern(const URL& url) {
    std::string result;
    const std::string_view path = url.percentEncodedPath();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        result.append(isIdentifierSegment(segment) ? std::string_view("{id}") : segment);
        if (end == std::string_view::npos) break;
        result.push_back('/');
        start = end + 1;
    }

    std::vector<std::string> names;
    for (auto& item : url.queryItems()) {
        if (DuplicateCallDetector::cacheBusterKeys().contains(textscan::lowercased(item.name))) continue;
        names.push_back(std::move(item.name));
    }
    std::sort(names.begin(), names.end());  // UTF-8 byte order is code point order
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (!names.empty()) {
        result.push_back('?');
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) result.push_back('&');
            result.append(names[i]);
        }
    }
    return result;
}

std::size_t NPlusOneDetector::KindHash::operator()(const Kind& k) const noexcept {
    std::hash<std::string_view> h;
    std::size_t value = h(k.pattern);
    value = value * 31 + h(k.host);
    value = value * 31 + h(k.method);
    value = value * 31 + (k.clientAddress ? h(*k.clientAddress) : 7);
    return value * 31 + (k.clientApp ? h(*k.clientApp) : 11);
}

std::optional<NPlusOneDetector::Mark> NPlusOneDetector::observe(const HttpTransaction& t) {
    if (t.isSentByVyre()) return std::nullopt;
    std::string method = textscan::uppercased(t.method());
    if (method == "CONNECT" || method == "OPTIONS") return std::nullopt;
    if (isStaticAsset(t)) return std::nullopt;

    Kind kind{std::move(method), textscan::lowercased(t.host()), pattern(t.url()), t.clientAddress(),
              t.clientApp() ? std::optional<std::string>(t.clientApp()->id()) : std::nullopt};
    const Date now = t.startTime();
    std::string urlKey = DuplicateCallDetector::normalizedURL(t.url(), now);

    std::optional<Mark> mark;
    auto found = runs_.find(kind);
    if (found != runs_.end() && now.secondsSince(found->second.last) <= window) {
        Run& run = found->second;
        run.ids.push_back(t.id());
        run.urls.insert(std::move(urlKey));
        run.last = std::max(run.last, now);
        if (run.isMarked) {
            mark = Mark{run.ids.front(), {t.id()}};
        } else if (run.urls.size() >= threshold) {
            run.isMarked = true;
            mark = Mark{run.ids.front(), run.ids};
        }
    } else {
        Run run{{t.id()}, {std::move(urlKey)}, now, false};
        if (found != runs_.end()) {
            found->second = std::move(run);
        } else {
            runs_.emplace(std::move(kind), std::move(run));
        }
    }

    if (++sincePrune_ >= pruneCadence) {
        sincePrune_ = 0;
        std::erase_if(runs_, [&](const auto& item) { return now.secondsSince(item.second.last) > window; });
    }
    return mark;
}

void NPlusOneDetector::forgetTransactions(const std::unordered_set<UUID>& ids) {
    std::erase_if(runs_, [&](const auto& item) {
        return std::all_of(item.second.ids.begin(), item.second.ids.end(), [&](const UUID& id) { return ids.contains(id); });
    });
}

}  // namespace vyre
