#include "ProxyEngine/Filter/FilterVocabulary.hpp"

#include <string>

namespace vyre {

namespace {

struct PropertyInfo {
    std::string_view label;
    std::string_view keyword;
    FilterPropertyType type;
    std::string_view icon;
};

// The enumerators are named inside the initializers only, so that their names
// stay out of the files compiled after this one in a batch.
constexpr std::array<PropertyInfo, 20> kProperties = [] {
    using enum FilterPropertyType;
    return std::array<PropertyInfo, 20>{{
        {"Method", "method", string, "arrow.left.arrow.right"},
        {"Status", "status", string, "number"},
        {"Host", "host", string, "server.rack"},
        {"Path", "path", string, "folder"},
        {"URL", "url", string, "link"},
        {"Content Type", "content-type", string, "doc.text"},
        {"Request Size", "req-size", numeric, "arrow.up.circle"},
        {"Response Size", "resp-size", numeric, "arrow.down.circle"},
        {"Duration", "duration", numeric, "clock"},
        {"Is WebSocket", "is-ws", boolean, "arrow.left.arrow.right.circle"},
        {"Is HTTPS", "is-https", boolean, "lock.shield"},
        {"Sent by Vyre", "is-vyre", boolean, "paperplane"},
        {"Duplicate", "is-duplicate", boolean, "square.on.square"},
        {"N+1", "is-n-plus-one", boolean, "square.stack.3d.down.right"},
        {"Request Header", "req-header", string, "arrow.up.doc"},
        {"Response Header", "resp-header", string, "arrow.down.doc"},
        {"Header", "header", string, "list.bullet.rectangle"},
        {"Request Body", "req-body", string, "arrow.up.doc.fill"},
        {"Response Body", "resp-body", string, "arrow.down.doc.fill"},
        {"Body", "body", string, "doc.text.magnifyingglass"},
    }};
}();

constexpr std::array<std::string_view, 20> kPropertyLabels = [] {
    std::array<std::string_view, 20> labels{};
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = kProperties[i].label;
    return labels;
}();

constexpr std::array<std::string_view, 15> kOperatorLabels = {
    "is", "is not", "contains", "does not contain", "starts with", "ends with", "matches regex",
    "does not match regex", "=", ">", "<", ">=", "<=", "is true", "is false",
};
constexpr std::array<std::string_view, 15> kOperatorSymbols = {
    ":", "!:", "~", "!~", "^", "$", "=~", "!=~", "=", ">", "<", ">=", "<=", "", "",
};

constexpr std::array<std::string_view, 2> kCombinatorNames = {"AND", "OR"};

constexpr std::array<FilterOperator, 8> kStringOperators = [] {
    using enum FilterOperator;
    return std::array{is, isNot, contains, doesNotContain, startsWith, endsWith, matchesRegex, doesNotMatchRegex};
}();
constexpr std::array<FilterOperator, 5> kNumericOperators = [] {
    using enum FilterOperator;
    return std::array{equals, greaterThan, lessThan, greaterThanOrEqual, lessThanOrEqual};
}();
constexpr std::array<FilterOperator, 2> kBooleanOperators = [] {
    using enum FilterOperator;
    return std::array{isTrue, isFalse};
}();

const PropertyInfo& info(FilterProperty property) { return kProperties[static_cast<std::size_t>(property)]; }

}  // namespace

std::string_view rawValue(FilterProperty property) { return info(property).label; }

template <>
std::optional<FilterProperty> fromRawValue<FilterProperty>(std::string_view text) {
    return rawvalue::parse<FilterProperty>(kPropertyLabels, text);
}

std::string_view keyword(FilterProperty property) { return info(property).keyword; }

std::optional<FilterProperty> filterPropertyForKeyword(std::string_view text) {
    for (const auto property : kAllFilterProperties) {
        if (keyword(property) == text) return property;
    }
    return std::nullopt;
}

FilterPropertyType propertyType(FilterProperty property) { return info(property).type; }

std::string_view iconName(FilterProperty property) { return info(property).icon; }

bool isContentProperty(FilterProperty property) { return property >= FilterProperty::requestHeader; }

std::span<const FilterOperator> operators(FilterPropertyType type) {
    switch (type) {
        case FilterPropertyType::string: return kStringOperators;
        case FilterPropertyType::numeric: return kNumericOperators;
        case FilterPropertyType::boolean: return kBooleanOperators;
    }
    return {};
}

std::string_view rawValue(FilterOperator op) { return rawvalue::name(kOperatorLabels, op); }

template <>
std::optional<FilterOperator> fromRawValue<FilterOperator>(std::string_view text) {
    return rawvalue::parse<FilterOperator>(kOperatorLabels, text);
}

std::string_view symbol(FilterOperator op) { return rawvalue::name(kOperatorSymbols, op); }

std::string_view rawValue(FilterCombinator combinator) { return rawvalue::name(kCombinatorNames, combinator); }

template <>
std::optional<FilterCombinator> fromRawValue<FilterCombinator>(std::string_view text) {
    return rawvalue::parse<FilterCombinator>(kCombinatorNames, text);
}

std::string_view label(FilterCombinator combinator) { return combinator == FilterCombinator::and_ ? "and" : "or"; }

FilterProperty JSONCoding<FilterProperty>::read(const JSONReader& reader) {
    return rawvalue::read<FilterProperty>(reader, kPropertyLabels, "FilterProperty");
}

FilterOperator JSONCoding<FilterOperator>::read(const JSONReader& reader) {
    return rawvalue::read<FilterOperator>(reader, kOperatorLabels, "FilterOperator");
}

FilterCombinator JSONCoding<FilterCombinator>::read(const JSONReader& reader) {
    return rawvalue::read<FilterCombinator>(reader, kCombinatorNames, "FilterCombinator");
}

TrafficSearchAnswer JSONCoding<TrafficSearchAnswer>::read(const JSONReader& reader) {
    const auto number = reader.readInt64();
    if (number < 0 || number > 2) {
        reader.fail("Cannot initialize TrafficSearchAnswer from invalid UInt8 value " + std::to_string(number));
    }
    return static_cast<TrafficSearchAnswer>(number);
}

}  // namespace vyre
