#include "ProxyEngine/Rules/BreakpointEngine.hpp"

#include <algorithm>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

namespace vyre {

namespace {

BreakpointResolution resolutionFrom(const BreakpointInterception& interception) {
    return {interception.method, interception.url,        interception.headers,
            interception.body,   interception.statusCode, interception.statusMessage};
}

}  // namespace

BreakpointEngine::BreakpointEngine() : self_(std::make_shared<BreakpointEngine*>(this)) {}

BreakpointEngine::~BreakpointEngine() {
    for (auto& [id, promise] : promises_) promise.fail(BreakpointError::cancelled());
}

const std::vector<BreakpointRule>& BreakpointEngine::rules() const {
    VYRE_ASSERT_MAIN();
    return rules_;
}

void BreakpointEngine::setRules(std::vector<BreakpointRule> rules) {
    VYRE_ASSERT_MAIN();
    compiledRules_.reset();
    assignObserved(registrar_, Property::rules, rules_, std::move(rules));
}

const std::unordered_set<UUID>& BreakpointEngine::inactiveRuleIDs() const {
    VYRE_ASSERT_MAIN();
    return inactiveRuleIDs_;
}

void BreakpointEngine::setInactiveRuleIDs(std::unordered_set<UUID> ids) {
    VYRE_ASSERT_MAIN();
    assignObserved(registrar_, Property::inactiveRuleIDs, inactiveRuleIDs_, std::move(ids));
}

const std::optional<std::unordered_set<UUID>>& BreakpointEngine::pausingRuleIDs() const {
    VYRE_ASSERT_MAIN();
    return pausingRuleIDs_;
}

void BreakpointEngine::setPausingRuleIDs(std::optional<std::unordered_set<UUID>> ids) {
    VYRE_ASSERT_MAIN();
    assignObserved(registrar_, Property::pausingRuleIDs, pausingRuleIDs_, std::move(ids));
}

bool BreakpointEngine::isArmed() const {
    VYRE_ASSERT_MAIN();
    return isArmed_;
}

void BreakpointEngine::setArmed(bool armed) {
    VYRE_ASSERT_MAIN();
    assignObserved(registrar_, Property::isArmed, isArmed_, armed);
}

const std::vector<BreakpointInterception>& BreakpointEngine::activeInterceptions() const {
    VYRE_ASSERT_MAIN();
    return activeInterceptions_;
}

const std::unordered_set<UUID>& BreakpointEngine::preCancelledIDs() const {
    VYRE_ASSERT_MAIN();
    return preCancelledIDs_;
}

std::optional<BreakpointRule> BreakpointEngine::matchingRule(std::string_view url, std::string_view method,
                                                             BreakpointPhase phase) const {
    VYRE_ASSERT_MAIN();
    if (!isArmed_) return std::nullopt;
    const PatternMatcher::Subject target(url);
    PatternMatcher::RuleSet::Walk walk(PatternMatcher::compiledRules(compiledRules_, rules_), target, method);
    for (std::size_t index = 0; index < rules_.size(); ++index) {
        const auto& rule = rules_[index];
        if (!rule.isEnabled || (!inactiveRuleIDs_.empty() && inactiveRuleIDs_.contains(rule.id))) continue;
        if (pausingRuleIDs_ && !pausingRuleIDs_->contains(rule.id)) continue;
        if (!(phase == BreakpointPhase::request ? rule.interceptRequest : rule.interceptResponse)) continue;
        if (walk.matches(index)) return rule;
    }
    return std::nullopt;
}

Future<BreakpointResolution> BreakpointEngine::intercept(BreakpointInterception interception, EventLoop& eventLoop) {
    auto promise = eventLoop.makePromise<BreakpointResolution>();
    interception.createdAt = Date::now();
    if (interception.host.empty()) interception.host = BreakpointInterception::hostOf(interception.url);
    MainExecutor::shared().post([engine = std::weak_ptr<BreakpointEngine*>(self_), promise,
                                 interception = std::move(interception)]() mutable {
        if (const auto self = engine.lock()) {
            (*self)->registerInterception(std::move(interception), std::move(promise));
        } else {
            promise.fail(BreakpointError::cancelled());
        }
    });
    return promise.future();
}

void BreakpointEngine::registerInterception(BreakpointInterception interception,
                                            Promise<BreakpointResolution> promise) {
    VYRE_ASSERT_MAIN();
    if (preCancelledIDs_.erase(interception.id) > 0) {
        promise.fail(BreakpointError::cancelled());
        return;
    }
    const UUID id = interception.id;
    activeInterceptions_.push_back(std::move(interception));
    notify(Property::activeInterceptions);
    promises_.insert_or_assign(id, std::move(promise));
}

std::optional<Promise<BreakpointResolution>> BreakpointEngine::takePromise(const UUID& id) {
    const auto found = promises_.find(id);
    if (found == promises_.end()) return std::nullopt;
    auto promise = std::move(found->second);
    promises_.erase(found);
    return promise;
}

void BreakpointEngine::removeInterceptions(const UUID& id) {
    std::erase_if(activeInterceptions_, [&](const BreakpointInterception& entry) { return entry.id == id; });
    notify(Property::activeInterceptions);
}

void BreakpointEngine::resumeInterception(const UUID& id, const BreakpointInterception& edited) {
    VYRE_ASSERT_MAIN();
    auto promise = takePromise(id);
    if (!promise) return;
    removeInterceptions(id);
    promise->succeed(resolutionFrom(edited));
}

void BreakpointEngine::resumeInterceptionUnchanged(const UUID& id) {
    VYRE_ASSERT_MAIN();
    auto promise = takePromise(id);
    if (!promise) return;
    const auto held = std::find_if(activeInterceptions_.begin(), activeInterceptions_.end(),
                                   [&](const BreakpointInterception& entry) { return entry.id == id; });
    // Held and promised go together; an empty resolution is never sent.
    if (held == activeInterceptions_.end()) {
        promise->fail(BreakpointError::cancelled());
        return;
    }
    BreakpointResolution resolution = resolutionFrom(*held);
    removeInterceptions(id);
    promise->succeed(std::move(resolution));
}

void BreakpointEngine::dropInterception(const UUID& id) {
    VYRE_ASSERT_MAIN();
    auto promise = takePromise(id);
    if (!promise) return;
    removeInterceptions(id);
    promise->fail(BreakpointError::dropped());
}

void BreakpointEngine::cancelInterception(const UUID& id) {
    VYRE_ASSERT_MAIN();
    auto promise = takePromise(id);
    if (!promise) {
        preCancelledIDs_.insert(id);
        return;
    }
    removeInterceptions(id);
    promise->fail(BreakpointError::cancelled());
}

BreakpointQueueSnapshot BreakpointEngine::snapshot() const {
    VYRE_ASSERT_MAIN();
    return {isArmed_, activeInterceptions_};
}

void BreakpointEngine::apply(const BreakpointQueueSnapshot& snapshot) {
    VYRE_ASSERT_MAIN();
    setArmed(snapshot.isArmed);
    const bool sameIDs = std::equal(activeInterceptions_.begin(), activeInterceptions_.end(),
                                    snapshot.interceptions.begin(), snapshot.interceptions.end(),
                                    [](const auto& a, const auto& b) { return a.id == b.id; });
    if (!sameIDs) assignObservedAlways(registrar_, Property::activeInterceptions, activeInterceptions_, snapshot.interceptions);
}

void BreakpointEngine::addRule(BreakpointRule rule) {
    VYRE_ASSERT_MAIN();
    rules_.push_back(std::move(rule));
    compiledRules_.reset();
    notify(Property::rules);
}

void BreakpointEngine::removeRule(const UUID& id) {
    VYRE_ASSERT_MAIN();
    std::erase_if(rules_, [&](const BreakpointRule& rule) { return rule.id == id; });
    compiledRules_.reset();
    notify(Property::rules);
}

void BreakpointEngine::updateRule(const BreakpointRule& rule) {
    VYRE_ASSERT_MAIN();
    const auto found = std::find_if(rules_.begin(), rules_.end(), [&](const BreakpointRule& r) { return r.id == rule.id; });
    if (found == rules_.end()) return;
    *found = rule;
    compiledRules_.reset();
    notify(Property::rules);
}

}  // namespace vyre
