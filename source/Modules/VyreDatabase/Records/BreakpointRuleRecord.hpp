#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Records/RuleRecordHead.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"

namespace vyre {

// The stored form of one breakpoint rule of a Space: the engine rule's fields
// plus where the rule sits in the Space's rule tree.
struct BreakpointRuleRecord : RuleRecordHead {
    bool interceptRequest = false;
    bool interceptResponse = false;
    std::int64_t sortOrder = 0;

    // A record at the top level of the Space's tree; the rule store places it.
    static BreakpointRuleRecord fromRule(const BreakpointRule& rule, std::int64_t sortOrder, const UUID& spaceID);
    // The engine rule; any match-mode text but "regex" reads as glob.
    BreakpointRule rule() const;

    static constexpr std::string_view tableName = "breakpointRuleRecords";
    struct TableColumns : RuleRecordHead::TableColumns {
        VYRE_COLUMN(BreakpointRuleRecord, interceptRequest);
        VYRE_COLUMN(BreakpointRuleRecord, interceptResponse);
        VYRE_COLUMN(BreakpointRuleRecord, sortOrder);
        static constexpr auto all = std::tuple_cat(head, std::tuple{interceptRequest, interceptResponse, sortOrder});
    };
    friend bool operator==(const BreakpointRuleRecord& a, const BreakpointRuleRecord& b) { return recordsEqual(a, b); }
};

template <>
struct JSONCoding<BreakpointRuleRecord> : RecordJSONCoding<BreakpointRuleRecord> {};

}  // namespace vyre
