#include "Platform/Cloud/CloudFold.hpp"

#include <charconv>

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

constexpr int kMaximumRounds = 8;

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

}  // namespace

void CloudZoneFold::add(const CloudBatch& batch) {
    const auto& journal = batch.header.journal;
    auto& last = sequences_[{journal.zone, journal.author}][journal.device];
    last = std::max(last, batch.header.sequence);
    for (auto& version : CloudFold::allVersions(batch)) {
        highestLamport_ = std::max(highestLamport_, version.stamp.lamport);
        if (journal.author == journal.zone.ownerName) {
            keepGreater(owners_, version);
        } else {
            others_.emplace(std::tuple{version.zone, version.stamp, version.entry.recordName}, std::move(version));
        }
    }
    settled_ = false;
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
    return view;
}

void CloudZoneFold::settle() const {
    if (settled_) return;
    // The owner's versions count; the others' are judged against the state
    // the counted ones make, again until nothing changes (a participant's
    // record may hang from another participant's).
    std::map<Key, CloudRecordVersion> visible = owners_;
    for (int round = 0; round < kMaximumRounds; ++round) {
        std::map<Key, CloudRecordVersion> next = owners_;
        std::optional<CloudZoneID> zone;
        CloudShareRules::View zoneView;
        for (const auto& [key, version] : others_) {
            if (!zone || *zone != version.zone) {
                zone = version.zone;
                zoneView = view(*zone, visible);
            }
            if (CloudShareRules::judge(version.zone, version.stamp.author, version.stamp.device, version.stamp.sequence,
                                       version.entry, zoneView) == CloudShareRules::Verdict::counts) {
                keepGreater(next, version);
            }
        }
        const bool stable = next == visible;
        visible = std::move(next);
        if (stable) break;
    }
    visible_ = std::move(visible);
    settled_ = true;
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

std::map<std::string, CloudShare::JournalSequences> CloudZoneFold::journalSequences(const CloudZoneID& zone) const {
    std::map<std::string, CloudShare::JournalSequences> found;
    for (const auto& [key, devices] : sequences_) {
        if (key.first == zone) found[key.second] = devices;
    }
    return found;
}

}  // namespace vyre
