#include "ProxyEngine/Rules/RewriteRule.hpp"

#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Rules/Internal/RuleHeadCoding.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 7> kTypeNames = {"addHeader",  "removeHeader", "modifyHeader", "replaceBody",
                                                        "modifyBody", "modifyURL",    "setStatusCode"};
constexpr std::array<std::string_view, 2> kRewritePhaseNames = {"request", "response"};
}  // namespace

std::string_view rawValue(RewriteActionType type) { return rawvalue::name(kTypeNames, type); }
template <>
std::optional<RewriteActionType> fromRawValue<RewriteActionType>(std::string_view text) {
    return rawvalue::parse<RewriteActionType>(kTypeNames, text);
}
std::string_view rawValue(RewritePhase phase) { return rawvalue::name(kRewritePhaseNames, phase); }
template <>
std::optional<RewritePhase> fromRawValue<RewritePhase>(std::string_view text) {
    return rawvalue::parse<RewritePhase>(kRewritePhaseNames, text);
}

bool RewriteAction::isEffective() const {
    switch (type) {
        case RewriteActionType::addHeader:
        case RewriteActionType::removeHeader:
        case RewriteActionType::modifyHeader: return !headerName.empty();
        case RewriteActionType::replaceBody: return true;
        case RewriteActionType::modifyBody: return !findPattern.empty();
        case RewriteActionType::modifyURL: return phase == RewritePhase::request && !findPattern.empty();
        case RewriteActionType::setStatusCode:
            return phase == RewritePhase::response && statusCode >= 100 && statusCode <= 599;
    }
    return false;
}

void JSONCoding<RewriteActionType>::write(JSONWriter& writer, RewriteActionType type) { writer.string(rawValue(type)); }
RewriteActionType JSONCoding<RewriteActionType>::read(const JSONReader& reader) {
    return rawvalue::read<RewriteActionType>(reader, kTypeNames, "RewriteActionType");
}

void JSONCoding<RewritePhase>::write(JSONWriter& writer, RewritePhase phase) { writer.string(rawValue(phase)); }
RewritePhase JSONCoding<RewritePhase>::read(const JSONReader& reader) {
    return rawvalue::read<RewritePhase>(reader, kRewritePhaseNames, "RewritePhase");
}

void JSONCoding<RewriteAction>::write(JSONWriter& writer, const RewriteAction& action) {
    writer.beginObject()
        .member("id", action.id)
        .member("type", action.type)
        .member("phase", action.phase)
        .member("headerName", action.headerName)
        .member("headerValue", action.headerValue)
        .member("bodyContent", action.bodyContent)
        .member("findPattern", action.findPattern)
        .member("replaceString", action.replaceString)
        .member("statusCode", action.statusCode)
        .member("useRegex", action.useRegex)
        .endObject();
}

RewriteAction JSONCoding<RewriteAction>::read(const JSONReader& reader) {
    RewriteAction action;
    action.id = reader.read<UUID>("id");
    action.type = reader.read<RewriteActionType>("type");
    action.phase = reader.read<RewritePhase>("phase");
    action.headerName = reader.read<std::string>("headerName");
    action.headerValue = reader.read<std::string>("headerValue");
    action.bodyContent = reader.read<std::string>("bodyContent");
    action.findPattern = reader.read<std::string>("findPattern");
    action.replaceString = reader.read<std::string>("replaceString");
    action.statusCode = reader.read<std::uint64_t>("statusCode");
    action.useRegex = reader.read<bool>("useRegex");
    return action;
}

void JSONCoding<RewriteRule>::write(JSONWriter& writer, const RewriteRule& rule) {
    beginRuleObject(writer, rule)
        .member("actions", rule.actions)
        .endObject();
}

RewriteRule JSONCoding<RewriteRule>::read(const JSONReader& reader) {
    RewriteRule rule;
    rule.id = reader.read<UUID>("id");
    rule.isEnabled = reader.read<bool>("isEnabled");
    rule.name = reader.read<std::string>("name");
    rule.matchPattern = reader.readIfPresent<std::string>("matchPattern");
    rule.matchMethod = reader.readIfPresent<std::string>("matchMethod");
    rule.matchMode = reader.read<MatchMode>("matchMode");
    rule.actions = reader.read<std::vector<RewriteAction>>("actions");
    return rule;
}

}  // namespace vyre
