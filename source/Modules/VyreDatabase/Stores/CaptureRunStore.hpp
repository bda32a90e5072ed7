#pragma once

// A stored capture run as a whole: its summary for readers, and the four
// changes made to it. The operations run inside the caller's write (they
// open, commit and roll back nothing), and a run id that matches no row is
// no error: nothing changes.
//
//     co_await pool->asyncWrite([id](Database& db) { CaptureRunStore::setPinned(true, id, db); });

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"

namespace vyre {

// Every column of a run in usable form (dates, the tag list, the session
// type), with the rule count but not the rules snapshot itself.
struct CaptureRunSummary {
    UUID id;
    UUID spaceId;
    std::string name;
    Date startedAt;
    std::optional<Date> completedAt;
    bool isPinned = false;
    std::int64_t transactionCount = 0;
    std::int64_t webSocketMessageCount = 0;
    std::int64_t storedPayloadByteCount = 0;
    std::vector<std::string> tags;
    std::optional<std::string> environment;
    std::optional<std::string> deviceLabel;
    std::optional<std::string> clientSummary;
    std::optional<std::string> notes;
    SessionType sessionType = SessionType::snapshot;
    std::optional<Date> archivedAt;
    std::int64_t ruleCount = 0;

    explicit CaptureRunSummary(const CaptureRunRecord& record);

    friend bool operator==(const CaptureRunSummary&, const CaptureRunSummary&) = default;
};

namespace CaptureRunStore {

// Deletes the run and everything recorded under it, each child table by its
// own statement (payloads, messages, bodies, transactions, then the run), so
// nothing depends on the schema's cascades.
void deleteRun(const UUID& runID, Database& db);
// Sets or (with nothing) clears the archive time.
void setArchivedAt(std::optional<Date> archivedAt, const UUID& runID, Database& db);
void setPinned(bool isPinned, const UUID& runID, Database& db);
// The name as given: not trimmed, may be empty.
void rename(const UUID& runID, const std::string& name, Database& db);

}  // namespace CaptureRunStore

}  // namespace vyre
