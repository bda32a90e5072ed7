#include "ProxyEngine/Filter/FilterRule.hpp"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"

namespace vyre {

namespace {

// Both sides of a summary text test: canonically composed, lower-cased.
std::string comparable(std::string_view text) {
    return isASCII(text) ? lowercased(text) : lowercased(normalizeNFC(text));
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and one or more decimal digits, within the 64-bit range.
std::optional<std::int64_t> readWholeNumber(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (; i < text.size(); ++i) {
        if (!isAsciiDigit(text[i])) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::string decimal(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    return buffer;
}

TrafficSearchAnswer answerOf(bool met) { return met ? TrafficSearchAnswer::met : TrafficSearchAnswer::notMet; }

}  // namespace

std::optional<double> readFilterNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    switch (text.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case '\0': return std::nullopt;
        default: break;
    }
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string terminated(text);  // a NUL inside stops the reading early, and fails below
    char* end = nullptr;
    const double value = strtod_l(terminated.c_str(), &end, cLocale);
    if (end != terminated.c_str() + terminated.size()) return std::nullopt;
    return value;
}

std::string textValue(FilterProperty property, const FilterableTransaction& t) {
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    switch (property) {
        case FilterProperty::method: return t.method();
        case FilterProperty::status: return t.statusCode() ? std::to_string(*t.statusCode()) : std::string();
        case FilterProperty::host: return t.host();
        case FilterProperty::path: return t.url().path();
        case FilterProperty::url: return t.urlString();
        case FilterProperty::contentType: {
            if (!t.responseHeaders()) return {};
            return std::string(HTTPBodyText::headerValue("content-type", *t.responseHeaders()).value_or(""));
        }
        case FilterProperty::requestSize: return std::to_string(t.requestSize());
        case FilterProperty::responseSize: return std::to_string(t.responseSize().value_or(0));
        case FilterProperty::duration: {
            const auto completion = t.completionTime();
            return completion ? decimal(completion->secondsSince(t.startTime())) : std::string("0");
        }
        case FilterProperty::isWebSocket: return flag(t.isWebSocket());
        case FilterProperty::isHTTPS: return flag(t.isHTTPS());
        case FilterProperty::isSentByVyre: return flag(t.isSentByVyre());
        case FilterProperty::isDuplicate: return flag(t.isDuplicate());
        case FilterProperty::isNPlusOne: return flag(t.isNPlusOne());
        default: return {};
    }
}

bool evaluateSummary(FilterOperator op, std::string_view propertyValue, std::string_view ruleValue) {
    using enum FilterOperator;
    const auto numbers = [&](auto compare) {
        const auto a = readFilterNumber(propertyValue);
        const auto v = readFilterNumber(ruleValue);
        return a && v && compare(*a, *v);
    };
    switch (op) {
        case is: return comparable(propertyValue) == comparable(ruleValue);
        case isNot: return comparable(propertyValue) != comparable(ruleValue);
        case contains: return comparable(propertyValue).find(comparable(ruleValue)) != std::string::npos;
        case doesNotContain: return comparable(propertyValue).find(comparable(ruleValue)) == std::string::npos;
        case startsWith: return comparable(propertyValue).starts_with(comparable(ruleValue));
        case endsWith: return comparable(propertyValue).ends_with(comparable(ruleValue));
        case equals: return numbers([](double a, double v) { return a == v; });
        case greaterThan: return numbers([](double a, double v) { return a > v; });
        case lessThan: return numbers([](double a, double v) { return a < v; });
        case greaterThanOrEqual: return numbers([](double a, double v) { return a >= v; });
        case lessThanOrEqual: return numbers([](double a, double v) { return a <= v; });
        case isTrue: return comparable(propertyValue) == "true";
        case isFalse: return comparable(propertyValue) == "false";
        case matchesRegex:
        case doesNotMatchRegex: return false;
    }
    return false;
}

std::optional<TrafficSearchCondition> FilterRule::searchCondition() const {
    if (!isContentProperty(property) && !isRegexOperator(op)) return std::nullopt;
    return TrafficSearchCondition{property, op, value};
}

std::vector<TrafficSearchCondition> searchConditions(const std::vector<FilterRule>& rules) {
    std::vector<TrafficSearchCondition> conditions;
    for (const auto& rule : rules) {
        auto condition = rule.searchCondition();
        if (condition && std::find(conditions.begin(), conditions.end(), *condition) == conditions.end()) {
            conditions.push_back(std::move(*condition));
        }
    }
    return conditions;
}

TrafficSearchSubject searchSubject(const FilterableTransaction& transaction,
                                   const std::vector<TrafficSearchCondition>& conditions) {
    TrafficSearchSubject subject = transaction.searchSubject();
    for (const auto& condition : conditions) {
        if (TrafficSearchCondition::field(condition.property)) continue;
        if (!subject.values.contains(condition.property)) {
            subject.values.emplace(condition.property, textValue(condition.property, transaction));
        }
    }
    return subject;
}

TrafficSearchAnswer FilterRule::evaluate(const FilterableTransaction& transaction,
                                         const TrafficSearchAnswerProvider& answers) const {
    const auto condition = searchCondition();
    if (!condition) return answerOf(evaluateSummary(op, textValue(property, transaction), value));
    if (answers) return answers(*condition).value_or(TrafficSearchAnswer::notMet);
    return TrafficSearch::answer(*condition, searchSubject(transaction, {*condition}));
}

TrafficSearchAnswer matches(const FilterableTransaction& transaction, const std::vector<FilterRule>& rules,
                            const TrafficSearchAnswerProvider& answers) {
    if (rules.empty()) return TrafficSearchAnswer::met;
    std::optional<TrafficSearchReader> reader;
    TrafficSearchAnswerProvider provider = answers;
    if (!provider) {
        const auto conditions = searchConditions(rules);
        if (!conditions.empty()) {
            reader.emplace(searchSubject(transaction, conditions));
            provider = [&reader](const TrafficSearchCondition& condition) -> std::optional<TrafficSearchAnswer> {
                return reader->answer(condition);
            };
        }
    }
    // No precedence and no short-circuit: every rule is evaluated.
    TrafficSearchAnswer result = rules.front().evaluate(transaction, provider);
    for (std::size_t i = 1; i < rules.size(); ++i) {
        result = combine(result, rules[i - 1].combinator, rules[i].evaluate(transaction, provider));
    }
    return result;
}

std::optional<FilterRule::ValidationIssue> FilterRule::validationIssue() const {
    if (isBooleanProperty(property)) return std::nullopt;
    const std::string_view trimmed = trimWhitespaceAndNewlines(value);
    if (trimmed.empty()) return ValidationIssue::missingValue;
    if (isNumericOperator(op)) {
        const auto number = readFilterNumber(trimmed);
        if (!number || !std::isfinite(*number) || *number < 0) return ValidationIssue::notANumber;
        if (property == FilterProperty::status && !readWholeNumber(trimmed)) return ValidationIssue::statusNotWholeNumber;
        return std::nullopt;
    }
    if (isRegexOperator(op)) {
        if (!FilterRegex::pattern(value)) return ValidationIssue::invalidPattern;
        return std::nullopt;
    }
    if (property == FilterProperty::status) {
        if (trimmed.size() > 3 || !std::all_of(trimmed.begin(), trimmed.end(), isAsciiDigit)) {
            return ValidationIssue::statusNotDigits;
        }
        if (op == FilterOperator::is || op == FilterOperator::isNot) {
            const auto code = readWholeNumber(trimmed);
            if (!code || *code < 100 || *code > 599) return ValidationIssue::statusOutOfRange;
        }
    }
    return std::nullopt;
}

std::string validationMessage(FilterRule::ValidationIssue issue, FilterProperty property) {
    using enum FilterRule::ValidationIssue;
    switch (issue) {
        case missingValue: return "Enter a value for " + lowercased(rawValue(property)) + ".";
        case notANumber: return "Enter a finite number of zero or more.";
        case statusNotWholeNumber: return "Enter a whole-number HTTP status code.";
        case statusNotDigits: return "Enter HTTP status digits, such as 200 or a prefix like 4.";
        case statusOutOfRange: return "Enter an HTTP status code from 100 to 599.";
        case invalidPattern: return "Enter a valid regular expression.";
    }
    return {};
}

std::optional<std::string> FilterRule::validationMessage() const {
    const auto issue = validationIssue();
    if (!issue) return std::nullopt;
    return vyre::validationMessage(*issue, property);
}

std::string FilterRule::summary() const {
    std::string text = std::string(rawValue(property)) + " " + std::string(rawValue(op));
    if (isBooleanProperty(property)) return text;
    text += " " + value;
    switch (property) {
        case FilterProperty::requestSize:
        case FilterProperty::responseSize: text += " bytes"; break;
        case FilterProperty::duration: text += " seconds"; break;
        default: break;
    }
    return text;
}

void JSONCoding<FilterRule>::write(JSONWriter& writer, const FilterRule& rule) {
    writer.beginObject()
        .member("id", rule.id)
        .member("property", rule.property)
        .member("operator", rule.op)
        .member("value", rule.value)
        .member("combinator", rule.combinator)
        .endObject();
}

FilterRule JSONCoding<FilterRule>::read(const JSONReader& reader) {
    return {reader.read<UUID>("id"), reader.read<FilterProperty>("property"), reader.read<FilterOperator>("operator"),
            reader.read<std::string>("value"), reader.read<FilterCombinator>("combinator")};
}

}  // namespace vyre
