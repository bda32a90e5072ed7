#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Records/RuleRecordHead.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"

namespace vyre {

// The stored form of one rewrite rule of a Space: the engine rule's fields,
// its actions as one JSON text, and where the rule sits in the Space's rule
// tree.
//
// `actionsData` holds a compact JSON array of the actions in order, each an
// object with all ten action members ("/" written "\/"); [] when there are none.
struct RewriteRuleRecord : RuleRecordHead {
    Blob actionsData;
    std::int64_t sortOrder = 0;

    // A record at the top level of the Space's tree.
    static RewriteRuleRecord fromRule(const RewriteRule& rule, std::int64_t sortOrder, const UUID& spaceID);
    // The engine rule. The action list reads whole or not at all: one action
    // that does not read leaves the rule without actions.
    RewriteRule rule() const;

    static constexpr std::string_view tableName = "rewriteRuleRecords";
    struct TableColumns : RuleRecordHead::TableColumns {
        VYRE_COLUMN(RewriteRuleRecord, actionsData);
        VYRE_COLUMN(RewriteRuleRecord, sortOrder);
        static constexpr auto all = std::tuple_cat(head, std::tuple{actionsData, sortOrder});
    };
    friend bool operator==(const RewriteRuleRecord& a, const RewriteRuleRecord& b) { return recordsEqual(a, b); }
};

template <>
struct JSONCoding<RewriteRuleRecord> : RecordJSONCoding<RewriteRuleRecord> {};

}  // namespace vyre
