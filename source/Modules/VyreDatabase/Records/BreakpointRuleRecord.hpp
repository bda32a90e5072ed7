#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"

namespace vyre {

// The stored form of one breakpoint rule of a Space: the engine rule's fields
// plus where the rule sits in the Space's rule tree.
struct BreakpointRuleRecord {
    UUID id;
    UUID spaceId;
    std::optional<UUID> folderId;  // absent: the top level
    bool isEnabled = false;
    std::string name;
    std::optional<std::string> matchPattern;
    std::optional<std::string> matchMethod;
    std::string matchModeRawValue;  // "glob" or "regex", kept as given
    bool interceptRequest = false;
    bool interceptResponse = false;
    std::int64_t sortOrder = 0;

    // A record at the top level of the Space's tree; the rule store places it.
    static BreakpointRuleRecord fromRule(const BreakpointRule& rule, std::int64_t sortOrder, const UUID& spaceID);
    // The engine rule; any match-mode text but "regex" reads as glob.
    BreakpointRule rule() const;

    static constexpr std::string_view tableName = "breakpointRuleRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(BreakpointRuleRecord, id);
        VYRE_COLUMN(BreakpointRuleRecord, spaceId);
        VYRE_COLUMN(BreakpointRuleRecord, folderId);
        VYRE_COLUMN(BreakpointRuleRecord, isEnabled);
        VYRE_COLUMN(BreakpointRuleRecord, name);
        VYRE_COLUMN(BreakpointRuleRecord, matchPattern);
        VYRE_COLUMN(BreakpointRuleRecord, matchMethod);
        VYRE_COLUMN(BreakpointRuleRecord, matchModeRawValue);
        VYRE_COLUMN(BreakpointRuleRecord, interceptRequest);
        VYRE_COLUMN(BreakpointRuleRecord, interceptResponse);
        VYRE_COLUMN(BreakpointRuleRecord, sortOrder);
        static constexpr auto all = std::tuple{
            id, spaceId, folderId, isEnabled, name, matchPattern, matchMethod, matchModeRawValue, interceptRequest,
            interceptResponse, sortOrder};
    };
    friend bool operator==(const BreakpointRuleRecord& a, const BreakpointRuleRecord& b) { return recordsEqual(a, b); }
};

template <>
struct JSONCoding<BreakpointRuleRecord> : RecordJSONCoding<BreakpointRuleRecord> {};

}  // namespace vyre
