#include "ProxyEngine/Filter/TrafficFilter.hpp"

#include <algorithm>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 3> kTargetNames = {"urlAndHost", "headers", "bodies"};
}

std::string_view rawValue(TrafficSearchTarget target) { return rawvalue::name(kTargetNames, target); }

template <>
std::optional<TrafficSearchTarget> fromRawValue<TrafficSearchTarget>(std::string_view text) {
    return rawvalue::parse<TrafficSearchTarget>(kTargetNames, text);
}

std::optional<FilterProperty> filterProperty(TrafficSearchTarget target) {
    switch (target) {
        case TrafficSearchTarget::urlAndHost: return std::nullopt;
        case TrafficSearchTarget::headers: return FilterProperty::header;
        case TrafficSearchTarget::bodies: return FilterProperty::body;
    }
    return std::nullopt;
}

bool StatusCodeFilter::admits(std::optional<std::int64_t> status) const {
    if (kind == Kind::all) return true;
    if (!status) return false;
    const auto within = [&](std::int64_t low, std::int64_t high) { return *status >= low && *status <= high; };
    switch (kind) {
        case Kind::all: return true;
        case Kind::informational: return within(100, 199);
        case Kind::success: return within(200, 299);
        case Kind::redirection: return within(300, 399);
        case Kind::clientError: return within(400, 499);
        case Kind::serverError: return within(500, 599);
        case Kind::specificCode: return *status == code;
    }
    return false;
}

std::optional<FilterRule> TrafficFilter::searchRule() const {
    const auto property = filterProperty(searchTarget);
    if (searchText.empty() || !property) return std::nullopt;
    return FilterRule{UUID::random(), *property, FilterOperator::contains, searchText, FilterCombinator::and_};
}

std::vector<TrafficSearchCondition> TrafficFilter::searchConditions() const {
    std::vector<FilterRule> all;
    if (auto rule = searchRule()) all.push_back(std::move(*rule));
    all.insert(all.end(), rules.begin(), rules.end());
    return vyre::searchConditions(all);
}

bool TrafficFilter::showsOnly(FilterProperty property) const {
    return std::any_of(rules.begin(), rules.end(), [&](const FilterRule& rule) {
        return rule.property == property && rule.op == FilterOperator::isTrue;
    });
}

void TrafficFilter::setShowsOnly(FilterProperty property, bool on) {
    if (on) {
        if (showsOnly(property)) return;
        if (!rules.empty()) rules.back().combinator = FilterCombinator::and_;
        rules.push_back(FilterRule{UUID::random(), property, FilterOperator::isTrue, "", FilterCombinator::and_});
        return;
    }
    std::erase_if(rules, [&](const FilterRule& rule) { return rule.property == property && rule.op == FilterOperator::isTrue; });
}

bool TrafficFilter::showsOnlyDuplicates() const { return showsOnly(FilterProperty::isDuplicate); }
void TrafficFilter::setShowsOnlyDuplicates(bool on) { setShowsOnly(FilterProperty::isDuplicate, on); }
bool TrafficFilter::showsOnlyNPlusOne() const { return showsOnly(FilterProperty::isNPlusOne); }
void TrafficFilter::setShowsOnlyNPlusOne(bool on) { setShowsOnly(FilterProperty::isNPlusOne, on); }

void TrafficFilter::removeRule(const UUID& id) {
    const auto found = std::find_if(rules.begin(), rules.end(), [&](const FilterRule& rule) { return rule.id == id; });
    if (found == rules.end()) return;
    if (found != rules.begin()) std::prev(found)->combinator = found->combinator;
    rules.erase(found);
}

bool TrafficFilter::evaluate(const HttpTransaction& t, const TrafficSearchAnswerProvider* answers) const {
    if (const auto rule = searchRule()) {
        const auto condition = *rule->searchCondition();
        const TrafficSearchAnswer answer = answers ? (*answers)(condition).value_or(TrafficSearchAnswer::notMet)
                                                   : TrafficSearch::answer(condition, vyre::searchSubject(t, {condition}));
        if (answer != TrafficSearchAnswer::met) return false;
    } else if (!searchText.empty()) {
        if (!evaluateSummary(FilterOperator::contains, t.url().absoluteString(), searchText) &&
            !evaluateSummary(FilterOperator::contains, t.host(), searchText)) {
            return false;
        }
    }
    if (!TrafficScopes::includes(scope, t)) return false;
    if (!statusCodeFilter.admits(t.statusCode())) return false;
    if (!selectedMethods.empty() && !selectedMethods.contains(uppercased(t.method()))) return false;
    if (hostFilter && t.host() != *hostFilter) return false;
    if (clientFilter && t.clientID() != *clientFilter) return false;
    if (clientAppFilter && (!t.clientApp() || t.clientApp()->id() != *clientAppFilter)) return false;
    if (contentTypeFilter && !t.contentType().isSameKind(*contentTypeFilter)) return false;
    if (showOnlyBreakpointed && !t.isBreakpointed() &&
        std::none_of(t.appliedRules().begin(), t.appliedRules().end(),
                     [](const AppliedRule& rule) { return rule.kind == AppliedRule::Kind::breakpoint; })) {
        return false;
    }
    return vyre::matches(t, rules, answers ? *answers : TrafficSearchAnswerProvider()) == TrafficSearchAnswer::met;
}

bool TrafficFilter::matches(const HttpTransaction& t) const { return evaluate(t, nullptr); }

bool TrafficFilter::matches(const HttpTransaction& t, const TrafficSearchAnswerProvider& answers) const {
    return evaluate(t, &answers);
}

TrafficSearchAnswer TrafficFilter::answer(const HttpTransaction& t, const TrafficSearchAnswerProvider& answers) const {
    bool sawUnfinished = false;
    const TrafficSearchAnswerProvider recording = [&](const TrafficSearchCondition& condition) {
        const auto answer = answers(condition);
        if (answer == TrafficSearchAnswer::unfinished) sawUnfinished = true;
        return answer;
    };
    if (evaluate(t, &recording)) return TrafficSearchAnswer::met;
    if (!sawUnfinished) return TrafficSearchAnswer::notMet;
    const TrafficSearchAnswerProvider optimistic = [&](const TrafficSearchCondition& condition) {
        auto answer = answers(condition);
        if (answer == TrafficSearchAnswer::unfinished) answer = TrafficSearchAnswer::met;
        return answer;
    };
    return evaluate(t, &optimistic) ? TrafficSearchAnswer::unfinished : TrafficSearchAnswer::notMet;
}

}  // namespace vyre
