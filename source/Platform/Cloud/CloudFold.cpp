#include "Platform/Cloud/CloudFold.hpp"

#include <charconv>
#include <set>

namespace vyre {

namespace {

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::string CloudVersionStamp::changeTag() const {
    return std::to_string(lamport) + "-" + device + "-" + author + "-" + std::to_string(sequence) + "-" +
           std::to_string(index);
}

std::optional<CloudVersionStamp> CloudVersionStamp::fromChangeTag(std::string_view tag) {
    // Device ids hold "-" themselves: the device is the 36 characters after the first "-".
    const auto first = tag.find('-');
    if (first == std::string_view::npos || tag.size() < first + 1 + 36 + 1) return std::nullopt;
    CloudVersionStamp stamp;
    const auto lamport = number(tag.substr(0, first));
    stamp.device = std::string(tag.substr(first + 1, 36));
    std::string_view rest = tag.substr(first + 1 + 36);
    if (!lamport || rest.empty() || rest.front() != '-') return std::nullopt;
    rest.remove_prefix(1);
    const auto last = rest.rfind('-');
    if (last == std::string_view::npos) return std::nullopt;
    const auto index = number(rest.substr(last + 1));
    rest = rest.substr(0, last);
    const auto middle = rest.rfind('-');
    if (middle == std::string_view::npos) return std::nullopt;
    const auto sequence = number(rest.substr(middle + 1));
    if (!index || !sequence) return std::nullopt;
    stamp.lamport = *lamport;
    stamp.author = std::string(rest.substr(0, middle));
    stamp.sequence = *sequence;
    stamp.index = *index;
    return stamp;
}

namespace CloudFold {

std::vector<CloudRecordVersion> allVersions(const CloudBatch& batch) {
    std::vector<CloudRecordVersion> out;
    out.reserve(batch.entries.size());
    std::int64_t index = 0;
    for (const auto& entry : batch.entries) {
        out.push_back({batch.header.journal.zone, entry,
                       {entry.lamport, batch.header.journal.device, batch.header.journal.author,
                        batch.header.sequence, index++}});
    }
    return out;
}

std::vector<CloudRecordVersion> versions(const CloudBatch& batch) {
    if (batch.header.journal.author != batch.header.journal.zone.ownerName) return {};
    return allVersions(batch);
}

}  // namespace CloudFold

namespace {

void keepGreater(std::map<CloudZoneFold::Key, CloudRecordVersion>& into, const CloudRecordVersion& version) {
    CloudZoneFold::Key key{version.zone, version.entry.recordName};
    const auto found = into.find(key);
    if (found == into.end()) {
        into.emplace(std::move(key), version);
    } else if (CloudFold::supersedes(version.stamp, found->second.stamp)) {
        found->second = version;
    }
}

std::optional<CloudShare> shareOf(const CloudRecordVersion& version) {
    if (version.isDeleted() || version.entry.recordType != CloudShare::recordType) return std::nullopt;
    return CloudShare::fromFields(version.entry.fields, version.zone, version.entry.recordName);
}

bool isBookkeeping(const CloudRecordEntry& entry) {
    return entry.recordType == CloudShare::recordType || entry.recordType == CloudShare::acceptanceRecordType;
}

}  // namespace

void CloudZoneFold::keep(CloudRecordVersion version) {
    if (version.stamp.lamport > stampLimit_) {
        ++stampsRefused_;
        return;
    }
    if (!keepsFields_ && !isBookkeeping(version.entry)) version.entry.fields.clear();
    if (version.stamp.author == version.zone.ownerName) {
        keepGreater(owners_, version);
    } else {
        const auto& zone = version.zone;
        auto key = std::tuple{zone, version.stamp, version.entry.recordName};
        others_.emplace(std::move(key), std::move(version));
    }
    settled_ = false;
}

void CloudZoneFold::add(const CloudBatch& batch) {
    const auto& journal = batch.header.journal;
    auto& last = sequences_[{journal.zone, journal.author}][journal.device];
    last = std::max(last, batch.header.sequence);
    if (!batch.hash.empty()) hashes_[journal][batch.header.sequence] = batch.hash;
    for (auto& version : CloudFold::allVersions(batch)) keep(std::move(version));
    settled_ = false;
}

void CloudZoneFold::addVersion(CloudRecordVersion version) { keep(std::move(version)); }

void CloudZoneFold::addBatchHash(const CloudJournalID& journal, std::int64_t sequence, std::string hash) {
    auto& last = sequences_[{journal.zone, journal.author}][journal.device];
    last = std::max(last, sequence);
    hashes_[journal][sequence] = std::move(hash);
    settled_ = false;
}

std::vector<CloudRecordVersion> CloudZoneFold::kept() const {
    std::vector<CloudRecordVersion> all;
    all.reserve(owners_.size() + others_.size());
    for (const auto& [key, version] : owners_) all.push_back(version);
    for (const auto& [key, version] : others_) all.push_back(version);
    return all;
}

CloudShareRules::View CloudZoneFold::view(const CloudZoneID& zone,
                                          const std::map<Key, CloudRecordVersion>& visible) const {
    // Shares are the owner's alone, so they are read from the owner's versions.
    CloudShareRules::View view;
    view.parentOf = [&visible, zone](const std::string& name) -> std::optional<std::string> {
        const auto found = visible.find(Key{zone, name});
        if (found == visible.end() || found->second.isDeleted()) return std::nullopt;
        return found->second.entry.parentRecordName.value_or("");
    };
    auto shares = std::make_shared<std::map<std::string, CloudShare>>();
    for (auto it = owners_.lower_bound(Key{zone, ""}); it != owners_.end() && it->first.first == zone; ++it) {
        if (auto share = shareOf(it->second)) shares->emplace(share->shareName, std::move(*share));
    }
    view.sharesOfRoot = [shares](const std::string& root) {
        std::vector<const CloudShare*> found;
        for (const auto& [name, share] : *shares) {
            if (share.rootRecordID.recordName == root) found.push_back(&share);
        }
        return found;
    };
    view.shareNamed = [shares](const std::string& name) -> const CloudShare* {
        const auto found = shares->find(name);
        return found == shares->end() ? nullptr : &found->second;
    };
    view.hasAccepted = [&visible, zone](const std::string& share, const std::string& account) {
        const auto found = visible.find(Key{zone, CloudShare::acceptanceRecordName(share, account)});
        return found != visible.end() && !found->second.isDeleted() && found->second.stamp.author == account &&
               found->second.entry.recordType == CloudShare::acceptanceRecordType;
    };
    view.batchHash = [this, zone](const std::string& author, const std::string& device,
                                  std::int64_t sequence) -> const std::string* {
        const auto journal = hashes_.find(CloudJournalID{zone, author, device});
        if (journal == hashes_.end()) return nullptr;
        const auto found = journal->second.find(sequence);
        return found == journal->second.end() ? nullptr : &found->second;
    };
    return view;
}

void CloudZoneFold::settle() const {
    if (settled_) return;
    // The owner's versions count. The others' are judged in rounds against
    // the state the owner's and those counted in earlier rounds make; what
    // counts once stays counted, so the rounds end (a participant's record
    // may hang from another participant's, which a round before counted).
    std::map<Key, CloudRecordVersion> visible = owners_;
    std::map<CloudZoneID, std::int64_t> ownerHighest;
    std::int64_t highest = 0;
    for (const auto& [key, version] : owners_) {
        auto& zoneHighest = ownerHighest[key.first];
        zoneHighest = std::max(zoneHighest, version.stamp.lamport);
        highest = std::max(highest, version.stamp.lamport);
    }
    std::vector<const CloudRecordVersion*> pending;
    for (const auto& [key, version] : others_) {
        // Far past every stamp the owner wrote: a participant spending the stamps everyone shares.
        if (version.stamp.lamport - stampReach > ownerHighest[version.zone]) continue;
        pending.push_back(&version);
    }
    while (!pending.empty()) {
        std::vector<const CloudRecordVersion*> counted;
        std::vector<const CloudRecordVersion*> waiting;
        std::optional<CloudZoneID> zone;
        CloudShareRules::View zoneView;
        for (const CloudRecordVersion* version : pending) {
            if (!zone || *zone != version->zone) {
                zone = version->zone;
                zoneView = view(*zone, visible);
            }
            const bool counts = CloudShareRules::judge(version->zone, version->stamp.author, version->stamp.device,
                                                       version->stamp.sequence, version->entry,
                                                       zoneView) == CloudShareRules::Verdict::counts;
            (counts ? counted : waiting).push_back(version);
        }
        if (counted.empty()) break;
        for (const CloudRecordVersion* version : counted) {
            keepGreater(visible, *version);
            highest = std::max(highest, version->stamp.lamport);
        }
        pending = std::move(waiting);
    }
    visible_ = std::move(visible);
    highestCounted_ = highest;
    settled_ = true;
}

std::int64_t CloudZoneFold::highestLamport() const {
    settle();
    return highestCounted_;
}

const std::map<CloudZoneFold::Key, CloudRecordVersion>& CloudZoneFold::visible() const {
    settle();
    return visible_;
}

const CloudRecordVersion* CloudZoneFold::find(const CloudZoneID& zone, const std::string& recordName) const {
    const auto& all = visible();
    const auto found = all.find(Key{zone, recordName});
    return found == all.end() ? nullptr : &found->second;
}

bool CloudZoneFold::inSpan(const CloudZoneID& zone, const std::string& author, const std::string& device,
                           std::int64_t sequence) const {
    for (auto it = owners_.lower_bound(Key{zone, ""}); it != owners_.end() && it->first.first == zone; ++it) {
        const auto share = shareOf(it->second);
        const CloudShareParticipant* participant = share ? share->participant(author) : nullptr;
        if (participant && participant->role == CloudShareRole::privateUser && participant->mayWrite(device, sequence)) {
            return true;
        }
    }
    return false;
}

const CloudRecordVersion* CloudZoneFold::ownersVersion(const CloudZoneID& zone, const std::string& recordName) const {
    const auto found = owners_.find(Key{zone, recordName});
    return found == owners_.end() ? nullptr : &found->second;
}

CloudShareRules::Verdict CloudZoneFold::judge(const CloudZoneID& zone, const std::string& author,
                                              const std::string& device, std::int64_t sequence,
                                              const CloudRecordEntry& entry) const {
    return CloudShareRules::judge(zone, author, device, sequence, entry, view(zone, visible()));
}

std::vector<CloudShare> CloudZoneFold::shares(const CloudZoneID& zone) const {
    const auto& all = visible();
    const auto zoneView = view(zone, all);
    std::vector<CloudShare> found;
    for (auto it = owners_.lower_bound(Key{zone, ""}); it != owners_.end() && it->first.first == zone; ++it) {
        auto share = shareOf(it->second);
        if (!share) continue;
        for (auto& participant : share->participants) {
            if (participant.acceptanceStatus == CloudShareAcceptance::pending &&
                zoneView.hasAccepted(share->shareName, participant.account.userRecordName)) {
                participant.acceptanceStatus = CloudShareAcceptance::accepted;
            }
        }
        found.push_back(std::move(*share));
    }
    return found;
}

std::optional<CloudShare> CloudZoneFold::share(const CloudZoneID& zone, std::string_view shareName) const {
    for (auto& share : shares(zone)) {
        if (share.shareName == shareName) return std::move(share);
    }
    return std::nullopt;
}

std::vector<std::string> CloudZoneFold::participants(const CloudZoneID& zone) const {
    std::set<std::string> found;
    for (auto it = owners_.lower_bound(Key{zone, ""}); it != owners_.end() && it->first.first == zone; ++it) {
        const auto share = shareOf(it->second);
        if (!share) continue;
        for (const auto& participant : share->participants) {
            if (participant.role != CloudShareRole::owner) found.insert(participant.account.userRecordName);
        }
    }
    return {found.begin(), found.end()};
}

std::map<std::string, CloudShare::JournalSequences> CloudZoneFold::journalSequences(const CloudZoneID& zone) const {
    std::map<std::string, CloudShare::JournalSequences> found;
    for (const auto& [key, devices] : sequences_) {
        if (key.first == zone) found[key.second] = devices;
    }
    return found;
}

std::map<std::string, CloudShare::JournalHashes> CloudZoneFold::journalHashes(const CloudZoneID& zone) const {
    std::map<std::string, CloudShare::JournalHashes> found;
    for (const auto& [journal, hashes] : hashes_) {
        if (journal.zone != zone || hashes.empty()) continue;
        // The hash of the last batch folded, which every batch before it leads to.
        const auto last = sequences_.find({zone, journal.author});
        if (last == sequences_.end()) continue;
        const auto sequence = last->second.find(journal.device);
        if (sequence == last->second.end()) continue;
        const auto hash = hashes.find(sequence->second);
        if (hash != hashes.end()) found[journal.author][journal.device] = hash->second;
    }
    return found;
}

}  // namespace vyre
