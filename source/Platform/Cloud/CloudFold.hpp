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
// visible state the counted entries make.

#include <compare>
#include <cstdint>
#include <map>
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

    void add(const CloudBatch& batch);
    const std::map<Key, CloudRecordVersion>& visible() const;
    const CloudRecordVersion* find(const CloudZoneID& zone, const std::string& recordName) const;

    // The visible shares of a zone, each participant's acceptance as this
    // fold has it (accepted once its acceptance counts).
    std::vector<CloudShare> shares(const CloudZoneID& zone) const;
    std::optional<CloudShare> share(const CloudZoneID& zone, std::string_view shareName) const;
    // The last batch folded of each journal of a zone: author → device → sequence.
    std::map<std::string, CloudShare::JournalSequences> journalSequences(const CloudZoneID& zone) const;
    // The highest stamp folded: an entry written after this fold takes a greater one.
    std::int64_t highestLamport() const { return highestLamport_; }

    // The judgement of an entry of `author` against the visible state now.
    CloudShareRules::Verdict judge(const CloudZoneID& zone, const std::string& author, const std::string& device,
                                   std::int64_t sequence, const CloudRecordEntry& entry) const;

private:
    void settle() const;
    CloudShareRules::View view(const CloudZoneID& zone, const std::map<Key, CloudRecordVersion>& visible) const;

    std::map<Key, CloudRecordVersion> owners_;  // the greatest of the owner's versions
    // Every other author's versions, in a fixed order.
    std::map<std::tuple<CloudZoneID, CloudVersionStamp, std::string>, CloudRecordVersion> others_;
    std::map<std::pair<CloudZoneID, std::string>, CloudShare::JournalSequences> sequences_;
    std::int64_t highestLamport_ = 0;
    mutable std::map<Key, CloudRecordVersion> visible_;
    mutable bool settled_ = true;
};

}  // namespace vyre
