#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"

#include "VyreDatabase/Records/Internal/RuleRecordCoding.hpp"

namespace vyre {

BreakpointRuleRecord BreakpointRuleRecord::fromRule(const BreakpointRule& rule, std::int64_t sortOrder,
                                                    const UUID& spaceID) {
    return {rule.id,
            spaceID,
            std::nullopt,
            rule.isEnabled,
            rule.name,
            rule.matchPattern,
            rule.matchMethod,
            rulerecord::matchModeText(rule.matchMode),
            rule.interceptRequest,
            rule.interceptResponse,
            sortOrder};
}

BreakpointRule BreakpointRuleRecord::rule() const {
    return {id,          isEnabled, name, matchPattern, matchMethod, rulerecord::matchMode(matchModeRawValue),
            interceptRequest, interceptResponse};
}

}  // namespace vyre
