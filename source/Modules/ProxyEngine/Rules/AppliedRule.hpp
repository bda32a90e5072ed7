#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/JSON/RawValueCoding.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

// Which rule acted on a captured exchange, of which kind, on which side.
struct AppliedRule {
    enum class Kind { mapLocal, rewrite, breakpoint };
    enum class Phase { request, response };

    UUID ruleID;
    std::string ruleName;  // as the rule was named when it acted
    Kind kind = Kind::mapLocal;
    Phase phase = Phase::request;

    friend bool operator==(const AppliedRule&, const AppliedRule&) = default;
};

std::string_view rawValue(AppliedRule::Kind kind);
template <>
std::optional<AppliedRule::Kind> fromRawValue<AppliedRule::Kind>(std::string_view text);
std::string_view rawValue(AppliedRule::Phase phase);
template <>
std::optional<AppliedRule::Phase> fromRawValue<AppliedRule::Phase>(std::string_view text);

template <>
struct JSONCoding<AppliedRule::Kind> {
    static void write(JSONWriter& writer, AppliedRule::Kind kind);
    static AppliedRule::Kind read(const JSONReader& reader);
};

template <>
struct JSONCoding<AppliedRule::Phase> {
    static void write(JSONWriter& writer, AppliedRule::Phase phase);
    static AppliedRule::Phase read(const JSONReader& reader);
};

// Keys "ruleID", "ruleName", "kind", "phase", all required.
template <>
struct JSONCoding<AppliedRule> {
    static void write(JSONWriter& writer, const AppliedRule& rule);
    static AppliedRule read(const JSONReader& reader);
};

}  // namespace vyre
