#include "ProxyEngine/Filter/NPlusOneDetector.hpp"

#include <algorithm>
#include <array>

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Filter/DuplicateCallDetector.hpp"
#include "ProxyEngine/Filter/Internal/ArrivalQueue.hpp"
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
    // The extension of the decoded path's last component; only a component
    // with escapes needs decoding.
    std::string_view encoded = t.url().percentEncodedPath();
    while (encoded.size() > 1 && encoded.back() == '/') encoded.remove_suffix(1);
    const std::string_view last = encoded.substr(encoded.rfind('/') == std::string_view::npos ? 0 : encoded.rfind('/') + 1);
    std::string decoded;
    std::string_view component = last;
    if (last.find('%') != std::string_view::npos) {
        decoded = t.url().path();
        component = decoded;
    }
    if (const auto extension = pathExtension(component); !extension.empty() && extension.size() <= 5) {
        if (staticAssetExtensions().contains(lowercased(extension))) return true;
    }
    const auto accept = HTTPBodyText::headerValue("accept", t.requestHeaders());
    if (!accept) return false;
    // The prefixes are ASCII: comparing the value's start without regard to
    // ASCII case is lower-casing the value first.
    return std::any_of(kStaticAcceptPrefixes.begin(), kStaticAcceptPrefixes.end(), [&](std::string_view prefix) {
        return accept->size() >= prefix.size() && equalsIgnoringCase(accept->substr(0, prefix.size()), prefix);
    });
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

    // The names of the query items, read as the URL's query items are:
    // split at "&", the name before the first "=", percent-decoded when it
    // decodes. An empty query has none.
    std::vector<std::string> names;
    const auto query = url.percentEncodedQuery();
    for (std::size_t begin = 0; query && !query->empty() && begin <= query->size();) {
        std::size_t end = query->find('&', begin);
        if (end == std::string_view::npos) end = query->size();
        const std::string_view item = query->substr(begin, end - begin);
        const std::string_view raw = item.substr(0, item.find('='));
        auto decoded = percentDecode(raw);
        std::string name = decoded ? std::move(*decoded) : std::string(raw);
        if (!DuplicateCallDetector::cacheBusterKeys().contains(lowercased(name))) names.push_back(std::move(name));
        begin = end + 1;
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
    std::string method = uppercased(t.method());
    if (method == "CONNECT" || method == "OPTIONS") return std::nullopt;
    if (isStaticAsset(t)) return std::nullopt;

    Kind kind{std::move(method), lowercased(t.host()), pattern(t.url()), t.clientAddress(),
              t.clientApp() ? std::optional<std::string>(t.clientApp()->id()) : std::nullopt};
    const Date now = t.startTime();

    std::optional<Mark> mark;
    auto found = runs_.find(kind);
    if (found != runs_.end() && now.secondsSince(found->second.last) <= window) {
        Run& run = found->second;
        run.ids.push_back(t.id());
        run.last = std::max(run.last, now);
        if (run.isMarked) {
            mark = Mark{run.ids.front(), {t.id()}};
        } else {
            run.urls.insert(DuplicateCallDetector::normalizedURL(t.url(), now));
            if (run.urls.size() >= threshold) {
                run.isMarked = true;
                run.urls.clear();  // a marked run stays marked: its URLs are no longer counted
                mark = Mark{run.ids.front(), run.ids};
            }
        }
    } else {
        Run run{{t.id()}, {DuplicateCallDetector::normalizedURL(t.url(), now)}, now, false,
                found != runs_.end() ? found->second.queued : 0};
        if (found != runs_.end()) {
            found->second = std::move(run);
        } else {
            found = runs_.emplace(std::move(kind), std::move(run)).first;
        }
    }
    detectors::recordArrival<Runs>(observations_, found, now);

    if (++sincePrune_ >= pruneCadence) {
        sincePrune_ = 0;
        prune(now);
    }
    return mark;
}

// Keeps the runs active within the window.
void NPlusOneDetector::prune(Date now) {
    detectors::dropStale(runs_, observations_, now, window, [&](const Run& run) -> std::optional<Date> {
        if (now.secondsSince(run.last) <= window) return run.last;
        return std::nullopt;
    });
}

void NPlusOneDetector::forgetTransactions(const std::unordered_set<UUID>& ids) {
    const auto forgotten = [&](const Run& run) {
        return std::all_of(run.ids.begin(), run.ids.end(), [&](const UUID& id) { return ids.contains(id); });
    };
    bool any = false;
    for (const auto& [kind, run] : runs_) any |= forgotten(run);
    if (!any) return;
    // Observations must not name a run that is gone.
    std::erase_if(observations_, [&](const auto& observation) {
        const auto run = runs_.find(*observation.first);
        return forgotten(run->second);
    });
    std::erase_if(runs_, [&](const auto& item) { return forgotten(item.second); });
}

}  // namespace vyre
