#pragma once

// What the three rule records share: the engine rule's head (id, switch,
// name, pattern, method and match mode, the mode kept as raw text) and the
// owning Space.

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Rules/MatchMode.hpp"

namespace vyre::rulerecord {

// Writing gives only "glob" or "regex".
inline std::string matchModeText(MatchMode mode) { return std::string(rawValue(mode)); }

// Exactly "regex" is regex; every other text, other letter cases included, is glob.
inline MatchMode matchMode(std::string_view text) {
    return text == rawValue(MatchMode::regex) ? MatchMode::regex : MatchMode::glob;
}

// A record at the top level of the Space's tree with the rule's head.
template <class Record, class Rule>
Record withHead(const Rule& rule, std::int64_t sortOrder, const UUID& spaceID) {
    Record record;
    record.id = rule.id;
    record.spaceId = spaceID;
    record.isEnabled = rule.isEnabled;
    record.name = rule.name;
    record.matchPattern = rule.matchPattern;
    record.matchMethod = rule.matchMethod;
    record.matchModeRawValue = matchModeText(rule.matchMode);
    record.sortOrder = sortOrder;
    return record;
}

// An engine rule with the record's head; Space, folder and position have no place in it.
template <class Rule, class Record>
Rule ruleWithHead(const Record& record) {
    Rule rule;
    rule.id = record.id;
    rule.isEnabled = record.isEnabled;
    rule.name = record.name;
    rule.matchPattern = record.matchPattern;
    rule.matchMethod = record.matchMethod;
    rule.matchMode = matchMode(record.matchModeRawValue);
    return rule;
}

}  // namespace vyre::rulerecord
