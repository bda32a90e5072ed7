#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_set>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

namespace vyre {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool isPlainASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && (c < '\n' || c > '\r');
    });
}

// A cheap test that rules most targets out before the rule's prepared
// matcher runs: an ASCII glob matches a plain ASCII target only when the
// target starts with the glob's literal lead (no leading "*"), or holds the
// first literal run after the leading "*"s. Anything else goes straight to
// the matcher.
struct QuickTest {
    std::string requiredLiteral;  // lower case; empty: no quick test
    bool anchored = false;

    template <class Rule>
    static QuickTest of(const Rule& rule) {
        QuickTest test;
        if (!rule.matchPattern || rule.matchMode != MatchMode::glob) return test;
        std::string_view glob = *rule.matchPattern;
        if (glob.starts_with("https://")) {
            glob.remove_prefix(8);
        } else if (glob.starts_with("http://")) {
            glob.remove_prefix(7);
        }
        if (!isPlainASCII(glob)) return test;
        test.anchored = !glob.starts_with('*');
        glob.remove_prefix(std::min(glob.find_first_not_of('*'), glob.size()));
        for (const char c : glob.substr(0, glob.find_first_of("*?"))) test.requiredLiteral.push_back(asciiLower(c));
        return test;
    }
};

// The rules that can act for one kind and phase: their quick tests and, in
// the same order, their matchers prepared once when the rules change.
struct RuleList {
    std::vector<QuickTest> quickTests;
    std::shared_ptr<PatternMatcher::RuleSet> matchers = std::make_shared<PatternMatcher::RuleSet>();
    std::vector<std::string> names;

    template <class Rule>
    void add(const Rule& rule) {
        quickTests.push_back(QuickTest::of(rule));
        matchers->add(rule);
        names.push_back(rule.name);
    }
};

// One target tested against the rules of a list.
class Probe {
public:
    Probe(const RuleList& list, std::string_view target, std::string_view method)
        : list_(list), target_(target), method_(method), subject_(target), quickTests_(isPlainASCII(target)) {}

    bool matches(std::size_t index) {
        const auto& test = list_.quickTests[index];
        if (quickTests_ && !test.requiredLiteral.empty()) {
            if (test.anchored) {
                if (target_.size() < test.requiredLiteral.size()) return false;
                for (std::size_t i = 0; i < test.requiredLiteral.size(); ++i) {
                    if (asciiLower(target_[i]) != test.requiredLiteral[i]) return false;
                }
            } else {
                if (!lowered_) {
                    lowered_.emplace(target_.size(), '\0');
                    std::transform(target_.begin(), target_.end(), lowered_->begin(), asciiLower);
                }
                if (lowered_->find(test.requiredLiteral) == std::string::npos) return false;
            }
        }
        // The walk borrows the list's matchers: only once a rule passes its quick test.
        if (!walk_) walk_.emplace(*list_.matchers, subject_, method_);
        return walk_->matches(index);
    }

private:
    const RuleList& list_;
    std::string_view target_;
    std::string_view method_;
    PatternMatcher::Subject subject_;
    bool quickTests_;
    std::optional<std::string> lowered_;
    std::optional<PatternMatcher::RuleSet::Walk> walk_;
};

// The rules that can act, per kind and phase. Immutable once published.
struct RuleIndex {
    RuleList mapLocal;
    std::array<RuleList, 2> rewrite;     // by RewritePhase
    std::array<RuleList, 2> breakpoint;  // by BreakpointPhase; empty while disarmed
};

bool anyMatches(const RuleList& list, std::string_view target, std::string_view method) {
    if (list.quickTests.empty()) return false;
    Probe probe(list, target, method);
    for (std::size_t index = 0; index < list.quickTests.size(); ++index) {
        if (probe.matches(index)) return true;
    }
    return false;
}

std::vector<std::string> namesMatching(const RuleList& list, std::string_view target, std::string_view method) {
    std::vector<std::string> names;
    if (list.quickTests.empty()) return names;
    Probe probe(list, target, method);
    for (std::size_t index = 0; index < list.quickTests.size(); ++index) {
        if (probe.matches(index)) names.push_back(list.names[index]);
    }
    return names;
}

}  // namespace

struct RuleEngines::Shared {
    // Main thread only; null once the owner is gone.
    RuleEngines* owner = nullptr;
    std::atomic<std::shared_ptr<const RuleIndex>> index{std::make_shared<const RuleIndex>()};

    std::shared_ptr<const RuleIndex> currentIndex() const { return index.load(std::memory_order_acquire); }
};

RuleEngines::RuleEngines(MapLocalEngine& mapLocal, RewriteEngine& rewrite, BreakpointEngine& breakpoint)
    : mapLocal_(mapLocal), rewrite_(rewrite), breakpoint_(breakpoint), shared_(std::make_shared<Shared>()) {
    VYRE_ASSERT_MAIN();
    shared_->owner = this;
    auto rebuild = [this](ObservationRegistrar::Property) { rebuildIndex(); };
    for (const auto property :
         {MapLocalEngine::Property::rules, MapLocalEngine::Property::inactiveRuleIDs, MapLocalEngine::Property::matchCounts}) {
        observations_.push_back(mapLocal_.observe(property, rebuild));
    }
    for (const auto property : {RewriteEngine::Property::rules, RewriteEngine::Property::inactiveRuleIDs}) {
        observations_.push_back(rewrite_.observe(property, rebuild));
    }
    for (const auto property : {BreakpointEngine::Property::rules, BreakpointEngine::Property::inactiveRuleIDs,
                                BreakpointEngine::Property::pausingRuleIDs, BreakpointEngine::Property::isArmed}) {
        observations_.push_back(breakpoint_.observe(property, rebuild));
    }
    rebuildIndex();
}

RuleEngines::~RuleEngines() {
    VYRE_ASSERT_MAIN();
    shared_->owner = nullptr;
    shared_->index.store(std::make_shared<const RuleIndex>(), std::memory_order_release);
}

void RuleEngines::rebuildIndex() {
    auto index = std::make_shared<RuleIndex>();
    for (const auto& rule : mapLocal_.rules()) {
        if (!rule.isEnabled || mapLocal_.inactiveRuleIDs().contains(rule.id) || !rule.hasUsableResponse()) continue;
        if (const auto left = mapLocal_.remainingMatches(rule); left && *left < 1) continue;
        index->mapLocal.add(rule);
    }
    for (const auto& rule : rewrite_.rules()) {
        if (!rule.isEnabled || rewrite_.inactiveRuleIDs().contains(rule.id)) continue;
        for (const auto phase : kAllRewritePhases) {
            const bool hasAction = std::any_of(rule.actions.begin(), rule.actions.end(),
                                               [phase](const RewriteAction& action) { return action.phase == phase; });
            if (hasAction) index->rewrite[std::size_t(phase)].add(rule);
        }
    }
    if (breakpoint_.isArmed()) {
        const auto& pausing = breakpoint_.pausingRuleIDs();
        for (const auto& rule : breakpoint_.rules()) {
            if (!rule.isEnabled || breakpoint_.inactiveRuleIDs().contains(rule.id)) continue;
            if (pausing && !pausing->contains(rule.id)) continue;
            if (rule.interceptRequest) index->breakpoint[std::size_t(BreakpointPhase::request)].add(rule);
            if (rule.interceptResponse) index->breakpoint[std::size_t(BreakpointPhase::response)].add(rule);
        }
    }
    shared_->index.store(std::move(index), std::memory_order_release);
}

bool RuleEngines::Handle::mayMapLocal(std::string_view matchURL, std::string_view method) const {
    if (!shared_) return false;
    const auto index = shared_->currentIndex();
    return anyMatches(index->mapLocal, matchURL, method);
}

bool RuleEngines::Handle::mayRewrite(std::span<const std::string> matchURLs, std::string_view method,
                                     RewritePhase phase) const {
    if (!shared_) return false;
    const auto index = shared_->currentIndex();
    const auto& list = index->rewrite[std::size_t(phase)];
    return std::any_of(matchURLs.begin(), matchURLs.end(),
                       [&](const std::string& url) { return anyMatches(list, url, method); });
}

bool RuleEngines::Handle::mayPause(std::string_view matchURL, std::string_view method, BreakpointPhase phase) const {
    if (!shared_) return false;
    const auto index = shared_->currentIndex();
    return anyMatches(index->breakpoint[std::size_t(phase)], matchURL, method);
}

std::vector<std::string> RuleEngines::Handle::requestRuleNames(AppliedRule::Kind kind, std::string_view matchURL,
                                                                std::string_view method) const {
    if (!shared_) return {};
    const auto index = shared_->currentIndex();
    switch (kind) {
        case AppliedRule::Kind::mapLocal: return namesMatching(index->mapLocal, matchURL, method);
        case AppliedRule::Kind::rewrite:
            return namesMatching(index->rewrite[std::size_t(RewritePhase::request)], matchURL, method);
        case AppliedRule::Kind::breakpoint:
            return namesMatching(index->breakpoint[std::size_t(BreakpointPhase::request)], matchURL, method);
    }
    return {};
}

Future<std::optional<MapLocalRule>> RuleEngines::Handle::mapLocalRule(std::string matchURL, std::string method,
                                                                      EventLoop& loop) const {
    auto promise = loop.makePromise<std::optional<MapLocalRule>>();
    MainExecutor::shared().post([shared = shared_, promise, matchURL = std::move(matchURL), method = std::move(method)] {
        promise.succeed(shared && shared->owner ? shared->owner->mapLocal_.ruleForURL(matchURL, method) : std::nullopt);
    });
    return promise.future();
}

Future<std::vector<RewriteRule>> RuleEngines::Handle::rewriteRules(std::vector<std::string> matchURLs,
                                                                   std::string method, EventLoop& loop) const {
    auto promise = loop.makePromise<std::vector<RewriteRule>>();
    MainExecutor::shared().post([shared = shared_, promise, matchURLs = std::move(matchURLs), method = std::move(method)] {
        std::vector<RewriteRule> rules;
        if (shared && shared->owner) {
            const auto& engine = shared->owner->rewrite_;
            if (matchURLs.size() == 1) {
                rules = engine.matchingRules(matchURLs.front(), method);
            } else {
                // A rule found through any of the URLs, once, in the engine's order.
                std::unordered_set<UUID> found;
                for (const auto& url : matchURLs) {
                    for (const auto& rule : engine.matchingRules(url, method)) found.insert(rule.id);
                }
                for (const auto& rule : engine.rules()) {
                    if (found.contains(rule.id)) rules.push_back(rule);
                }
            }
        }
        promise.succeed(std::move(rules));
    });
    return promise.future();
}

Future<std::optional<BreakpointRule>> RuleEngines::Handle::breakpointRule(std::string matchURL, std::string method,
                                                                          BreakpointPhase phase, EventLoop& loop) const {
    auto promise = loop.makePromise<std::optional<BreakpointRule>>();
    MainExecutor::shared().post([shared = shared_, promise, matchURL = std::move(matchURL), method = std::move(method),
                                 phase] {
        promise.succeed(shared && shared->owner ? shared->owner->breakpoint_.matchingRule(matchURL, method, phase)
                                                : std::nullopt);
    });
    return promise.future();
}

Future<BreakpointResolution> RuleEngines::Handle::intercept(BreakpointInterception interception,
                                                            EventLoop& loop) const {
    auto promise = loop.makePromise<BreakpointResolution>();
    MainExecutor::shared().post([shared = shared_, promise, interception = std::move(interception),
                                 loop = loop.shared_from_this()]() mutable {
        if (!shared || !shared->owner) {
            promise.fail(BreakpointError::cancelled());
            return;
        }
        shared->owner->breakpoint_.intercept(std::move(interception), *loop).cascade(promise);
    });
    return promise.future();
}

void RuleEngines::Handle::cancelInterceptions(std::vector<UUID> ids) const {
    if (ids.empty()) return;
    MainExecutor::shared().post([shared = shared_, ids = std::move(ids)] {
        if (!shared || !shared->owner) return;
        for (const auto& id : ids) shared->owner->breakpoint_.cancelInterception(id);
    });
}

}  // namespace vyre
