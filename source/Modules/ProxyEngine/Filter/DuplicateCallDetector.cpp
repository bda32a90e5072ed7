#include "ProxyEngine/Filter/DuplicateCallDetector.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ProxyEngine/Filter/Internal/ArrivalQueue.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Traffic/TextScanning.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 15> kIdentifierAndTimeWords = {
    "id", "ids", "since", "after", "before", "until", "from", "to", "start", "end", "cursor", "at", "date", "day", "hour",
};

bool allDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Seconds since 1970 when the value reads as a timestamp: ten digits of
// seconds (a fraction allowed) or thirteen digits of milliseconds.
std::optional<double> timestamp(std::string_view value) {
    const auto dot = value.find('.');
    const std::string_view integer = value.substr(0, dot);
    if (integer.empty() || !allDigits(integer)) return std::nullopt;
    const bool hasFraction = dot != std::string_view::npos;
    if (hasFraction) {
        const std::string_view fraction = value.substr(dot + 1);
        if (fraction.empty() || !allDigits(fraction)) return std::nullopt;
    }
    if (integer.size() != 10 && (integer.size() != 13 || hasFraction)) return std::nullopt;
    const double number = std::strtod(std::string(value).c_str(), nullptr);
    return integer.size() == 10 ? number : number / 1000;
}

bool isIdentifierOrTimeKey(std::string_view key) {
    if (key.ends_with("ID") || key.ends_with("IDs")) return true;
    const std::string lower = lowercased(key);
    for (std::string_view word : kIdentifierAndTimeWords) {
        if (lower == word) return true;
        if (lower.size() > word.size() && lower.ends_with(word)) {
            const char before = lower[lower.size() - word.size() - 1];
            if (before == '_' || before == '-') return true;
        }
        std::string capitalised(word);
        capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
        if (key.ends_with(capitalised)) return true;
    }
    return false;
}

bool isCacheBuster(std::string_view item, Date reference) {
    const auto equals = item.find('=');
    const std::string_view rawKey = item.substr(0, equals);
    const auto decoded = percentDecode(rawKey);
    const std::string key = decoded ? *decoded : std::string(rawKey);
    if (DuplicateCallDetector::cacheBusterKeys().contains(lowercased(key))) return true;
    if (equals == std::string_view::npos) return false;
    const std::string_view value = item.substr(equals + 1);
    if (value.empty()) return false;
    if (const auto seconds = timestamp(value)) {
        if (isIdentifierOrTimeKey(key)) return false;
        return std::fabs(*seconds - reference.unixTime()) <= DuplicateCallDetector::cacheBusterTolerance;
    }
    // A random fraction such as 0.8412903311.
    return value.starts_with("0.") && value.size() > 11 && allDigits(value.substr(2));
}

bool sameBody(const std::optional<SharedBytes>& a, const std::optional<SharedBytes>& b) {
    return (a ? a->view() : std::string_view()) == (b ? b->view() : std::string_view());
}

}  // namespace

const std::unordered_set<std::string_view>& DuplicateCallDetector::cacheBusterKeys() {
    static const std::unordered_set<std::string_view> keys = {
        "_", "_dc", "_t", "_ts", "bust", "cachebust", "cachebuster", "cb", "nocache", "nonce", "rand", "random", "rnd",
    };
    return keys;
}

std::string DuplicateCallDetector::normalizedURL(const URL& url, Date at) {
    std::string result;
    if (!normalizeURL(url, at, result)) return url.absoluteString();
    return result;
}

bool DuplicateCallDetector::normalizeURL(const URL& url, Date at, std::string& out) {
    const std::string& text = url.absoluteString();
    const auto query = url.percentEncodedQuery();
    if (!query || query->empty()) return false;
    const auto mark = text.find('?');
    if (mark == std::string::npos) return false;

    // Most queries hold no cache buster: look before building anything.
    bool any = false;
    for (std::size_t start = 0; !any;) {
        const std::size_t end = query->find('&', start);
        any = isCacheBuster(query->substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), at);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!any) return false;

    out.assign(text, 0, mark);
    bool first = true;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = query->find('&', start);
        const std::string_view item = query->substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!isCacheBuster(item, at)) {
            out.push_back(first ? '?' : '&');
            out.append(item);
            first = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

DuplicateCallDetector::Probe DuplicateCallDetector::Signature::probe() const {
    const auto& app = *clientApp;
    return Probe{hash,
                 method,
                 normalizedURL ? std::string_view(*normalizedURL) : std::string_view(url->absoluteString()),
                 clientAddress ? std::optional<std::string_view>(*clientAddress) : std::nullopt,
                 app ? std::optional<std::string_view>(app->id()) : std::nullopt,
                 bodySize};
}

std::optional<UUID> DuplicateCallDetector::check(const HttpTransaction& t, const Lookup& lookup) {
    if (t.isSentByVyre()) return std::nullopt;
    std::string method = uppercased(t.method());
    if (method == "CONNECT") return std::nullopt;

    const Date now = t.startTime();
    const bool normalized = normalizeURL(t.url(), now, scratch_);
    const auto& app = t.clientApp();
    Probe probe{0,
                method,
                normalized ? std::string_view(scratch_) : std::string_view(t.url().absoluteString()),
                t.clientAddress() ? std::optional<std::string_view>(*t.clientAddress()) : std::nullopt,
                app ? std::optional<std::string_view>(app->id()) : std::nullopt,
                static_cast<std::int64_t>(t.requestBody() ? t.requestBody()->size() : 0)};
    std::hash<std::string_view> h;
    std::size_t hash = h(probe.url);
    hash = hash * 31 + h(probe.method);
    hash = hash * 31 + (probe.clientAddress ? h(*probe.clientAddress) : 7);
    hash = hash * 31 + (probe.clientApp ? h(*probe.clientApp) : 11);
    probe.hash = hash * 31 + static_cast<std::size_t>(probe.bodySize);

    auto slot = recent_.find(probe);
    if (slot == recent_.end()) {
        Signature signature{probe.hash,
                            std::move(method),
                            t.sharedURL(),
                            normalized ? std::optional<std::string>(scratch_) : std::nullopt,
                            t.clientAddress(),
                            t.sharedClientApp(),
                            probe.bodySize};
        slot = recent_.emplace(std::move(signature), Slot{}).first;
    }
    auto& entries = slot->second.entries;
    std::erase_if(entries, [&](const Entry& e) { return now.secondsSince(e.start) > freshnessWindow; });

    std::optional<UUID> answer;
    for (auto e = entries.rbegin(); e != entries.rend() && !answer; ++e) {
        if (!sameBody(e->body, t.requestBody())) continue;
        const HttpTransaction* earlier = lookup ? lookup(e->id) : nullptr;
        if (!earlier) continue;
        if (earlier->isWebSocket() || earlier->connectionState() == ConnectionState::failed) continue;
        if (const auto status = earlier->statusCode(); status && (*status == 408 || *status == 429 || *status >= 500)) continue;
        if (earlier->isBreakpointed()) continue;
        bool heldByBreakpoint = false;
        for (const auto& rule : earlier->appliedRules()) heldByBreakpoint |= rule.kind == AppliedRule::Kind::breakpoint;
        if (heldByBreakpoint) continue;
        if (!earlier->completionTime() || now.secondsSince(e->start) <= repeatWindow) {
            answer = earlier->duplicateOf() ? *earlier->duplicateOf() : earlier->id();
        }
    }
    entries.push_back(Entry{t.id(), now, t.requestBody()});
    detectors::recordArrival<Recent>(arrivals_, slot, now);

    if (++sincePrune_ >= pruneCadence) {
        sincePrune_ = 0;
        prune(now);
    }
    return answer;
}

// Keeps the signatures with an entry inside the freshness window.
void DuplicateCallDetector::prune(Date now) {
    detectors::dropStale(recent_, arrivals_, now, freshnessWindow, [&](const Slot& slot) -> std::optional<Date> {
        for (const auto& entry : slot.entries) {
            if (now.secondsSince(entry.start) <= freshnessWindow) return entry.start;
        }
        return std::nullopt;
    });
}

}  // namespace vyre
