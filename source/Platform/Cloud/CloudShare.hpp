#pragma once

// Sharing a record hierarchy of one zone with other accounts.
//
// A share is a record of the owner's zone (type `recordType`, named by the
// share) whose fields list its participants: each account's public keys,
// role, permission, the acceptance status the owner gave it, and the spans
// of that account's journals whose writes count. Only the owner's versions of
// a share count. A participant accepts with a record of its own in the zone
// (type `acceptanceRecordType`, "<share>/<account>"), which counts when the
// share lists that account.
//
// Every reader judges every entry with the same rule (`CloudShareRules`), so
// every reader shows the same state whatever order the batches arrived in:
// the owner's entries always count; another account's save or delete counts
// only for a record whose parent chain reaches the root of a share that
// lists that account as an accepted participant and only inside one of its
// write spans; never the root's deletion, never a share. The chain is the
// one the entry makes once it shows: a record that would hang from itself
// reaches no root. Lowering or removing a participant closes its open span
// at the batches of its journals the owner had read, so what it wrote while
// it was allowed stays: the span keeps the hash of the last batch of each
// device that counts, so batches the participant writes later under those
// sequences (history rewritten) never count.
//
// A share is reached by its URL, "vyre-share://<container>/<owner>/<zone>/<share>".

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"

namespace vyre {

// The sharing service's raw numbers.
enum class CloudShareRole : std::int64_t { unknown = 0, owner = 1, privateUser = 3, publicUser = 4 };
enum class CloudSharePermission : std::int64_t { unknown = 0, none = 1, readOnly = 2, readWrite = 3 };
enum class CloudShareAcceptance : std::int64_t { unknown = 0, pending = 1, accepted = 2, removed = 3 };

struct CloudShareParticipant {
    // The writes of one span of a participant's journals: a device's batches
    // after `after` (0 when the device is not named) and, once the span is
    // closed, up to `through` (none when the device is not named).
    struct WriteSpan {
        std::map<std::string, std::int64_t> after;
        std::optional<std::map<std::string, std::int64_t>> through;
        // Of a closed span: per device, the hash of the batch `through`
        // names. Spans closed before hashes were kept have none.
        std::map<std::string, std::string> throughHashes = {};
        bool contains(const std::string& device, std::int64_t sequence) const;
        friend bool operator==(const WriteSpan&, const WriteSpan&) = default;
    };
    // The hash of a batch of the participant's journals as the reader folded
    // it: nothing when the reader has not folded that batch.
    using BatchHash = std::function<const std::string*(const std::string& device, std::int64_t sequence)>;

    CloudAccountKeys account;
    CloudShareRole role = CloudShareRole::privateUser;
    CloudSharePermission permission = CloudSharePermission::readOnly;
    // As the owner wrote it: owner, pending or removed. `accepted` is what a
    // reader makes of a pending participant whose acceptance it folded.
    CloudShareAcceptance acceptanceStatus = CloudShareAcceptance::pending;
    std::vector<WriteSpan> writeSpans;

    bool mayWrite(const std::string& device, std::int64_t sequence) const;
    // Also: a batch under a closed span counts only while the reader's batch
    // at the span's end is the one the span names.
    bool mayWrite(const std::string& device, std::int64_t sequence, const BatchHash& hashOf) const;
    friend bool operator==(const CloudShareParticipant&, const CloudShareParticipant&) = default;
};

struct CloudShare {
    static constexpr std::string_view recordType = "cloudShare";
    static constexpr std::string_view acceptanceRecordType = "cloudShareAcceptance";

    std::string shareName;    // "share-" and a lower-case UUID
    CloudRecordID rootRecordID;  // its zone is the share's
    std::string title;
    CloudSharePermission publicPermission = CloudSharePermission::none;
    std::vector<CloudShareParticipant> participants;  // the owner first
    bool isStopped = false;  // the owner stopped sharing: nobody joins or reads on
    // The account that reads the share here (its current user participant);
    // never part of the record's fields.
    std::string currentUserRecordName;

    // A new share of `root` with its owner as the one participant.
    static CloudShare make(CloudRecordID root, std::string title, const CloudAccountKeys& owner);

    const CloudZoneID& zone() const { return rootRecordID.zone; }
    const CloudShareParticipant* participant(std::string_view userRecordName) const;
    CloudShareParticipant* participant(std::string_view userRecordName);

    // Adds or changes a participant. Raising one to read-write opens a write
    // span after `read` (the batches of its journals the writer has read);
    // lowering one from read-write, or removing it, closes the open span there,
    // with `hashes` (the hashes of those batches).
    using JournalSequences = std::map<std::string, std::int64_t>;  // device → last batch read
    using JournalHashes = std::map<std::string, std::string>;      // device → hash of that batch
    void setParticipant(const CloudAccountKeys& account, CloudSharePermission permission, const JournalSequences& read,
                        const JournalHashes& hashes = {});
    void removeParticipant(std::string_view userRecordName, const JournalSequences& read,
                           const JournalHashes& hashes = {});
    // Every participant removed, their spans closed at `read` (per account).
    void stop(const std::map<std::string, JournalSequences>& read,
              const std::map<std::string, JournalHashes>& hashes = {});

    // The share's fields as a record entry carries them, and back: nothing
    // for fields that are not a share of `zone` named `recordName` (outside input).
    std::string fields() const;
    static std::optional<CloudShare> fromFields(std::string_view fields, const CloudZoneID& zone,
                                                std::string_view recordName);
    CloudRecordEntry entry(std::int64_t lamport) const;

    static std::string acceptanceRecordName(std::string_view shareName, std::string_view userRecordName);
    // Whether a record name has the form of an acceptance ("<share>/<anything>").
    static bool isAcceptanceName(std::string_view recordName);
    static CloudRecordEntry acceptanceEntry(std::string_view shareName, std::string_view userRecordName,
                                            std::int64_t lamport);
    static bool isShareName(std::string_view text);

    std::string url(std::string_view containerIdentifier) const;
    friend bool operator==(const CloudShare&, const CloudShare&) = default;
};

struct CloudShareURL {
    std::string containerIdentifier;
    CloudZoneID zone;
    std::string shareName;
    // Nothing for a text that is not a share URL.
    static std::optional<CloudShareURL> parse(std::string_view text);
    friend bool operator==(const CloudShareURL&, const CloudShareURL&) = default;
};

// The judgement every reader makes of every entry of a zone.
namespace CloudShareRules {

// What a judgement reads of the zone's visible state.
struct View {
    // The parent of a visible record: nothing when the record is not
    // visible, an empty name when it has none.
    std::function<std::optional<std::string>(const std::string& recordName)> parentOf;
    // The visible shares whose root is the record, stopped ones included
    // (their closed spans still count).
    std::function<std::vector<const CloudShare*>(const std::string& rootRecordName)> sharesOfRoot;
    // The visible share of that name.
    std::function<const CloudShare*(const std::string& shareName)> shareNamed;
    // Whether the account's acceptance of the share is visible.
    std::function<bool(const std::string& shareName, const std::string& userRecordName)> hasAccepted;
    // The hash of a folded batch of a journal of the zone (none: not folded);
    // absent, spans are judged by sequence only.
    std::function<const std::string*(const std::string& author, const std::string& device, std::int64_t sequence)>
        batchHash;
};

enum class Verdict {
    counts,
    notAParticipant,  // no share reaching the record lists the author as one who accepted and may write
    readOnly,         // the author takes part but may not write now
    rootDeletion,
    shareRecord,      // shares are the owner's
    anotherSpelling,  // a name or parent spelled otherwise than its writers spell it
    rootWithParent,   // a share's root hangs from nothing
    notAnAcceptance,  // named like an acceptance, of another type
    parentMismatch,   // a deletion whose declared parent is not the record's visible one
    parentLoop,       // the record would hang from itself
};

// Record names that start with an id ("<UUID>:<type>") have one spelling,
// the id in upper case; other names have only the one they have.
bool isCanonicalName(std::string_view recordName);

// `author`, `device` and `sequence` place the entry in its journal.
Verdict judge(const CloudZoneID& zone, const std::string& author, const std::string& device, std::int64_t sequence,
              const CloudRecordEntry& entry, const View& view);

}  // namespace CloudShareRules

// What a reader knows of an invitation: the share, its root, and the
// reader's own role, permission and acceptance in it (unknown when it is not
// listed). `share open` makes one; accepting one checks it against the share
// as the reader folded it.
struct CloudShareMetadata {
    std::string containerIdentifier;
    std::optional<CloudRecordID> hierarchicalRootRecordID;
    CloudShare share;
    CloudShareRole participantRole = CloudShareRole::unknown;
    CloudSharePermission participantPermission = CloudSharePermission::unknown;
    CloudShareAcceptance participantStatus = CloudShareAcceptance::unknown;

    // The metadata of `share` (folded by `reader`) for that reader.
    static CloudShareMetadata of(const CloudShare& share, std::string containerIdentifier,
                                 std::string_view reader, bool readerAccepted);
    // Whether what arrived says what the folded share says.
    bool agreesWith(const CloudShareMetadata& folded) const;
    friend bool operator==(const CloudShareMetadata&, const CloudShareMetadata&) = default;
};

}  // namespace vyre
