#include "ProxyEngine/Rules/MapLocalRule.hpp"

#include <algorithm>

#include "Platform/Foundation/Text.hpp"
#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Rules/Internal/RuleHeadCoding.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 2> kSourceNames = {"localFile", "inlineBody"};
}

std::string_view rawValue(ResponseSource source) { return rawvalue::name(kSourceNames, source); }

template <>
std::optional<ResponseSource> fromRawValue<ResponseSource>(std::string_view text) {
    return rawvalue::parse<ResponseSource>(kSourceNames, text);
}

void JSONCoding<ResponseSource>::write(JSONWriter& writer, ResponseSource source) { writer.string(rawValue(source)); }

ResponseSource JSONCoding<ResponseSource>::read(const JSONReader& reader) {
    return rawvalue::read<ResponseSource>(reader, kSourceNames, "ResponseSource");
}

std::optional<std::int64_t> MapLocalRule::normalizedMatchLimit(std::optional<std::int64_t> limit) {
    if (!limit) return std::nullopt;
    return std::clamp(*limit, kMinimumMatchLimit, kMaximumMatchLimit);
}

bool MapLocalRule::hasUsableResponse() const {
    switch (responseSource) {
        case ResponseSource::localFile: return !trimWhitespace(localPath).empty();
        case ResponseSource::inlineBody: return responseBody.has_value();
    }
    return false;
}

void JSONCoding<MapLocalRule>::write(JSONWriter& writer, const MapLocalRule& rule) {
    beginRuleObject(writer, rule)
        .member("responseSource", rule.responseSource)
        .member("localPath", rule.localPath)
        .memberIfPresent("responseBody", rule.responseBody)
        .memberIfPresent("responseContentType", rule.responseContentType)
        .member("statusCode", rule.statusCode);
    encodeHeaderPairs(writer, "responseHeaders", rule.responseHeaders);
    writer.memberIfPresent("matchLimit", rule.matchLimit).endObject();
}

MapLocalRule JSONCoding<MapLocalRule>::read(const JSONReader& reader) {
    MapLocalRule rule;
    rule.id = reader.read<UUID>("id");
    rule.isEnabled = reader.read<bool>("isEnabled");
    rule.name = reader.read<std::string>("name");
    rule.matchPattern = reader.readIfPresent<std::string>("matchPattern");
    rule.matchMethod = reader.readIfPresent<std::string>("matchMethod");
    rule.matchMode = reader.readIfPresent<MatchMode>("matchMode").value_or(MatchMode::glob);
    rule.responseSource = reader.readIfPresent<ResponseSource>("responseSource").value_or(ResponseSource::localFile);
    rule.localPath = reader.read<std::string>("localPath");
    rule.responseBody = reader.readIfPresent<std::string>("responseBody");
    rule.responseContentType = reader.readIfPresent<std::string>("responseContentType");
    rule.statusCode = reader.read<std::int64_t>("statusCode");
    // Entries that are not pairs are dropped, not refused.
    const auto entries = reader.readIfPresent<std::vector<std::vector<std::string>>>("responseHeaders");
    if (entries) {
        for (const auto& entry : *entries) {
            if (entry.size() == 2) rule.responseHeaders.push_back({entry[0], entry[1]});
        }
    }
    rule.matchLimit = MapLocalRule::normalizedMatchLimit(reader.readIfPresent<std::int64_t>("matchLimit"));
    return rule;
}

}  // namespace vyre
