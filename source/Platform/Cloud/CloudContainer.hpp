#pragma once

// The container: a folder, shared between machines (and people) by whatever
// file-sync tool or network file system the user chooses. No file in it is
// ever written by two devices, so a sync tool never has two versions of one
// file to reconcile:
//
//   container.json                          {"format":1,"identifier":...}
//   accounts/<userRecordName>.json          an account's public keys, signed by it
//   zones/<owner>/<zone>/keys/<keyID>/<recipient>.key
//                                           the zone key, wrapped for one recipient, signed by the owner
//   zones/<owner>/<zone>/journals/<author>/<device>/<sequence>.batch
//                                           one device's immutable, signed, encrypted batches
//
// Every journal is read from a cursor (its last sequence and hash): a missing
// batch stops the journal until it arrives (a gap: said as a file the read
// stops at once a batch of the journal's lies beyond it, which is evidence of
// a deletion, not of a file still on its way), a file whose key has not
// arrived is read again later, a file that is not whole yet or does not
// verify stops the read where it lies (the reader says so once it stays as
// it is), and a batch that does not follow the one this reader took before
// (two different batches under one sequence) freezes the journal. A file is
// judged from its first bytes before it is read whole, and one that failed is
// not read again while it stays as it was. A zone key is random, wrapped with HPKE for each
// recipient: the owner, and the participants of the zone's shares, so a
// folder shared with other people shows each of them only the zones shared
// with them. Removing a participant rotates the key: later batches are
// unreadable to it.
//
// Blocking: every call reads or writes files. Call it off the main thread
// and off the event loops.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudContainerLayout.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Cloud/CloudFold.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"

namespace vyre {

// The account status the sync service reports, by its raw values.
enum class CloudAccountStatus : int {
    couldNotDetermine = 0,
    available = 1,
    restricted = 2,
    noAccount = 3,
    temporarilyUnavailable = 4,
};
std::string_view cloudAccountStatusName(CloudAccountStatus status);

// How far a reader has taken one journal.
struct CloudJournalCursor {
    std::int64_t sequence = 0;  // the last batch taken; 0 for none
    std::string hash;           // its hash
    bool frozen = false;        // a fork was seen: nothing more is taken
    friend bool operator==(const CloudJournalCursor&, const CloudJournalCursor&) = default;
};

// A file a journal's reading stopped at: there, but not (or not yet) a
// batch this reader can take. A reader waits for one still arriving and
// says so once it stays as it is (the same `content`).
struct CloudJournalStop {
    enum class Reason {
        unreadable,    // not a whole batch file (yet)
        unverifiable,  // whole, but not the batch its place says
        tooLarge,      // larger than a batch may be
        unusableKey,   // its zone key, wrapped for this reader, does not open with the reader's keys
        keyMissing,    // its zone key is not readable here (not arrived yet, or gone from the folder)
        notAFile,      // a folder, a symbolic link or anything else where a batch (or its journal's folder) belongs
        readFailed,    // there, but reading it failed (a network file system away): read again later
        missing,       // not there, while a later batch of the journal is: deleted, its author's device writes it back
    };
    CloudJournalID journal;
    std::filesystem::path file;
    std::int64_t sequence = 0;
    Reason reason = Reason::unreadable;
    std::string detail;   // why, for the log
    std::string content;  // a digest of the file as read
    friend bool operator==(const CloudJournalStop&, const CloudJournalStop&) = default;
};

struct CloudJournalRead {
    std::vector<CloudBatch> batches;  // verified, in sequence order
    CloudJournalCursor cursor;        // after them
    // The next batch file is there but could not be read (an I/O error, a
    // network file system away): where the journal ends is not known now.
    std::optional<std::string> failure = std::nullopt;
    // The next batch file is there but could not be taken yet (not whole,
    // its key not here, not verifiable, not a batch at all, not readable now).
    bool blocked = false;
    // That file, when it is not (or not yet) a batch this reader can take.
    std::optional<CloudJournalStop> stop = std::nullopt;
    std::size_t bytes = 0;  // of the batch files taken
};

// A device's journal made ready for its next batch (CloudContainer::settleJournal).
struct CloudJournalTail {
    CloudJournalCursor last;                        // the device's last batch
    std::vector<std::filesystem::path> movedAside;  // stray files, by their new names
};

// A batch sealed for a journal: as its readers take it, and its file.
struct CloudSealedBatch {
    CloudBatch batch;
    std::string bytes;
};

class CloudContainer {
public:
    static constexpr std::string_view descriptorFileName = CloudContainerLayout::descriptor;
    // What a reader keeps of one account but a zone's owner (the stamps,
    // places and parents of its versions that can count), and how many of
    // its journals that hold a batch it verified, or that hold only files
    // known not to verify, it reads: past either, that account's further
    // batches are left out. Honest use stays far below both.
    static constexpr std::int64_t maximumKeptBytesPerAccount = std::int64_t{64} << 20;
    static constexpr std::size_t maximumJournalsPerAccount = 1024;

    CloudContainer(std::filesystem::path folder, std::string identifier,
                   std::shared_ptr<CloudFileSystem> files = CloudFileSystem::posix());

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& identifier() const { return identifier_; }
    const CloudContainerLayout& layout() const { return layout_; }
    // The container folder's files, below it.
    const CloudRoot& root() const { return root_; }

    // No identity: noAccount. The folder missing or unreachable (or without
    // its descriptor yet): temporarilyUnavailable. Not writable: restricted.
    // Descriptor and account file as they should be: available. Anything
    // else: couldNotDetermine. Reads only.
    CloudAccountStatus status(const CloudIdentity* identity) const;

    // Makes the folder and its descriptor when they are missing (the
    // account program does, never the engine). Throws CloudError.
    void create() const;
    // Writes the account file of `identity` when it is missing (or does not
    // verify); one that verifies must hold the same keys, or CloudError
    // notAuthenticated is thrown (an identity damaged on its way here). Throws
    // CloudError.
    void registerAccount(const CloudIdentity& identity) const;
    // An account's public keys, when its file is there and verifies.
    std::optional<CloudAccountKeys> account(std::string_view userRecordName) const;

    // The key `identity` writes a zone with: the newest of the zone's keys
    // wrapped for it, or a new one written for it (only the owner makes one).
    struct ZoneKey {
        std::string keyID;
        std::string key;
    };
    ZoneKey writingKey(const CloudZoneID& zone, const CloudIdentity& identity) const;
    // A key of the zone by id, when one is wrapped for `identity` and verifies.
    // Throws CloudError notAuthenticated when the owner wrapped it for this
    // account, but it does not open with the identity's keys (an identity
    // imported from a damaged export): nothing of the zone is readable here.
    std::optional<std::string> readingKey(const CloudZoneID& zone, std::string_view keyID,
                                          const CloudIdentity& identity) const;

    // Wraps every key of the owner's zone for `recipient` (inviting it).
    void shareZoneKeys(const CloudZoneID& zone, const CloudAccountKeys& recipient, const CloudIdentity& owner) const;
    // A new key for the owner and `recipients`, newer than every other, so
    // the zone's later batches are unreadable to everyone else (removing).
    ZoneKey rotateZoneKey(const CloudZoneID& zone, const std::vector<CloudAccountKeys>& recipients,
                          const CloudIdentity& owner) const;

    bool zoneExists(const CloudZoneID& zone) const;
    // The zones of one owner, by the names of their folders.
    std::vector<CloudZoneID> zones(std::string_view ownerName) const;
    // The zone as `identity` can read it now, folded from its start: the
    // owner's journals, then those of the accounts its shares list (nobody
    // else's writes can count), each up to its first gap, file it cannot take
    // or read error (added to `stops` when given): a journal only ever stops
    // itself. Of the others only what can count is kept (CloudZoneFold::
    // ownersComplete), and only the fields of the owner's shares; another
    // account's batches past what a reader keeps of one account are left
    // out, as its journals are past their number.
    CloudZoneFold fold(const CloudZoneID& zone, const CloudIdentity& identity,
                       std::vector<CloudJournalStop>* stops = nullptr) const;
    // The authors with journals in a zone, and an author's journals, by the
    // names of their folders (a name that is not a folder is none).
    std::vector<std::string> authors(const CloudZoneID& zone) const;
    std::vector<CloudJournalID> journals(const CloudZoneID& zone, std::string_view author) const;
    // Every journal of the zone.
    std::vector<CloudJournalID> journals(const CloudZoneID& zone) const;
    // The journals of an author a reader looks at now, given how far it took
    // each (`taken`; none: not yet): all but those past `bound` of the ones
    // that hold no batch it took and whose first batch is a file that failed
    // here as it is now, which cost no read. A file new or changed there is
    // always looked at, so junk planted before an honest device's first batch
    // never keeps it out. What is left out is logged once.
    std::vector<CloudJournalID> journalsToRead(const CloudZoneID& zone, std::string_view author,
                                               const std::map<CloudJournalID, CloudJournalCursor>& taken,
                                               std::size_t bound) const;
    // At most `limit` batches that follow `from`, stopping after the one
    // that brings what was read to `byteBudget`. A file is read whole only
    // when its first bytes may be the batch its name says
    // (CloudBatchFile::checkHead); one that is not whole, does not verify or
    // is too large is remembered by its identity and stops the read the same
    // way, unread, while it stays as it was.
    static constexpr std::size_t readBudget = std::size_t{64} << 20;
    CloudJournalRead read(const CloudJournalID& journal, const CloudJournalCursor& from,
                          const CloudBatchFile::ZoneKeyLookup& zoneKey, std::size_t limit = 64,
                          std::size_t byteBudget = readBudget) const;
    // Whether a batch after `from` is there to read, or one lies beyond the
    // missing next one (a gap `read` says). A cheap look: the journal's
    // folder is listed (and the lowest batch names beyond the gap checked)
    // only when it changed since.
    bool hasBatchAfter(const CloudJournalID& journal, const CloudJournalCursor& from) const;

    // Appends the entries to this device's journal after `last` (its last
    // batch), as one batch or more of the size the format allows, and
    // answers them as written. Throws CloudError: quotaExceeded when the
    // disk is full, permissionFailure, networkUnavailable, and internalError
    // when another machine has written this journal's next batch.
    std::vector<CloudBatch> append(const CloudJournalID& journal, const CloudJournalCursor& last,
                                   const std::vector<CloudRecordEntry>& entries, const CloudIdentity& identity) const;
    // The batches `append` writes, sealed but not written.
    std::vector<CloudSealedBatch> seal(const CloudJournalID& journal, const CloudJournalCursor& last,
                                       const std::vector<CloudRecordEntry>& entries,
                                       const CloudIdentity& identity) const;
    // Writes a batch file under its sequence, never over anything there:
    // false when the name is taken. The journal's folder and those on its way
    // are made first, and whatever lies where one of them belongs and is no
    // folder (a file, a symbolic link) is moved aside (added to `movedAside`).
    // Throws CloudError.
    bool writeBatch(const CloudJournalID& journal, std::int64_t sequence, std::string_view bytes,
                    std::vector<std::filesystem::path>* movedAside = nullptr) const;
    // The bytes of the file at a batch's name; nothing when nothing is there,
    // or no file, or one larger than `limit`. Throws CloudError when it
    // cannot be read.
    std::optional<std::string> batchFile(const CloudJournalID& journal, std::int64_t sequence,
                                         std::size_t limit = CloudBatchFile::maximumSize) const;
    // The batch names in the journal's folder, by sequence, with what each
    // is; none when the folder (or one on its way) is missing or no folder.
    // Throws CloudError.
    std::map<std::int64_t, CloudEntryKind> batchEntries(const CloudJournalID& journal) const;
    // Gives what lies at a batch's (or a wrapped key's) name a name no reader
    // takes, with a warning that says `why`; answers the new name, nothing
    // when it was gone. Throws CloudError.
    std::optional<std::filesystem::path> moveAsideBatch(const CloudJournalID& journal, std::int64_t sequence,
                                                        std::string_view why) const;
    std::optional<std::filesystem::path> moveAsideKeyFile(const CloudZoneID& zone, std::string_view keyID,
                                                          std::string_view recipient, std::string_view why) const;
    // The wrapped zone keys in a zone's folder: key id → recipient → what
    // lies at its name. None when the folder (or one on its way) is missing
    // or no folder. Throws CloudError.
    std::map<std::string, std::map<std::string, CloudEntryKind>> keyEntries(const CloudZoneID& zone) const;
    // The file at a wrapped key's name when it is one the zone's owner
    // (`owner`, this device's account) signed for that place; nothing else.
    // Throws CloudError when it cannot be read.
    std::optional<std::string> ownersKeyFile(const CloudZoneID& zone, std::string_view keyID,
                                             std::string_view recipient, const CloudIdentity& owner) const;
    // Writes a wrapped key's file at its name, never over anything there:
    // false when the name is taken. Folders as `writeBatch` makes them.
    bool writeKeyFile(const CloudZoneID& zone, std::string_view keyID, std::string_view recipient,
                      std::string_view bytes, std::vector<std::filesystem::path>* movedAside = nullptr) const;
    std::filesystem::path keyFile(const CloudZoneID& zone, std::string_view keyID, std::string_view recipient) const;
    // What a writer is told when a batch of its own device is not the one it wrote.
    static CloudError anotherMachineWrites();
    // The last batch this device wrote to its journal, found in the folder.
    CloudJournalCursor lastWritten(const CloudJournalID& journal, const CloudIdentity& identity) const;
    // This device's journal made ready for its next batch. From `known` (the
    // last batch the device remembers writing; none: the highest batch name
    // in the folder), each batch of the device's that follows, chained to the
    // one before, is taken as written (the device wrote it before it could
    // remember it). Anything else at one of those names (a file that is no
    // such batch, a folder, a symbolic link) is moved aside, with a warning:
    // its name gets a suffix no reader takes, so the device writes on. A
    // journal folder that is no folder holds nothing to settle. The files of
    // the batches taken go to `taken`, in order. Throws CloudError:
    // internalError when a batch of this device follows another than its own
    // (the data folder copied to a second machine), and the file system's
    // errors.
    CloudJournalTail settleJournal(const CloudJournalID& journal, const std::optional<CloudJournalCursor>& known,
                                   const CloudIdentity& identity, std::vector<std::string>* taken = nullptr) const;

    std::filesystem::path zoneFolder(const CloudZoneID& zone) const;
    std::filesystem::path journalFolder(const CloudJournalID& journal) const;

private:
    // The folders in `folder` (none when it is missing or no folder), sorted.
    std::vector<std::string> folders(const std::string& folder) const;
    // The names in a journal's folder (none when it is missing or no folder).
    std::vector<std::string> batchNames(const std::string& folder) const;
    std::optional<std::filesystem::path> moveAside(const std::string& name, std::string_view why) const;
    void writeKey(const CloudZoneID& zone, const ZoneKey& key, double created, const CloudAccountKeys& recipient,
                  const CloudIdentity& owner) const;
    // Makes `folder`, inside the container folder, walking down from it: what
    // lies where a folder belongs and is none (a file, a symbolic link,
    // anything else) is moved aside first, so a writer never writes through
    // a link or into what is not a folder. The container folder itself is
    // the user's choice (it may be a link) and must be there, with its
    // descriptor: anything else is a folder not mounted (or synced) yet.
    void makeFolder(const std::string& folder, std::vector<std::filesystem::path>* movedAside) const;
    // Whether `folder` and every folder on its way below the container folder are folders.
    bool isPlainFolder(const std::string& folder) const;
    // The sequence of a batch of the journal after `missing` (signed by its
    // author for its place), nothing when none lies there.
    std::optional<std::int64_t> batchBeyond(const CloudJournalID& journal, std::int64_t missing,
                                            std::optional<CloudFileIdentity> folder = std::nullopt) const;
    // The keys of the zone wrapped for `identity`, oldest first.
    std::vector<ZoneKey> readableKeys(const CloudZoneID& zone, const CloudIdentity& identity,
                                      double* newestCreated) const;
    // What a file that failed at a batch's name was, remembered while it stays as it was.
    struct Failure {
        CloudFileIdentity identity;
        CloudJournalStop::Reason reason = CloudJournalStop::Reason::unreadable;
        std::string detail;
        std::string content;
    };
    std::optional<Failure> rememberedFailure(const std::string& file,
                                             const std::optional<CloudFileIdentity>& identity) const;
    void rememberFailure(const std::string& file, const std::optional<CloudFileIdentity>& identity,
                         const CloudJournalStop& stop) const;
    // Whether the file at a batch's name is one that failed here before, as it is now: no batch while it stays.
    bool failsAsBefore(const std::string& file) const;
    std::optional<std::string> loadKey(const CloudZoneID& zone, std::string_view keyID, const CloudIdentity& identity,
                                       double* created) const;

    std::filesystem::path folder_;
    std::string identifier_;
    std::shared_ptr<CloudFileSystem> files_;
    CloudContainerLayout layout_;
    CloudRoot root_;
    mutable std::mutex mutex_;
    // Unwrapped keys, by zone, key id and the identity they were unwrapped for.
    mutable std::map<std::tuple<CloudZoneID, std::string, std::string>, std::string> keys_;
    mutable std::set<std::string> reported_;  // files already logged
    // Of journals' folders as they were: the files at batch names in each, and of those checked whether
    // they are batches (signed by the journal's author for their place); looked at again once the folder changed.
    struct Listed {
        CloudFileIdentity folder;
        std::vector<std::int64_t> names;  // sorted
        std::map<std::int64_t, bool> batches;
    };
    mutable std::map<std::string, Listed> listed_;  // by folder name
    mutable std::map<std::string, Failure> failures_;  // by file name, at most kRememberedFailures
};

}  // namespace vyre
