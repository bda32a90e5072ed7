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
// Authorization: in this version only the zone's owner may change a zone.
// Entries carry their author, device and journal sequence, which is what a
// rule admitting other participants (per share, per interval of their
// journals) needs; it goes into `isAuthorized` without a change of format.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"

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

// Whether an entry of a verified batch may change its zone.
bool isAuthorized(const CloudBatchHeader& header, const CloudRecordEntry& entry);

// The authorized versions a verified batch holds, stamped.
std::vector<CloudRecordVersion> versions(const CloudBatch& batch);

// Whether `candidate` replaces `current` as the visible version.
inline bool supersedes(const CloudVersionStamp& candidate, const CloudVersionStamp& current) {
    return candidate > current;
}

}  // namespace CloudFold

// The visible versions of the records of every zone in a set of batches.
class CloudZoneFold {
public:
    using Key = std::pair<CloudZoneID, std::string>;  // zone, record name

    void add(const CloudBatch& batch);
    const std::map<Key, CloudRecordVersion>& visible() const { return visible_; }
    const CloudRecordVersion* find(const CloudZoneID& zone, const std::string& recordName) const;

private:
    std::map<Key, CloudRecordVersion> visible_;
};

}  // namespace vyre
