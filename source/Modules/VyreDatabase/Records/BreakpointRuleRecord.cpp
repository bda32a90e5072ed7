#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"

#include "VyreDatabase/Records/Internal/RuleRecordCoding.hpp"

namespace vyre {

BreakpointRuleRecord BreakpointRuleRecord::fromRule(const BreakpointRule& rule, std::int64_t sortOrder,
                                                    const UUID& spaceID) {
    auto record = rulerecord::withHead<BreakpointRuleRecord>(rule, sortOrder, spaceID);
    record.interceptRequest = rule.interceptRequest;
    record.interceptResponse = rule.interceptResponse;
    return record;
}

BreakpointRule BreakpointRuleRecord::rule() const {
    auto rule = rulerecord::ruleWithHead<BreakpointRule>(*this);
    rule.interceptRequest = interceptRequest;
    rule.interceptResponse = interceptResponse;
    return rule;
}

}  // namespace vyre
