#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"

#include "Platform/Foundation/Text.hpp"
#include "VyreDatabase/Records/Internal/RuleRecordCoding.hpp"
#include "VyreDatabase/Records/Internal/StoredJSON.hpp"

namespace vyre {

MapLocalRuleRecord MapLocalRuleRecord::fromRule(const MapLocalRule& rule, std::int64_t sortOrder, const UUID& spaceID) {
    auto record = rulerecord::withHead<MapLocalRuleRecord>(rule, sortOrder, spaceID);
    record.responseSourceRawValue = std::string(rawValue(rule.responseSource));
    if (rule.responseBody) record.responseBodyData = Blob(*rule.responseBody);
    record.responseContentType = rule.responseContentType;
    record.statusCode = rule.statusCode;
    // A list that did not read when the rule was loaded goes back as it was.
    record.responseHeadersData = rule.undecodedResponseHeadersData && rule.responseHeaders.empty()
                                     ? Blob(*rule.undecodedResponseHeadersData)
                                     : storedjson::encodeHeaders(rule.responseHeaders);
    record.matchLimit = MapLocalRule::normalizedMatchLimit(rule.matchLimit);
    return record;
}

MapLocalRule MapLocalRuleRecord::rule(std::string localPath) const {
    auto rule = rulerecord::ruleWithHead<MapLocalRule>(*this);
    rule.responseSource = responseSourceRawValue == rawValue(ResponseSource::inlineBody) ? ResponseSource::inlineBody
                                                                                         : ResponseSource::localFile;
    rule.localPath = std::move(localPath);
    if (responseBodyData && isValidUTF8(responseBodyData->bytes)) rule.responseBody = responseBodyData->bytes;
    rule.responseContentType = responseContentType;
    rule.statusCode = statusCode;
    if (auto headers = storedjson::decodeHeaders(responseHeadersData.bytes)) {
        rule.responseHeaders = std::move(*headers);
    } else {
        rule.undecodedResponseHeadersData = responseHeadersData.bytes;
    }
    rule.matchLimit = MapLocalRule::normalizedMatchLimit(matchLimit);
    return rule;
}

HeaderPairs MapLocalRuleRecord::decodedResponseHeaders() const {
    return storedjson::decodeHeaders(responseHeadersData.bytes).value_or(HeaderPairs());
}

}  // namespace vyre
