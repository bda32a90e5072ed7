#pragma once

// Filter rules: one condition each on a captured transaction, joined into
// lists by their combinators and evaluated left to right without
// precedence. Rules on headers and bodies, and rules with a regular
// expression, are answered by the content search; every other rule is
// answered from the transaction's summary fields. Answers are three-valued.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Filter/FilterVocabulary.hpp"
#include "ProxyEngine/Filter/FilterableTransaction.hpp"
#include "ProxyEngine/Filter/TrafficSearch.hpp"

namespace vyre {

// The answer for a content condition when the caller already has one;
// nothing when it does not know (which counts as not met).
using TrafficSearchAnswerProvider = std::function<std::optional<TrafficSearchAnswer>(const TrafficSearchCondition&)>;

struct FilterRule {
    // Why a rule cannot be used as entered.
    enum class ValidationIssue : std::uint8_t {
        missingValue,
        notANumber,
        statusNotWholeNumber,
        statusNotDigits,
        statusOutOfRange,
        invalidPattern,
    };

    UUID id = UUID::random();
    FilterProperty property = FilterProperty::url;
    FilterOperator op = FilterOperator::contains;
    std::string value;  // as entered: not trimmed, not lower-cased
    FilterCombinator combinator = FilterCombinator::and_;

    // The rule's content-search condition: for a content property or a
    // regular-expression operator; none for the other rules.
    std::optional<TrafficSearchCondition> searchCondition() const;

    // The rule's answer on a transaction (with the provider's answers for a
    // content condition when one is given).
    TrafficSearchAnswer evaluate(const FilterableTransaction& transaction,
                                 const TrafficSearchAnswerProvider& answers = nullptr) const;
    bool isMet(const FilterableTransaction& transaction, const TrafficSearchAnswerProvider& answers = nullptr) const {
        return evaluate(transaction, answers) == TrafficSearchAnswer::met;
    }

    // Absent when the rule is usable as entered. Only reports.
    std::optional<ValidationIssue> validationIssue() const;
    std::optional<std::string> validationMessage() const;
    // One line: "Request Size > 1000 bytes", "Is WebSocket is true".
    std::string summary() const;

    // All five fields; rules differing only in id are different.
    friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

// The issue's user-facing sentence for a rule on `property`.
std::string validationMessage(FilterRule::ValidationIssue issue, FilterProperty property);

// The property's text value on a transaction: the input of every summary
// test, and of content conditions on summary properties.
std::string textValue(FilterProperty property, const FilterableTransaction& transaction);

// The summary test of an operator: the property's text value against the
// rule's value.
bool evaluateSummary(FilterOperator op, std::string_view propertyValue, std::string_view ruleValue);

// The distinct content conditions of the rules, in order of first appearance.
std::vector<TrafficSearchCondition> searchConditions(const std::vector<FilterRule>& rules);

// The transaction's search subject with the text values of the summary
// properties that the conditions test.
TrafficSearchSubject searchSubject(const FilterableTransaction& transaction,
                                   const std::vector<TrafficSearchCondition>& conditions);

// The whole list's answer: empty is met; each rule joins the next with its
// own combinator, left to right; the last rule's combinator is unused. One
// reader (one body decoding) serves every content rule of the list.
TrafficSearchAnswer matches(const FilterableTransaction& transaction, const std::vector<FilterRule>& rules,
                            const TrafficSearchAnswerProvider& answers = nullptr);
inline bool passes(const FilterableTransaction& transaction, const std::vector<FilterRule>& rules,
                   const TrafficSearchAnswerProvider& answers = nullptr) {
    return matches(transaction, rules, answers) == TrafficSearchAnswer::met;
}

// Reads the whole text as a C-locale strtod number: no leading white space,
// nothing left over.
std::optional<double> readFilterNumber(std::string_view text);

// Keys "id", "property", "operator", "value", "combinator", all required.
template <>
struct JSONCoding<FilterRule> {
    static void write(JSONWriter& writer, const FilterRule& rule);
    static FilterRule read(const JSONReader& reader);
};

}  // namespace vyre
