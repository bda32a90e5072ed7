#pragma once

// The words every filter condition is made of: what it tests
// (FilterProperty), how (FilterOperator), how rules are joined
// (FilterCombinator), and the three-valued answer of every test. Raw values
// are the display labels; they are also the JSON forms on the wires.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Filter/FilterProperty.hpp"

namespace vyre {

inline constexpr std::array<FilterProperty, 20> kAllFilterProperties = {
    FilterProperty::method,        FilterProperty::status,        FilterProperty::host,
    FilterProperty::path,          FilterProperty::url,           FilterProperty::contentType,
    FilterProperty::requestSize,   FilterProperty::responseSize,  FilterProperty::duration,
    FilterProperty::isWebSocket,   FilterProperty::isHTTPS,       FilterProperty::isSentByVyre,
    FilterProperty::isDuplicate,   FilterProperty::isNPlusOne,    FilterProperty::requestHeader,
    FilterProperty::responseHeader, FilterProperty::header,       FilterProperty::requestBody,
    FilterProperty::responseBody,  FilterProperty::body,
};

enum class FilterPropertyType : std::uint8_t { string, numeric, boolean };

enum class FilterOperator : std::uint8_t {
    is,
    isNot,
    contains,
    doesNotContain,
    startsWith,
    endsWith,
    matchesRegex,
    doesNotMatchRegex,
    equals,
    greaterThan,
    lessThan,
    greaterThanOrEqual,
    lessThanOrEqual,
    isTrue,
    isFalse,
};

enum class FilterCombinator : std::uint8_t { and_, or_ };

// The answer to one condition for one transaction. `unfinished` comes only
// from a regular expression that ran out of time: the answer is open.
enum class TrafficSearchAnswer : std::uint8_t { notMet = 0, met = 1, unfinished = 2 };

// --- properties ---

// The label ("Sent by Vyre"), which is also the raw value.
std::string_view rawValue(FilterProperty property);
template <>
std::optional<FilterProperty> fromRawValue<FilterProperty>(std::string_view text);
// The query keyword ("is-vyre").
std::string_view keyword(FilterProperty property);
// The property whose keyword is exactly `text`.
std::optional<FilterProperty> filterPropertyForKeyword(std::string_view text);
FilterPropertyType propertyType(FilterProperty property);
// The name of the symbol image front ends show beside the property.
std::string_view iconName(FilterProperty property);
// The six header and body properties, answered by the content search.
bool isContentProperty(FilterProperty property);
inline bool isBooleanProperty(FilterProperty property) {
    return propertyType(property) == FilterPropertyType::boolean;
}

// The operators a front end offers for a type, in order.
std::span<const FilterOperator> operators(FilterPropertyType type);

// --- operators ---

// The label ("does not match regex"), which is also the raw value.
std::string_view rawValue(FilterOperator op);
template <>
std::optional<FilterOperator> fromRawValue<FilterOperator>(std::string_view text);
// The query symbol ("!=~"); empty for isTrue and isFalse.
std::string_view symbol(FilterOperator op);
inline bool isRegexOperator(FilterOperator op) {
    return op == FilterOperator::matchesRegex || op == FilterOperator::doesNotMatchRegex;
}
inline bool isNumericOperator(FilterOperator op) {
    return op >= FilterOperator::equals && op <= FilterOperator::lessThanOrEqual;
}

// --- combinators ---

// "AND" or "OR".
std::string_view rawValue(FilterCombinator combinator);
template <>
std::optional<FilterCombinator> fromRawValue<FilterCombinator>(std::string_view text);
// "and" or "or".
std::string_view label(FilterCombinator combinator);

// --- answers ---

// Three-valued AND: notMet wins, then unfinished.
constexpr TrafficSearchAnswer operator&&(TrafficSearchAnswer a, TrafficSearchAnswer b) {
    if (a == TrafficSearchAnswer::notMet || b == TrafficSearchAnswer::notMet) return TrafficSearchAnswer::notMet;
    if (a == TrafficSearchAnswer::unfinished || b == TrafficSearchAnswer::unfinished) return TrafficSearchAnswer::unfinished;
    return TrafficSearchAnswer::met;
}
// Three-valued OR: met wins, then unfinished.
constexpr TrafficSearchAnswer operator||(TrafficSearchAnswer a, TrafficSearchAnswer b) {
    if (a == TrafficSearchAnswer::met || b == TrafficSearchAnswer::met) return TrafficSearchAnswer::met;
    if (a == TrafficSearchAnswer::unfinished || b == TrafficSearchAnswer::unfinished) return TrafficSearchAnswer::unfinished;
    return TrafficSearchAnswer::notMet;
}
constexpr TrafficSearchAnswer combine(TrafficSearchAnswer a, FilterCombinator combinator, TrafficSearchAnswer b) {
    return combinator == FilterCombinator::and_ ? (a && b) : (a || b);
}

// Labels as bare strings; any other text fails with dataCorrupted.
template <>
struct JSONCoding<FilterProperty> {
    static void write(JSONWriter& writer, FilterProperty property) { writer.string(rawValue(property)); }
    static FilterProperty read(const JSONReader& reader);
};
template <>
struct JSONCoding<FilterOperator> {
    static void write(JSONWriter& writer, FilterOperator op) { writer.string(rawValue(op)); }
    static FilterOperator read(const JSONReader& reader);
};
template <>
struct JSONCoding<FilterCombinator> {
    static void write(JSONWriter& writer, FilterCombinator combinator) { writer.string(rawValue(combinator)); }
    static FilterCombinator read(const JSONReader& reader);
};
// The numbers 0, 1 and 2.
template <>
struct JSONCoding<TrafficSearchAnswer> {
    static void write(JSONWriter& writer, TrafficSearchAnswer answer) { writer.integer(static_cast<std::int64_t>(answer)); }
    static TrafficSearchAnswer read(const JSONReader& reader);
};

}  // namespace vyre
