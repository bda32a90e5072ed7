#pragma once

// The fold: what a zone shows is a pure function of the set of verified
// batches, whatever order they arrived in. Per record, the visible version is
// the greatest by stamp (Lamport stamp, then device id, then author, journal
// sequence and place in the batch) among the authorized versions; a deletion
// is a version like any other, so a later deletion hides earlier saves and a
// later save brings a deleted record back.
//
// Each device keeps its Lamport clock above every stamp it has folded and
// stamps every entry it writes with the next value, so a change made after
// seeing another wins over it everywhere, and concurrent changes are decided
// the same way on every device.
//
// Authorization: the zone owner's entries always count; another account's
// count as the zone's shares admit them (CloudShare.hpp), judged against the
// visible state the counted entries make. The judgement settles by
// construction: it runs in rounds, each judging the entries not counted yet
// against the state the owner's and the entries counted in earlier rounds
// make, and an entry once counted stays counted, so a round that counts
// nothing new is the last. A round shows what it counts in stamp order, and
// an entry that would close a parent loop with those shown before it waits
// for the next round, where the judgement refuses it: a loop never shows.
// When an entry moved a record, every other account's visible entry is
// judged again once the rounds end, against the state they made, parents
// read as a reader follows them (through deleted records); those that later
// moves left hanging from no root that lets them count (deeper than a chain
// is followed) are left out, with the lower versions of their records that
// would hang from none either, and the rounds run again without them until
// none is left out. So another account's entry shows only where every
// reader takes it.
//
// Stamps: only counted versions raise the clock (`highestLamport`). What a
// fold shows is a function of its batches alone, never of a reader's clock:
// the owner's versions count as signed (the format bounds their stamps), and
// another account's never count more than `stampReach` above the highest of
// the owner's, so no participant can spend the stamps every writer shares.
// That bound is the same on every reader of the batches, whatever it read
// first, so a reader that came later shows what the others show.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudShare.hpp"

namespace vyre {

struct CloudVersionStamp {
    std::int64_t lamport = 0;
    std::string device;
    std::string author;
    std::int64_t sequence = 0;
    std::int64_t index = 0;  // place in the batch
    // Field order is the order of versions.
    friend auto operator<=>(const CloudVersionStamp&, const CloudVersionStamp&) = default;
    friend bool operator==(const CloudVersionStamp&, const CloudVersionStamp&) = default;

    // One text per version: "<lamport>-<device>-<author>-<sequence>-<index>".
    std::string changeTag() const;
    static std::optional<CloudVersionStamp> fromChangeTag(std::string_view tag);
};

struct CloudRecordVersion {
    CloudZoneID zone;
    CloudRecordEntry entry;
    CloudVersionStamp stamp;
    bool isDeleted() const { return entry.kind == CloudRecordEntry::Kind::deletion; }
    friend bool operator==(const CloudRecordVersion&, const CloudRecordVersion&) = default;
};

namespace CloudFold {

// The versions of a verified batch by the zone's owner, stamped: those
// that count without a share's judgement.
std::vector<CloudRecordVersion> versions(const CloudBatch& batch);
// Every version of a verified batch, stamped.
std::vector<CloudRecordVersion> allVersions(const CloudBatch& batch);

// Whether `candidate` replaces `current` as the visible version.
inline bool supersedes(const CloudVersionStamp& candidate, const CloudVersionStamp& current) {
    return candidate > current;
}

}  // namespace CloudFold

// The visible versions of the records of every zone in a set of batches, and
// the zones' shares.
class CloudZoneFold {
public:
    using Key = std::pair<CloudZoneID, std::string>;  // zone, record name

    // How far past the owner's stamps another account's stamp is still
    // taken: more than any device writes in its life, and 2^30 times below
    // the format's limit (CloudBatchFile::maximumStamp), so no participant
    // can bring the clocks near it with stamps others take.
    static constexpr std::int64_t stampReach = std::int64_t{1} << 32;
    // Without fields, versions are kept without them (but the owner's
    // shares', which judgements read): enough to judge, list and close spans.
    void setKeepsFields(bool keeps) { keepsFields_ = keeps; }
    // The owner's versions are all in (a reader of the folder takes the
    // owner's journals first): from now on another account's version is kept
    // only where it can count as the owner's versions decide it, so what a
    // participant writes costs no more than what can show. Its acceptance of
    // a share that lists it keeps its greatest version; anything else only
    // inside a write span a share gives it, not hidden for good by the
    // owner's version of its record, nor stamped past reach. Which versions
    // show is what it would be with every one of them kept.
    void ownersComplete();
    // What the fold keeps of an account but the owner in a zone: names,
    // parents and kept fields, and a share per version (what a reader's
    // bound of one account counts).
    std::int64_t keptBytes(const CloudZoneID& zone, const std::string& author) const;
    void add(const CloudBatch& batch);
    // What a reader kept of earlier folds: one version, and the hash of one batch.
    void addVersion(CloudRecordVersion version);
    void addBatchHash(const CloudJournalID& journal, std::int64_t sequence, std::string hash);
    // Every version the fold keeps (the greatest of the owner's per record,
    // every other author's), what a reader keeps to fold on later.
    std::vector<CloudRecordVersion> kept() const;
    const std::map<Key, CloudRecordVersion>& visible() const;
    const CloudRecordVersion* find(const CloudZoneID& zone, const std::string& recordName) const;
    // Whether a write at that place of the author's journals lies in a write
    // span some visible share of the zone gives the author (acceptance and
    // span hashes aside): only there can it count, now or later.
    bool inSpan(const CloudZoneID& zone, const std::string& author, const std::string& device,
                std::int64_t sequence) const;
    // The greatest of the owner's versions of a record, visible or not.
    const CloudRecordVersion* ownersVersion(const CloudZoneID& zone, const std::string& recordName) const;

    // The visible shares of a zone, each participant's acceptance as this
    // fold has it (accepted once its acceptance counts).
    std::vector<CloudShare> shares(const CloudZoneID& zone) const;
    std::optional<CloudShare> share(const CloudZoneID& zone, std::string_view shareName) const;
    // Every account the zone's visible shares list but the owner, whatever
    // its status: those whose journals can hold writes that count, now or in
    // a span already closed.
    std::vector<std::string> participants(const CloudZoneID& zone) const;
    // The last batch folded of each journal of a zone: author → device → sequence.
    std::map<std::string, CloudShare::JournalSequences> journalSequences(const CloudZoneID& zone) const;
    // The hash of that batch: author → device → hash.
    std::map<std::string, CloudShare::JournalHashes> journalHashes(const CloudZoneID& zone) const;
    // The highest stamp of the versions that count: an entry written after
    // this fold takes a greater one.
    std::int64_t highestLamport() const;

    // The judgement of an entry of `author` against the visible state now.
    CloudShareRules::Verdict judge(const CloudZoneID& zone, const std::string& author, const std::string& device,
                                   std::int64_t sequence, const CloudRecordEntry& entry) const;

private:
    // What the rounds make of the others' versions.
    struct Count {
        std::map<Key, CloudRecordVersion> visible;
        std::vector<const CloudRecordVersion*> counted;  // in the order of `others_`
        std::int64_t highest = 0;
        bool moved = false;  // a counted version shows its record under another parent
    };
    Count count(std::vector<const CloudRecordVersion*> pending) const;
    // The counted versions whose records hang from no root that lets them
    // count in the state the count made.
    std::vector<const CloudRecordVersion*> hangingFromNoRoot(const Count& count) const;
    void settle() const;
    CloudShareRules::View view(const CloudZoneID& zone, const std::map<Key, CloudRecordVersion>& visible) const;

    void keep(CloudRecordVersion version);
    // Whether another account's version can count, now or once more is folded (with `ownersComplete_`).
    bool mayCount(const CloudRecordVersion& version) const;
    // The zone's visible shares by name, parsed from the owner's versions.
    std::shared_ptr<const std::map<std::string, CloudShare>> parsedShares(const CloudZoneID& zone) const;

    std::map<Key, CloudRecordVersion> owners_;  // the greatest of the owner's versions
    // Every other author's versions, in a fixed order.
    std::map<std::tuple<CloudZoneID, CloudVersionStamp, std::string>, CloudRecordVersion> others_;
    std::map<std::pair<CloudZoneID, std::string>, CloudShare::JournalSequences> sequences_;
    // The hash of every batch folded, by journal and sequence.
    std::map<CloudJournalID, std::map<std::int64_t, std::string>> hashes_;
    mutable std::map<CloudZoneID, std::shared_ptr<const std::map<std::string, CloudShare>>> parsedShares_;
    // With `ownersComplete_`: the stamp of the one acceptance version kept per record.
    std::map<Key, CloudVersionStamp> acceptances_;
    std::map<std::pair<CloudZoneID, std::string>, std::int64_t> keptBytes_;  // by zone and author
    std::map<CloudZoneID, std::int64_t> ownersHighest_;  // the owner's greatest stamp per zone
    bool keepsFields_ = true;
    bool ownersComplete_ = false;
    mutable std::map<Key, CloudRecordVersion> visible_;
    mutable std::int64_t highestCounted_ = 0;
    mutable bool settled_ = true;
};

}  // namespace vyre
