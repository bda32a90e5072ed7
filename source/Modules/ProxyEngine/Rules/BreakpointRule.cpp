#include "ProxyEngine/Rules/BreakpointRule.hpp"

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Rules/Internal/RuleHeadCoding.hpp"

namespace vyre {

namespace {

// The older form named a host and a URL fragment; both are matched anywhere.
std::optional<std::string> legacyPattern(const JSONReader& reader) {
    const auto url = reader.readIfPresent<std::string>("matchURL");
    const auto host = reader.readIfPresent<std::string>("matchHost");
    const std::string_view trimmedURL = url ? trimWhitespace(*url) : std::string_view();
    const std::string_view trimmedHost = host ? trimWhitespace(*host) : std::string_view();
    if (trimmedHost.empty() && trimmedURL.empty()) return std::nullopt;
    std::string pattern = "*";
    if (!trimmedHost.empty()) pattern.append(trimmedHost).append("*");
    if (!trimmedURL.empty()) pattern.append(trimmedURL).append("*");
    return pattern;
}

}  // namespace

void JSONCoding<BreakpointRule>::write(JSONWriter& writer, const BreakpointRule& rule) {
    beginRuleObject(writer, rule)
        .member("interceptRequest", rule.interceptRequest)
        .member("interceptResponse", rule.interceptResponse)
        .endObject();
}

BreakpointRule JSONCoding<BreakpointRule>::read(const JSONReader& reader) {
    BreakpointRule rule;
    rule.id = reader.read<UUID>("id");
    rule.isEnabled = reader.read<bool>("isEnabled");
    rule.name = reader.read<std::string>("name");
    rule.matchMethod = reader.readIfPresent<std::string>("matchMethod");
    rule.interceptRequest = reader.read<bool>("interceptRequest");
    rule.interceptResponse = reader.read<bool>("interceptResponse");
    rule.matchPattern = reader.readIfPresent<std::string>("matchPattern");
    if (rule.matchPattern) {
        rule.matchMode = reader.readIfPresent<MatchMode>("matchMode").value_or(MatchMode::glob);
    } else {
        rule.matchPattern = legacyPattern(reader);
        rule.matchMode = MatchMode::glob;
    }
    return rule;
}

}  // namespace vyre
