#pragma once

// One recorded capture run, a row of "captureRunRecords". A run is either a
// recording, whose row is written when recording starts and kept up to date
// while traffic is recorded into it, or a snapshot saved in one piece. Every
// transaction, body and WebSocket row below it carries the run's id in its
// `captureRunId`, and deleting the run's row takes them with it. The table
// is local: the sync engine shares none of the capture tables.
//
// Reading a stored run never fails on its JSON columns: tags that do not
// read are none, a rules snapshot that does not read is absent, and any
// session type text but "recorded" is a snapshot.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"

namespace vyre {

enum class SessionType : std::uint8_t { recorded, snapshot };

// "recorded", "snapshot".
std::string_view rawValue(SessionType type);
template <>
std::optional<SessionType> fromRawValue<SessionType>(std::string_view text);

// The rules in force when a run was captured, each list in the order given,
// and the folder path ("Outer/Inner") of every captured rule inside a folder.
struct CapturedRuleSet {
    std::vector<RewriteRule> rewriteRules;
    std::vector<MapLocalRule> mapLocalRules;
    std::vector<BreakpointRule> breakpointRules;
    std::map<UUID, std::string> folderPaths;

    std::size_t ruleCount() const { return rewriteRules.size() + mapLocalRules.size() + breakpointRules.size(); }
    bool hasRules() const { return ruleCount() > 0; }

    friend bool operator==(const CapturedRuleSet&, const CapturedRuleSet&) = default;
};

// {"rewriteRules":[...],"mapLocalRules":[...],"breakpointRules":[...],
// "folderPaths":["<UUID>","Outer/Inner",...]}: each rule in its own form, the
// paths as alternating ids and texts (the form the app's coder gives a map
// keyed by ids). The three rule lists are required; missing paths are none.
template <>
struct JSONCoding<CapturedRuleSet> {
    static void write(JSONWriter& writer, const CapturedRuleSet& rules);
    static CapturedRuleSet read(const JSONReader& reader);
};

struct CaptureRunRecord {
    UUID id;
    UUID spaceId;
    std::string name;
    double startedAtTimeInterval = 0;  // seconds since 2001-01-01 00:00:00 UTC
    std::optional<double> completedAtTimeInterval;  // absent while a recording runs
    bool isPinned = false;
    std::int64_t transactionCount = 0;
    std::int64_t webSocketMessageCount = 0;
    std::int64_t storedPayloadByteCount = 0;
    std::optional<Blob> tagsData;  // a JSON array of strings; absent for no tags
    std::optional<std::string> environment;
    std::optional<std::string> deviceLabel;
    std::optional<std::string> clientSummary;
    std::optional<std::string> notes;
    std::string sessionTypeRawValue;
    std::optional<double> archivedAtTimeInterval;
    std::optional<Blob> rulesSnapshotData;  // CapturedRuleSet JSON; absent for no rules
    std::int64_t ruleSnapshotCount = 0;

    // A run as the recorder and the snapshot writer describe it.
    struct Inputs {
        UUID id{};
        UUID spaceID{};
        std::string name{};
        Date startedAt{};
        std::optional<Date> completedAt{};
        bool isPinned = false;
        std::int64_t transactionCount = 0;
        std::int64_t webSocketMessageCount = 0;
        std::int64_t storedPayloadByteCount = 0;
        std::vector<std::string> tags{};
        std::optional<std::string> environment{};
        std::optional<std::string> deviceLabel{};
        std::optional<std::string> clientSummary{};
        std::optional<std::string> notes{};
        SessionType sessionType = SessionType::recorded;
        std::optional<Date> archivedAt{};
        std::optional<CapturedRuleSet> rulesSnapshot{};
    };
    // The rule count is that of the rule set, whether or not its JSON could be written.
    static CaptureRunRecord make(const Inputs& inputs);

    // Nothing for no tags (or tags that cannot be written).
    static std::optional<Blob> encodeTags(const std::vector<std::string>& tags);
    // Nothing for no rule set, one without rules (whatever its paths), or one
    // that cannot be written.
    static std::optional<Blob> encodeRulesSnapshot(const std::optional<CapturedRuleSet>& rules);

    std::optional<Date> completedAt() const;
    std::optional<Date> archivedAt() const;
    std::vector<std::string> tags() const;
    SessionType sessionType() const;
    std::optional<CapturedRuleSet> rulesSnapshot() const;

    static constexpr std::string_view tableName = "captureRunRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(CaptureRunRecord, id);
        VYRE_COLUMN(CaptureRunRecord, spaceId);
        VYRE_COLUMN(CaptureRunRecord, name);
        VYRE_COLUMN(CaptureRunRecord, startedAtTimeInterval);
        VYRE_COLUMN(CaptureRunRecord, completedAtTimeInterval);
        VYRE_COLUMN(CaptureRunRecord, isPinned);
        VYRE_COLUMN(CaptureRunRecord, transactionCount);
        VYRE_COLUMN(CaptureRunRecord, webSocketMessageCount);
        VYRE_COLUMN(CaptureRunRecord, storedPayloadByteCount);
        VYRE_COLUMN(CaptureRunRecord, tagsData);
        VYRE_COLUMN(CaptureRunRecord, environment);
        VYRE_COLUMN(CaptureRunRecord, deviceLabel);
        VYRE_COLUMN(CaptureRunRecord, clientSummary);
        VYRE_COLUMN(CaptureRunRecord, notes);
        VYRE_COLUMN(CaptureRunRecord, sessionTypeRawValue);
        VYRE_COLUMN(CaptureRunRecord, archivedAtTimeInterval);
        VYRE_COLUMN(CaptureRunRecord, rulesSnapshotData);
        VYRE_COLUMN(CaptureRunRecord, ruleSnapshotCount);
        static constexpr auto all =
            std::tuple{id,       spaceId,          name,          startedAtTimeInterval,  completedAtTimeInterval,
                       isPinned, transactionCount, webSocketMessageCount, storedPayloadByteCount, tagsData,
                       environment, deviceLabel,   clientSummary, notes,                  sessionTypeRawValue,
                       archivedAtTimeInterval, rulesSnapshotData, ruleSnapshotCount};
    };
    friend bool operator==(const CaptureRunRecord& a, const CaptureRunRecord& b) { return recordsEqual(a, b); }
};

// The 18 field names as keys; bytes as Base64; absent optionals left out.
template <>
struct JSONCoding<CaptureRunRecord> : RecordJSONCoding<CaptureRunRecord> {};

}  // namespace vyre
