#pragma once

// The ledger of rules that AI clients created: for each, its Space, kind,
// creation time and client. A program that shows rules asks it whether a rule
// came from an AI client. Kept under "mcp.agentRules" in a preferences
// domain, written through on every change; the core process itself keeps no
// ledger (while no app is attached the coordinator's own set of agent rule
// ids decides which breakpoints hold). Main thread only.
//
// Loading keeps every entry it can read and skips the others, so one entry
// of an unknown kind does not wipe the ledger at the next save.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/Preferences/PreferenceDomain.hpp"

namespace vyre {

class MCPAgentRules {
public:
    struct Entry {
        enum class Kind { breakpoint, mapLocal, rewrite };

        UUID ruleID;  // at most one entry per rule
        UUID spaceID;
        Kind kind = Kind::breakpoint;
        Date createdAt;
        std::string client;  // the creating client's display name

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    enum class Property { entries };
    static constexpr std::string_view storageKey = "mcp.agentRules";

    explicit MCPAgentRules(PreferenceDomain defaults);
    MCPAgentRules(const MCPAgentRules&) = delete;
    MCPAgentRules& operator=(const MCPAgentRules&) = delete;

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    // Oldest first.
    const std::vector<Entry>& entries() const { return entries_; }
    bool contains(const UUID& ruleID) const;
    std::unordered_set<UUID> ruleIDs(const UUID& spaceID) const;

    // A rule already recorded keeps its first entry; nothing is written then.
    void record(const UUID& ruleID, Entry::Kind kind, const UUID& spaceID, std::string client, Date createdAt);
    // Writes even when the rule had no entry.
    void forget(const UUID& ruleID);
    // Drops the Space's entries whose rule is not in `existing`; writes only
    // when something was dropped.
    void prune(const std::unordered_set<UUID>& existing, const UUID& spaceID);

    // The stored JSON: an array of {"ruleID", "spaceID", "kind", "createdAt",
    // "client"}, kept in the domain as Base64 text (the domain's form of byte
    // data). Throws JSONEncodeError for a time that is not a number.
    static std::string encode(const std::vector<Entry>& entries);
    // Every element that is a complete entry of a known kind, in order; text
    // that is not a JSON array gives none.
    static std::vector<Entry> decode(std::string_view json);

private:
    void save();
    void setEntries(std::vector<Entry> entries);

    PreferenceDomain defaults_;
    std::vector<Entry> entries_;
    mutable ObservationRegistrar registrar_;
};

std::string_view rawValue(MCPAgentRules::Entry::Kind kind);

}  // namespace vyre
