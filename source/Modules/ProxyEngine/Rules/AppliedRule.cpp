#include "ProxyEngine/Rules/AppliedRule.hpp"

#include <array>

#include "Platform/JSON/RawValueCoding.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 3> kKindNames = {"mapLocal", "rewrite", "breakpoint"};
constexpr std::array<std::string_view, 2> kPhaseNames = {"request", "response"};
}  // namespace

std::string_view rawValue(AppliedRule::Kind kind) { return rawvalue::name(kKindNames, kind); }
template <>
std::optional<AppliedRule::Kind> fromRawValue<AppliedRule::Kind>(std::string_view text) {
    return rawvalue::parse<AppliedRule::Kind>(kKindNames, text);
}
std::string_view rawValue(AppliedRule::Phase phase) { return rawvalue::name(kPhaseNames, phase); }
template <>
std::optional<AppliedRule::Phase> fromRawValue<AppliedRule::Phase>(std::string_view text) {
    return rawvalue::parse<AppliedRule::Phase>(kPhaseNames, text);
}

void JSONCoding<AppliedRule::Kind>::write(JSONWriter& writer, AppliedRule::Kind kind) { writer.string(rawValue(kind)); }
AppliedRule::Kind JSONCoding<AppliedRule::Kind>::read(const JSONReader& reader) {
    return rawvalue::read<AppliedRule::Kind>(reader, kKindNames, "Kind");
}

void JSONCoding<AppliedRule::Phase>::write(JSONWriter& writer, AppliedRule::Phase phase) {
    writer.string(rawValue(phase));
}
AppliedRule::Phase JSONCoding<AppliedRule::Phase>::read(const JSONReader& reader) {
    return rawvalue::read<AppliedRule::Phase>(reader, kPhaseNames, "Phase");
}

void JSONCoding<AppliedRule>::write(JSONWriter& writer, const AppliedRule& rule) {
    writer.beginObject()
        .member("ruleID", rule.ruleID)
        .member("ruleName", rule.ruleName)
        .member("kind", rule.kind)
        .member("phase", rule.phase)
        .endObject();
}

AppliedRule JSONCoding<AppliedRule>::read(const JSONReader& reader) {
    return {reader.read<UUID>("ruleID"), reader.read<std::string>("ruleName"), reader.read<AppliedRule::Kind>("kind"),
            reader.read<AppliedRule::Phase>("phase")};
}

}  // namespace vyre
