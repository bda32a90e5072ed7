#pragma once

// The sync engine's work on the workspace database and its metadatabase
// (FileSyncMetadatabase.hpp), each a function over the writer's handle inside
// the caller's write transaction:
//
// - fold: the visible version of every record, the greatest by stamp of the
//   versions folded so far (CloudFold.hpp), kept in "syncServerRecords";
// - apply: the visible versions not applied yet turned into rows (tracking
//   paused), parents before children and deletions children first. A row
//   with a pending local change is left as it is: its change is stamped when
//   sent, after everything folded here, so it wins. A record whose parent
//   row is not here yet waits for a later fetch. A record that is not a row
//   of a synced table as SyncedTables.hpp checks it is refused with a log line,
//   and so is one that climbs a zone's walls: a version of a zone applies only
//   to a row that hangs, by its parent columns, from the zone's root (for
//   the account's own zone, from rows of the account's zones), and never
//   moves a row, or its metadata, from another zone, unless this account's
//   own devices move it between this account's zones;
// - pending changes: the rows to send, as container entries, and their
//   confirmation once written;
// - the engine's cursors and small state, and deleting the local data.
//
// Own zones carry the stand-in owner name in the metadata and the user's
// record name in the container; `me` is that name.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudFold.hpp"
#include "Platform/Database/Database.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"

namespace vyre::SyncRecordStore {

std::optional<std::string> state(Database& db, std::string_view key);
void setState(Database& db, std::string_view key, std::string_view value);
void removeState(Database& db, std::string_view key);

// The Lamport clock: above every stamp written here, and every stamp folded
// up to a ceiling far past any honest one (a stamp far ahead spends no
// device's stamps).
std::int64_t clock(Database& db);

std::map<CloudJournalID, CloudJournalCursor> cursors(Database& db, const CloudZoneID& zone);
void saveCursor(Database& db, const CloudJournalID& journal, const CloudJournalCursor& cursor);

// Folds authorized versions into the visible ones; those that change it are
// marked to apply unless `applied` (the device's own, already rows here).
// Answers how many records changed.
std::size_t fold(Database& db, const std::vector<CloudRecordVersion>& versions, bool applied = false);

// The visible version of a record, if any has been folded.
std::optional<CloudRecordVersion> visibleVersion(Database& db, const CloudRecordID& id);

struct ApplyReport {
    std::size_t saved = 0;
    std::size_t deleted = 0;
    std::size_t keptLocal = 0;  // a pending local change was left in place
    std::size_t waiting = 0;    // the parent row is not here yet
    std::size_t refused = 0;
    // Of those refused, versions that name a row this device keeps in
    // another zone of its own; the first as "<record> in <owner>/<zone>,
    // kept in <owner>/<zone>".
    std::size_t misplaced = 0;
    std::string firstMisplaced;
    friend bool operator==(const ApplyReport&, const ApplyReport&) = default;
};
// `ownZoneName` names the account's own default zone; the roots of the
// other zones are the Spaces their names give ("Space-<id>") and, of another
// account's zone, the root of the share accepted here.
ApplyReport applyServerChanges(Database& db, const std::string& me,
                               std::string_view ownZoneName = SyncMetadatabase::defaultZoneName);

// A share of another account's accepted here: its zone is fetched, its
// hierarchy applied.
struct AcceptedShare {
    CloudZoneID zone;
    std::string shareName;
    std::string rootRecordName;
    friend bool operator==(const AcceptedShare&, const AcceptedShare&) = default;
};
std::vector<AcceptedShare> acceptedShares(Database& db);
void setAcceptedShares(Database& db, const std::vector<AcceptedShare>& shares);
// The shares accepted here are the account's own: when its local data goes
// they are kept for it, and when the local data is that account's again they
// are joined again, so a participant that signs out and in again keeps its
// shared Spaces (each zone's fold still judges whether the share lists it).
void keepAcceptedShares(Database& db, const std::string& account);
void rejoinKeptShares(Database& db, const std::string& account);

// One pending change as an entry of the zone it goes to (its stamp is given
// when it is sent).
struct Outgoing {
    PersonalSyncEngine::RecordKey key;
    CloudZoneID zone;
    CloudRecordEntry entry;
    std::int64_t changeSerial = 0;
};
std::vector<Outgoing> pendingChanges(Database& db, const std::string& me);
// The entries as written (in `written`, in the order of `sent`): their
// versions become the known server versions, and the pending mark is
// cleared where the row did not change again meanwhile.
void confirmSent(Database& db, const std::vector<Outgoing>& sent, const std::vector<CloudBatch>& written,
                 const std::string& me);

// Empties the synced tables (the Default Space's row cannot be deleted and
// stays), the metadata, the folded versions and the cursors; then marks
// what stayed to be sent. What each row in step with its zone held is noted
// first (syncRestoredRows): a reseed's copy that stays the same is known as
// one, while an unsent change, or one made later, is a change of this device's.
void deleteLocalData(Database& db);

// Puts back in its zone each Space of the account's that the account's own
// default zone keeps here while one of the account's own zones
// ("Space-<id>") holds the Space's record: a shared Space whose rows came
// back without their place (a reseed after a sign-out and a sign-in) or
// that a device sent to the default zone. The Space and what hangs from it
// in the default zone move there. A row written back by a reseed as it was
// in step with its zone, the same since, takes the zone's version (so what
// others changed meanwhile stays); any other change stays pending, to be
// sent there. Answers, as deletions for the default zone naming the zone
// they moved to, the records the default zone holds, so the account's
// other devices move them too. Call it after the zones are folded, before
// their versions are applied.
std::vector<Outgoing> placeInOwnZones(Database& db, const std::string& me,
                                      std::string_view ownZoneName = SyncMetadatabase::defaultZoneName);

// Zones folded whole (a share's zone, the user's or another's): the zone's
// visible versions become `visible` (records missing from it count as
// deleted, and come back as they were when they show again); those that
// change are marked to apply. A save folded without its fields takes those
// `fieldsOf` answers; one it answers nothing for leaves its record as it is
// (added to `withoutFields`). Answers how many changed.
std::size_t replaceZone(Database& db, const CloudZoneID& zone, const std::vector<CloudRecordVersion>& visible,
                        const std::function<std::optional<std::string>(const CloudRecordVersion&)>& fieldsOf = {},
                        std::vector<CloudRecordVersion>* withoutFields = nullptr);

// Such a zone is folded from what earlier folds kept of it and the batches
// read since from its cursors, so a batch read once is never read again and
// one rewritten under its sequence never follows the one read (its journal
// freezes). What is kept is what still decides the fold: every batch's hash,
// the owner's greatest version per record, and every other author's version
// that no greater one of the owner's hides, with its fields only while it is
// visible. The cursors of the zone's journals, none when nothing is kept of
// the zone (it is read from its start).
std::map<CloudJournalID, CloudJournalCursor> keptCursors(Database& db, const CloudZoneID& zone);
// Whether the zone is to be folded again from what is kept, with nothing new read.
bool needsRefold(Database& db, const CloudZoneID& zone);
// About how many bytes the zone keeps of each author but the owner (of
// `authors` alone, when given: a look at those authors' versions only).
std::map<std::string, std::int64_t> keptBytes(Database& db, const CloudZoneID& zone,
                                              const std::set<std::string>* authors = nullptr);
// The accounts the zone's shares list (as of its last fold): whose journals
// can hold writes that count, now or in a span already closed; nobody else's
// are read. Active: listed by a live share and not removed.
struct ZoneParticipant {
    std::string account;
    bool active = false;
    friend bool operator==(const ZoneParticipant&, const ZoneParticipant&) = default;
};
std::vector<ZoneParticipant> zoneParticipants(Database& db, const CloudZoneID& zone);
// What this device keeps of the zone, folded: enough to judge and close spans.
CloudZoneFold keptZone(Database& db, const CloudZoneID& zone);

// A batch folded before, to read again (from `after`) for fields no longer kept.
struct KeptBatch {
    CloudJournalID journal;
    std::int64_t sequence = 0;
    CloudJournalCursor after;  // the batch before it
    std::string hash;          // its hash as folded
    friend bool operator==(const KeptBatch&, const KeptBatch&) = default;
};

struct SharedZoneFold {
    bool gone = false;  // the share stopped or no longer includes this account: the zone was forgotten
    std::size_t changed = 0;
    // The share archive of each root whose share was folded (none: no live share).
    std::vector<std::pair<std::string, std::optional<std::string>>> shareColumns;
    std::vector<ZoneParticipant> participants;  // as zoneParticipants
    // Visible versions whose fields are not kept: their records stay as they
    // are until these batches are read again (supplyFields).
    std::vector<KeptBatch> needsFields;
};
// Folds `batches` (read from the zone's kept cursors, which `read` moves on)
// into the zone: one of the user's own zones, or another account's whose
// share was accepted here, of which only the share's hierarchy becomes rows.
// A participant's save no reader can make a row of (its fields name another
// id, table or parent than its entry) counts for nothing.
SharedZoneFold foldSharedZone(Database& db, const CloudZoneID& zone, const std::vector<CloudBatch>& batches,
                              const std::vector<std::pair<CloudJournalID, CloudJournalCursor>>& read,
                              const std::string& me);
// Batches read again for fields: the kept versions of those that are the
// batches folded before get their fields back, and the zone is folded again.
// Answers how many versions got them.
std::size_t supplyFields(Database& db, const CloudZoneID& zone, const std::vector<CloudBatch>& batches);
// How every reader will judge `entries` written as the batch `sequence` of
// `journal`, against what this device keeps of the zone: one verdict per entry.
std::vector<CloudShareRules::Verdict> judge(Database& db, const CloudZoneID& zone, const CloudJournalID& journal,
                                            std::int64_t sequence, const std::vector<CloudRecordEntry>& entries);
// The zone's local rows (tracking paused), metadata, versions and cursors gone.
void forgetZone(Database& db, const CloudZoneID& zone, const std::string& me);
// The share column of a root record's metadata.
void setShare(Database& db, const std::string& rootRecordName, const std::optional<std::string>& archive);

// Moves a root row's hierarchy to another zone of the user's (to be sent
// there) and answers the records of it the old zone holds, as deletions
// for the old zone.
std::vector<Outgoing> moveHierarchy(Database& db, std::string_view rootTable, const UUID& rootID,
                                    const CloudZoneID& to, const std::string& me);
// The zone a row's metadata places it in (container form), if it has metadata.
std::optional<CloudZoneID> zoneOf(Database& db, std::string_view table, const UUID& id, const std::string& me);

// Changes the zone's share refuses this account that are not kept to send
// later: of a row the zone holds, no longer pending and written back from the
// zone's visible state at its next fold; a deletion of what the zone never
// held, settled.
void revertRefused(Database& db, const std::vector<Outgoing>& refused);

// The column form of a version as the metadata keeps it.
std::string serverRecordBlob(const CloudRecordVersion& version, const std::string& me, bool withFields);

}  // namespace vyre::SyncRecordStore
