#include "ProxyEngine/Filter/NPlusOneDetector.hpp"

#include <algorithm>
#include <array>

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Filter/DuplicateCallDetector.hpp"
#include "ProxyEngine/Filter/Internal/ArrivalQueue.hpp"
#include "ProxyEngine/Filter/Internal/CaseMapping.hpp"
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

std::string_view extensionOfPath(std::string_view path) {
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
    if (const auto extension = extensionOfPath(component); !extension.empty() && extension.size() <= 5) {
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
    // Short ASCII segments, most of them, can only be identifiers by digits.
    if (segment.size() < 16 && isASCII(segment)) {
        return std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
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
    std::vector<std::string> names;
    writePattern(url, result, names);
    return result;
}

void NPlusOneDetector::writePattern(const URL& url, std::string& out, std::vector<std::string>& names) {
    out.clear();
    const std::string_view path = url.percentEncodedPath();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out.append(isIdentifierSegment(segment) ? std::string_view("{id}") : segment);
        if (end == std::string_view::npos) break;
        out.push_back('/');
        start = end + 1;
    }

    // The names of the query items, read as the URL's query items are:
    // split at "&", the name before the first "=", percent-decoded when it
    // decodes. An empty query has none. The strings in `names` keep their
    // room for the next request.
    std::size_t count = 0;
    const auto query = url.percentEncodedQuery();
    for (std::size_t begin = 0; query && !query->empty() && begin <= query->size();) {
        std::size_t end = query->find('&', begin);
        if (end == std::string_view::npos) end = query->size();
        const std::string_view item = query->substr(begin, end - begin);
        const std::string_view raw = item.substr(0, item.find('='));
        if (count == names.size()) names.emplace_back();
        std::string& name = names[count];
        if (raw.find('%') == std::string_view::npos) {
            name.assign(raw);
        } else {
            auto decoded = percentDecode(raw);
            name.assign(decoded ? std::string_view(*decoded) : raw);
        }
        if (!DuplicateCallDetector::isCacheBusterKey(name)) ++count;
        begin = end + 1;
    }
    std::sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));  // UTF-8 byte order is code point order
    const auto last = std::unique(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
    for (auto name = names.begin(); name != last; ++name) {
        out.push_back(name == names.begin() ? '?' : '&');
        out.append(*name);
    }
}

NPlusOneDetector::Probe NPlusOneDetector::Kind::probe() const {
    return Probe{hash,
                 method,
                 host,
                 pattern,
                 clientAddress ? std::optional<std::string_view>(*clientAddress) : std::nullopt,
                 clientApp ? std::optional<std::string_view>(*clientApp) : std::nullopt};
}

std::optional<NPlusOneDetector::Mark> NPlusOneDetector::observe(const HttpTransaction& t) {
    if (t.isSentByVyre()) return std::nullopt;
    detectors::mapCaseInto(t.method(), method_, true);
    if (method_ == "CONNECT" || method_ == "OPTIONS") return std::nullopt;
    if (isStaticAsset(t)) return std::nullopt;

    detectors::mapCaseInto(t.host(), host_, false);
    writePattern(t.url(), pattern_, queryNames_);
    const auto& app = t.clientApp();
    Probe probe{0,
                method_,
                host_,
                pattern_,
                t.clientAddress() ? std::optional<std::string_view>(*t.clientAddress()) : std::nullopt,
                app ? std::optional<std::string_view>(app->id()) : std::nullopt};
    std::hash<std::string_view> h;
    std::size_t hash = h(probe.pattern);
    hash = hash * 31 + h(probe.host);
    hash = hash * 31 + h(probe.method);
    hash = hash * 31 + (probe.clientAddress ? h(*probe.clientAddress) : 7);
    probe.hash = hash * 31 + (probe.clientApp ? h(*probe.clientApp) : 11);
    const Date now = t.startTime();

    std::optional<Mark> mark;
    auto found = runs_.find(probe);
    if (found != runs_.end() && now.secondsSince(found->second.last) <= window) {
        Run& run = found->second;
        run.ids.push_back(t.id());
        run.last = std::max(run.last, now);
        if (run.isMarked) {
            mark = Mark{run.ids.front(), {}};
        } else {
            const std::string_view url = normalizedURL(t.url(), now);
            if (std::find(run.urls.begin(), run.urls.end(), url) == run.urls.end()) run.urls.emplace_back(url);
            if (run.urls.size() >= threshold) {
                run.isMarked = true;
                run.urls = {};  // a marked run stays marked: its URLs are no longer counted
                mark = Mark{run.ids.front(), run.ids};
            }
        }
    } else {
        Run run{{t.id()}, {std::string(normalizedURL(t.url(), now))}, now, false,
                found != runs_.end() ? found->second.queued : 0};
        if (found != runs_.end()) {
            found->second = std::move(run);
        } else {
            Kind kind{probe.hash,
                      method_,
                      host_,
                      pattern_,
                      t.clientAddress(),
                      app ? std::optional<std::string>(app->id()) : std::nullopt};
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

std::string_view NPlusOneDetector::normalizedURL(const URL& url, Date at) {
    return DuplicateCallDetector::normalizeURL(url, at, url_) ? std::string_view(url_) : std::string_view(url.absoluteString());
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
