#pragma once

// Reads the container's journals from cursors, trusting signatures, never
// places. Every journal is read from a cursor (its last sequence and hash):
// a missing batch stops the journal until it arrives (a gap: said as a file
// the read stops at once a batch of the journal's lies beyond it, which is
// evidence of a deletion, not of a file still on its way), a file whose key
// has not arrived is read again later, a file that is not whole yet or does
// not verify stops the read where it lies, and a batch that does not follow
// the one taken before (two different batches under one sequence) freezes
// the journal. A file is judged from its first bytes before it is read
// whole, and one that failed is not read again while it stays as it was.
// A journal its account retired (CloudJournalEnd) ends where the statement
// says: nothing beyond it is taken or looked for, so no gap lies there.
//
// The reader remembers what it found (files that failed, journal folders
// listed) and keeps no lock: it is one thread's. Blocking: call it off the
// main thread and off the event loops.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudContainerLayout.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Cloud/CloudFold.hpp"
#include "Platform/Cloud/CloudJournalEnd.hpp"

namespace vyre {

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

    // Whether the stop speaks for a device that wrote there, the journal read
    // up to `from`: a journal that held a verified batch, or a file its author
    // signed for its place (one whose key is not here, one beyond a gap), or
    // one that could not be read now. Anything else in a journal that never
    // held a verified batch is junk anyone may have put there: it blames no
    // device and stops no one.
    bool blamesItsDevice(const CloudJournalCursor& from) const;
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

class CloudJournalReader {
public:
    // What a reader keeps of one account but a zone's owner (the stamps,
    // places and parents of its versions that can count), and how many of
    // its journals that hold a batch it verified, or that hold only files
    // known not to verify, it reads: past either, that account's further
    // batches are left out. Honest use stays far below both.
    static constexpr std::int64_t maximumKeptBytesPerAccount = std::int64_t{64} << 20;
    static constexpr std::size_t maximumJournalsPerAccount = 1024;
    // What one read takes of batch files at most.
    static constexpr std::size_t readBudget = std::size_t{64} << 20;

    // Reads below `root`, whose folder is the container `identifier` names,
    // judging change times by `clock`.
    CloudJournalReader(const CloudRoot& root, std::string identifier, CloudClock clock = systemCloudClock());
    CloudJournalReader(const CloudJournalReader&) = delete;
    CloudJournalReader& operator=(const CloudJournalReader&) = delete;

    // The zones of one owner, by the names of their folders.
    std::vector<CloudZoneID> zones(std::string_view ownerName) const;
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
                                               std::size_t bound);
    // At most `limit` batches that follow `from`, stopping after the one
    // that brings what was read to `byteBudget`. A file is read whole only
    // when its first bytes may be the batch its name says
    // (CloudBatchFile::checkHead); one that is not whole, does not verify or
    // is too large is remembered by its identity and stops the read the same
    // way, unread, while it stays as it was.
    CloudJournalRead read(const CloudJournalID& journal, const CloudJournalCursor& from,
                          const CloudBatchFile::ZoneKeyLookup& zoneKey, std::size_t limit = 64,
                          std::size_t byteBudget = readBudget);
    // Whether a batch after `from` is there to read, or one lies beyond the
    // missing next one (a gap `read` says). A cheap look: the journal's
    // folder is listed (and the lowest batch names beyond the gap checked)
    // only when it changed since.
    bool hasBatchAfter(const CloudJournalID& journal, const CloudJournalCursor& from);
    // Where the journal's account ended it (CloudJournalEnd), nothing while
    // it did not: a statement that is not the author's own, or that is of
    // another container folder (its zone key is not this zone's, or the batch
    // at its end here is another one), is logged once and changes nothing.
    // Read again only once its file changed.
    std::optional<CloudJournalEnd> journalEnd(const CloudJournalID& journal);
    // The zone as the holder of `zoneKey` can read it now, folded from its
    // start in rounds (readRound, with a reader's bounds): the owner's
    // journals, then those of the accounts its shares list (nobody else's
    // writes can count), each up to its first gap, file it cannot take or
    // read error (added to `stops` when given): a journal only ever stops
    // itself. Of the others only what can count is kept
    // (CloudZoneFold::ownersComplete), and only the fields of the owner's
    // shares; another account's batches past what a reader keeps of one
    // account are left out, as its journals are past their number.
    CloudZoneFold fold(const CloudZoneID& zone, const CloudBatchFile::ZoneKeyLookup& zoneKey,
                       std::vector<CloudJournalStop>* stops = nullptr);

    // One round of reading a zone: what it reads, and by which bounds.
    struct Policy {
        std::size_t batchesPerRead = 256;  // of one journal
        std::size_t byteBudget = readBudget;
        std::size_t maximumJournalsPerAccount = CloudJournalReader::maximumJournalsPerAccount;
        std::int64_t maximumKeptBytesPerAccount = CloudJournalReader::maximumKeptBytesPerAccount;
        // What is kept already of each account but the zone's owner: one past
        // the bound has no more of its batches read.
        std::map<std::string, std::int64_t> keptBytes;
        // Whether an author's trouble (the files its journals stop at, a
        // journal rewritten after it was read) is the user's; anyone's when empty.
        std::function<bool(const std::string& author)> counts;
        // Whether an author whose journals cannot be listed is left out of the
        // round (said in `unlisted`) rather than failing it.
        bool unlistedAuthorsAreLeftOut = false;
        // A look, not a read: no batch is read, and the round answers only
        // whether a journal within the bounds has one to read (`more`),
        // passing over the journals `waits` names (backed off for now).
        bool lookOnly = false;
        std::function<bool(const CloudJournalID&)> waits;
    };
    struct Round {
        CloudZoneID zone;
        std::vector<std::string> authors;  // the zone's owner first, when it is one of them
        const std::map<CloudJournalID, CloudJournalCursor>* cursors = nullptr;  // how far each was taken
        CloudBatchFile::ZoneKeyLookup keys;
        Policy policy;
    };
    // A journal whose reading had something to say: batches, a stop, a failure.
    struct Taken {
        CloudJournalID journal;
        CloudJournalCursor from;
        CloudJournalRead read;  // its stop is in the round's `stops` or `ignored`
        bool moved() const { return read.cursor != from; }
    };
    struct RoundRead {
        std::vector<Taken> taken;
        std::vector<CloudJournalStop> stops;    // of authors whose trouble counts
        std::vector<CloudJournalStop> ignored;  // of the others
        std::vector<CloudJournalStop> junk;     // of journals that hold no verified batch (blamesItsDevice)
        std::vector<CloudJournalID> frozen;     // of authors whose trouble counts
        std::vector<std::string> capped;        // authors past a bound: their further batches are left out
        std::vector<std::pair<std::string, std::string>> unlisted;  // authors left out, and why
        bool more = false;                      // cut short by a count or the budget: another round reads on
    };
    // Each author's journals a reader looks at now (journalsToRead), each read
    // once from its cursor, until the round's budget is spent: a journal
    // only ever stops itself. An author but the zone's owner is read only
    // while what is kept of it and its journals holding a batch taken stay
    // within the bounds, the owner always; one past them is logged once.
    // Throws CloudError where the folder's trouble is not one journal's.
    RoundRead readRound(const Round& round);

private:
    // Where the reading of a journal halts at a batch name: its end (no
    // stop), or the file it stops at, with the read error that left where
    // the journal ends unknown.
    struct Halt {
        std::optional<CloudJournalStop> stop;
        std::optional<std::string> failure;
    };
    // One batch name of a read, in three steps: where the file is (its
    // identity), its bytes once its head may be the batch, the batch opened.
    std::variant<std::optional<CloudFileIdentity>, Halt> locate(const CloudJournalID& journal, std::int64_t sequence);
    std::variant<std::string, Halt> load(const CloudJournalID& journal, std::int64_t sequence,
                                         const std::optional<CloudFileIdentity>& identity);
    std::variant<CloudBatch, CloudJournalStop> open(const CloudJournalID& journal, std::int64_t sequence,
                                                    const std::string& bytes,
                                                    const std::optional<CloudFileIdentity>& identity,
                                                    const CloudBatchFile::ZoneKeyLookup& zoneKey);
    // What the head of the file at a batch name stops the journal at, nothing when it may be that batch.
    std::optional<CloudJournalStop> judgeHead(const CloudJournalID& journal, std::int64_t sequence,
                                              std::string_view head, std::size_t size,
                                              const CloudBatchHeader& expected) const;
    // A batch name found missing: the journal's end, or a gap (a batch of its author's lies beyond).
    Halt endOrGap(const CloudJournalID& journal, std::int64_t sequence, std::optional<CloudFileIdentity> folder);
    CloudJournalStop stopAt(const CloudJournalID& journal, std::int64_t sequence, CloudJournalStop::Reason reason,
                            std::string detail, std::string_view bytes) const;
    CloudBatchHeader expectedHeader(const CloudJournalID& journal, std::int64_t sequence) const;
    // Whether a stop read up to `after` speaks for its device: blamesItsDevice, or a batch of its author's lies beyond it.
    bool blames(const CloudJournalStop& stop, const CloudJournalCursor& after);
    // The sequence of a batch of the journal after `missing` (signed by its
    // author for its place), nothing when none lies there.
    std::optional<std::int64_t> batchBeyond(const CloudJournalID& journal, std::int64_t missing,
                                            std::optional<CloudFileIdentity> folder = std::nullopt);
    // What a file that failed at a batch's name was, remembered while it stays as it was.
    struct Failure {
        CloudFileIdentity identity;
        CloudJournalStop::Reason reason = CloudJournalStop::Reason::unreadable;
        std::string detail;
        std::string content;
    };
    std::optional<Failure> rememberedFailure(const std::string& file, const std::optional<CloudFileIdentity>& identity);
    void rememberFailure(const std::string& file, const std::optional<CloudFileIdentity>& identity,
                         const CloudJournalStop& stop);
    // Whether the file at a batch's name is one that failed here before, as it is now: no batch while it stays.
    bool failsAsBefore(const std::string& file);
    // Logs `line` the first time `key` is reported.
    void reportOnce(std::string key, const std::string& line);

    const CloudRoot& root_;
    std::string identifier_;
    CloudClock clock_;
    std::set<std::string> reported_;  // what was logged already
    // Of journals' folders as they were: the files at batch names in each, and of those checked whether
    // they are batches (signed by the journal's author for their place); looked at again once the folder changed.
    struct Listed {
        CloudFileIdentity folder;
        std::vector<std::int64_t> names;  // sorted
        std::map<std::int64_t, bool> batches;
    };
    std::map<std::string, Listed> listed_;     // by folder name
    std::map<std::string, Failure> failures_;  // by file name, at most kRememberedFailures
    // The journals' ends as their statements' files were, by file name (at most kRememberedFailures), with
    // whether the batch at the end, as its file was, is the one the statement names.
    struct KnownEnd {
        CloudFileIdentity identity;
        std::optional<CloudJournalEnd> end;
        std::optional<CloudFileIdentity> batch;
        bool batchMatches = false;
    };
    std::map<std::string, KnownEnd> ends_;
    // Whether a statement that parsed ends the journal in this folder: the zone holds the key it names, and
    // the batch at its end is the one it names (or none is there).
    bool endsHere(const CloudJournalID& journal, KnownEnd& known);
};

}  // namespace vyre
