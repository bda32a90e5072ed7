#include "VyreDatabase/Records/RewriteRuleRecord.hpp"

#include "VyreDatabase/Records/Internal/RuleRecordCoding.hpp"
#include "VyreDatabase/Records/Internal/StoredJSON.hpp"

namespace vyre {

RewriteRuleRecord RewriteRuleRecord::fromRule(const RewriteRule& rule, std::int64_t sortOrder, const UUID& spaceID) {
    RewriteRuleRecord record;
    record.id = rule.id;
    record.spaceId = spaceID;
    record.isEnabled = rule.isEnabled;
    record.name = rule.name;
    record.matchPattern = rule.matchPattern;
    record.matchMethod = rule.matchMethod;
    record.matchModeRawValue = rulerecord::matchModeText(rule.matchMode);
    // A list that did not read when the rule was loaded goes back as it was.
    record.actionsData = rule.undecodedActionsData && rule.actions.empty() ? Blob(*rule.undecodedActionsData)
                                                                            : storedjson::encode(rule.actions);
    record.sortOrder = sortOrder;
    return record;
}

RewriteRule RewriteRuleRecord::rule() const {
    RewriteRule rule;
    rule.id = id;
    rule.isEnabled = isEnabled;
    rule.name = name;
    rule.matchPattern = matchPattern;
    rule.matchMethod = matchMethod;
    rule.matchMode = rulerecord::matchMode(matchModeRawValue);
    if (auto actions = storedjson::decode<std::vector<RewriteAction>>(actionsData.bytes)) {
        rule.actions = std::move(*actions);
    } else {
        rule.undecodedActionsData = actionsData.bytes;
    }
    return rule;
}

}  // namespace vyre
