#include "VyreDatabase/Records/RewriteRuleRecord.hpp"

#include "VyreDatabase/Records/Internal/RuleRecordCoding.hpp"
#include "VyreDatabase/Records/Internal/StoredJSON.hpp"

namespace vyre {

RewriteRuleRecord RewriteRuleRecord::fromRule(const RewriteRule& rule, std::int64_t sortOrder, const UUID& spaceID) {
    auto record = rulerecord::withHead<RewriteRuleRecord>(rule, sortOrder, spaceID);
    // A list that did not read when the rule was loaded goes back as it was.
    record.actionsData = rule.undecodedActionsData && rule.actions.empty() ? Blob(*rule.undecodedActionsData)
                                                                            : storedjson::encode(rule.actions);
    return record;
}

RewriteRule RewriteRuleRecord::rule() const {
    auto rule = rulerecord::ruleWithHead<RewriteRule>(*this);
    if (auto actions = storedjson::decode<std::vector<RewriteAction>>(actionsData.bytes)) {
        rule.actions = std::move(*actions);
    } else {
        rule.undecodedActionsData = actionsData.bytes;
    }
    return rule;
}

}  // namespace vyre
