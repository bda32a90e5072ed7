#include "ProxyEngine/Filter/DuplicateCallDetector.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ProxyEngine/Filter/Internal/CaseMapping.hpp"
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
    std::optional<std::string> decoded;
    if (rawKey.find('%') != std::string_view::npos) decoded = percentDecode(rawKey);
    const std::string_view key = decoded ? std::string_view(*decoded) : rawKey;
    if (DuplicateCallDetector::isCacheBusterKey(key)) return true;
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

std::string_view bodyOf(const HttpTransaction& t) { return t.requestBody() ? t.requestBody()->view() : std::string_view(); }

constexpr std::array<std::string_view, 13> kCacheBusterKeys = {
    "_", "_dc", "_t", "_ts", "bust", "cachebust", "cachebuster", "cb", "nocache", "nonce", "rand", "random", "rnd",
};
constexpr std::size_t kLongestCacheBusterKey = 11;

}  // namespace

const std::unordered_set<std::string_view>& DuplicateCallDetector::cacheBusterKeys() {
    static const std::unordered_set<std::string_view> keys(kCacheBusterKeys.begin(), kCacheBusterKeys.end());
    return keys;
}

bool DuplicateCallDetector::isCacheBusterKey(std::string_view key) {
    // ASCII keys, nearly all, keep their length when lower-cased: most are
    // judged by it alone, the rest without building a string.
    if (!isASCII(key)) return cacheBusterKeys().contains(lowercased(key));
    if (key.size() > kLongestCacheBusterKey) return false;
    std::array<char, kLongestCacheBusterKey> lower;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view lowered(lower.data(), key.size());
    return std::find(kCacheBusterKeys.begin(), kCacheBusterKeys.end(), lowered) != kCacheBusterKeys.end();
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

void DuplicateCallDetector::Calls::push_back(Entry entry) {
    if (!first_) {
        first_ = std::move(entry);
    } else {
        rest_.push_back(std::move(entry));
    }
}

// A burst of one call (a polling loop) holds thousands of calls: each check
// must cost what went stale, not a walk of them all.
template <class Stale>
void DuplicateCallDetector::Calls::dropStale(Stale stale) {
    while (first_ && stale(*first_)) {
        if (head_ < rest_.size()) {
            first_ = std::move(rest_[head_++]);
        } else {
            first_.reset();
            rest_.clear();
            head_ = 0;
        }
    }
    if (head_ > 0 && head_ * 2 >= rest_.size()) {
        rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

template <class Visit>
void DuplicateCallDetector::Calls::visitNewestFirst(Visit visit) {
    bool atNewestEnd = true;
    for (std::size_t i = rest_.size(); i > head_; --i) {
        const Verdict verdict = visit(rest_[i - 1]);
        if (verdict == Verdict::found) return;
        if (verdict == Verdict::ruledOut && atNewestEnd) {
            rest_.pop_back();
        } else {
            atNewestEnd = false;
        }
    }
    if (first_ && visit(*first_) == Verdict::ruledOut && atNewestEnd) {
        first_.reset();
        rest_.clear();
        head_ = 0;
    }
}

template <class Pick>
const DuplicateCallDetector::Entry* DuplicateCallDetector::Calls::oldest(Pick pick) const {
    if (first_ && pick(*first_)) return &*first_;
    for (std::size_t i = head_; i < rest_.size(); ++i) {
        if (pick(rest_[i])) return &rest_[i];
    }
    return nullptr;
}

namespace {

template <class Sender, class Probe>
bool sentBy(const Sender& sender, const Probe& probe) {
    if (sender.method != probe.method) return false;
    if (sender.clientAddress.has_value() != probe.clientAddress.has_value() ||
        (sender.clientAddress && *sender.clientAddress != *probe.clientAddress)) {
        return false;
    }
    const auto& app = *sender.clientApp;
    return app.has_value() == probe.clientApp.has_value() && (!app || app->id() == *probe.clientApp);
}

}  // namespace

bool DuplicateCallDetector::Signature::matches(const Probe& probe) const {
    if (hash != probe.hash || bodySize != probe.bodySize || !sentBy(*sender, probe)) return false;
    return (normalizedURL ? std::string_view(*normalizedURL) : std::string_view(url->absoluteString())) == probe.url;
}

std::optional<UUID> DuplicateCallDetector::check(const HttpTransaction& t, const Lookup& lookup) {
    if (t.isSentByVyre()) return std::nullopt;
    detectors::mapCaseInto(t.method(), method_, true);
    if (method_ == "CONNECT") return std::nullopt;

    const Date now = t.startTime();
    const bool normalized = normalizeURL(t.url(), now, scratch_);
    const auto& app = t.clientApp();
    Probe probe{0,
                method_,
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

    const auto found = index_.find(probe.hash, [&](Position p) { return records_[p].signature.matches(probe); });
    Position position;
    if (found) {
        position = *found;
    } else {
        if (!lastSender_ || !sentBy(*lastSender_, probe)) {
            lastSender_ = std::make_shared<const Sender>(Sender{method_, t.clientAddress(), t.sharedClientApp()});
        }
        position = records_.emplace(Record{Signature{probe.hash,
                                                     t.sharedURL(),
                                                     normalized ? std::make_unique<const std::string>(scratch_) : nullptr,
                                                     lastSender_,
                                                     probe.bodySize},
                                           {},
                                           0});
        index_.insert(probe.hash, position);
    }
    Record& record = records_[position];
    auto& entries = record.entries;
    const auto stale = [&](const Entry& e) { return now.secondsSince(e.start) > freshnessWindow; };
    entries.dropStale(stale);

    // What an earlier call became that rules it out for good: it failed, was
    // refused or upgraded, or a breakpoint held it.
    const auto ruledOut = [](const HttpTransaction& earlier) {
        if (earlier.isWebSocket() || earlier.connectionState() == ConnectionState::failed) return true;
        if (const auto status = earlier.statusCode(); status && (*status == 408 || *status == 429 || *status >= 500)) return true;
        for (const auto& rule : earlier.appliedRules()) {
            if (rule.kind == AppliedRule::Kind::breakpoint) return true;
        }
        return false;
    };

    std::optional<UUID> answer;
    entries.visitNewestFirst([&](const Entry& e) {
        using Verdict = Calls::Verdict;
        if (stale(e) || e.body.view() != bodyOf(t)) return Verdict::skip;
        const HttpTransaction* earlier = lookup ? lookup(e.id) : nullptr;
        if (!earlier) return Verdict::skip;
        if (ruledOut(*earlier)) return Verdict::ruledOut;
        if (earlier->isBreakpointed()) return Verdict::skip;
        if (earlier->completionTime() && now.secondsSince(e.start) > repeatWindow) return Verdict::skip;
        answer = earlier->duplicateOf() ? *earlier->duplicateOf() : earlier->id();
        return Verdict::found;
    });
    entries.push_back(Entry{t.id(), now, t.requestBody() ? *t.requestBody() : SharedBytes()});
    ++record.queued;
    arrivals_.emplace_back(position, now);

    if (++sincePrune_ >= pruneCadence) {
        sincePrune_ = 0;
        prune(now);
    }
    return answer;
}

// Keeps the signatures with an entry inside the freshness window. A record
// whose last arrival went stale but that still holds a fresh call (clocks
// that stepped back) is queued again under that call's time.
template <class Visit>
void DuplicateCallDetector::Calls::forEach(Visit visit) {
    if (first_) visit(*first_);
    for (std::size_t i = head_; i < rest_.size(); ++i) visit(rest_[i]);
}

void DuplicateCallDetector::letGo(const std::unordered_set<UUID>& ids, const std::unordered_set<const URL*>& urls) {
    if (ids.empty()) return;
    // Every live record has an arrival; one with several is seen again, its URL already its own.
    for (const auto& [position, time] : arrivals_) {
        Record& record = records_[position];
        if (urls.contains(&*record.signature.url)) record.signature.url = Shared<URL>(URL(*record.signature.url));
        record.entries.forEach([&](Entry& entry) {
            if (!entry.body.empty() && ids.contains(entry.id)) entry.body = SharedBytes(std::string(entry.body.view()));
        });
    }
}

void DuplicateCallDetector::prune(Date now) {
    const auto fresh = [&](const Entry& e) { return now.secondsSince(e.start) <= freshnessWindow; };
    while (!arrivals_.empty() && now.secondsSince(arrivals_.front().second) > freshnessWindow) {
        const Position position = arrivals_.front().first;
        arrivals_.pop_front();
        Record& record = records_[position];
        if (--record.queued > 0) continue;
        if (const Entry* kept = record.entries.oldest(fresh)) {
            ++record.queued;
            arrivals_.emplace_back(position, kept->start);
        } else {
            index_.erase(record.signature.hash, position);
            records_.erase(position);
        }
    }
}

}  // namespace vyre
