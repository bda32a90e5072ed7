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

// What a reader's bound of one account counts of a kept version.
std::int64_t keptSize(const CloudRecordVersion& version) {
    const auto& entry = version.entry;
    return static_cast<std::int64_t>(entry.recordName.size() + entry.recordType.size() +
                                     entry.parentRecordName.value_or("").size() + entry.fields.size() + 96);
}

CloudShareRules::Verdict judged(const CloudRecordVersion& version, const CloudShareRules::View& view) {
    return CloudShareRules::judge(version.zone, version.stamp.author, version.stamp.device, version.stamp.sequence,
                                  version.entry, view);
}

// The view with parents read as a reader follows them: a deleted record
// keeps its place, so what hangs from it still reaches its root (a record
// deleted with its children) and a loop through it is one.
CloudShareRules::View withDeletedParents(CloudShareRules::View view,
                                         const std::map<CloudZoneFold::Key, CloudRecordVersion>& visible,
                                         const CloudZoneID& zone) {
    view.parentOf = [&visible, zone](const std::string& name) -> std::optional<std::string> {
        const auto found = visible.find(CloudZoneFold::Key{zone, name});
        if (found == visible.end()) return std::nullopt;
        return found->second.entry.parentRecordName.value_or("");
    };
    return view;
}

}  // namespace

void CloudZoneFold::keep(CloudRecordVersion version) {
    const bool owner = version.stamp.author == version.zone.ownerName;
    // Judgements read the fields of the owner's shares alone.
    if (!keepsFields_ && !(owner && version.entry.recordType == CloudShare::recordType)) version.entry.fields.clear();
    if (owner) {
        if (version.entry.recordType == CloudShare::recordType) parsedShares_.erase(version.zone);
        auto& highest = ownersHighest_[version.zone];
        highest = std::max(highest, version.stamp.lamport);
        keepGreater(owners_, version);
        settled_ = false;
        return;
    }
    if (ownersComplete_ && !mayCount(version)) return;
    const auto& zone = version.zone;
    if (ownersComplete_ && version.entry.recordType == CloudShare::acceptanceRecordType) {
        // Every version of one's acceptance is judged alike: the greatest is the one that can show.
        auto [found, added] = acceptances_.try_emplace(Key{zone, version.entry.recordName}, version.stamp);
        if (!added) {
            if (!CloudFold::supersedes(version.stamp, found->second)) return;
            const auto lower = others_.find(std::tuple{zone, found->second, version.entry.recordName});
            if (lower != others_.end()) {
                keptBytes_[{zone, version.stamp.author}] -= keptSize(lower->second);
                others_.erase(lower);
            }
            found->second = version.stamp;
        }
    }
    const std::int64_t size = keptSize(version);
    auto author = std::pair{zone, version.stamp.author};
    auto key = std::tuple{zone, version.stamp, version.entry.recordName};
    if (others_.emplace(std::move(key), std::move(version)).second) keptBytes_[std::move(author)] += size;
    settled_ = false;
}

void CloudZoneFold::ownersComplete() { ownersComplete_ = true; }

bool CloudZoneFold::mayCount(const CloudRecordVersion& version) const {
    const auto& zone = version.zone;
    const auto& entry = version.entry;
    // Far past every stamp the owner wrote: never a candidate (see settle()).
    const auto highest = ownersHighest_.find(zone);
    if (version.stamp.lamport - stampReach > (highest == ownersHighest_.end() ? 0 : highest->second)) return false;
    if (entry.recordType == CloudShare::acceptanceRecordType) {
        // Judged by the name, the author and the share it names, whatever else the zone holds.
        return judged(version, view(zone, owners_)) == CloudShareRules::Verdict::counts;
    }
    // What the judgement refuses whatever the zone holds.
    if (entry.recordType == CloudShare::recordType || CloudShare::isAcceptanceName(entry.recordName) ||
        !CloudShareRules::isCanonicalName(entry.recordName) ||
        (entry.parentRecordName && !CloudShareRules::isCanonicalName(*entry.parentRecordName))) {
        return false;
    }
    if (!inSpan(zone, version.stamp.author, version.stamp.device, version.stamp.sequence)) return false;
    // Below the owner's version of its record it never shows, and raises no clock past what that one does.
    const auto* owners = ownersVersion(zone, entry.recordName);
    return !owners || !CloudFold::supersedes(owners->stamp, version.stamp);
}

std::int64_t CloudZoneFold::keptBytes(const CloudZoneID& zone, const std::string& author) const {
    const auto found = keptBytes_.find({zone, author});
    return found == keptBytes_.end() ? 0 : found->second;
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
    auto shares = parsedShares(zone);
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

CloudZoneFold::Count CloudZoneFold::count(std::vector<const CloudRecordVersion*> pending) const {
    // The owner's versions count. The others' are judged in rounds against
    // the state the owner's and those counted in earlier rounds make; what
    // counts once stays counted, so the rounds end (a participant's record
    // may hang from another participant's, which a round before counted).
    Count result{owners_, {}, 0};
    auto& visible = result.visible;
    for (const auto& [key, version] : owners_) result.highest = std::max(result.highest, version.stamp.lamport);
    while (!pending.empty()) {
        std::map<CloudZoneID, CloudShareRules::View> views;
        const auto viewOf = [&](const CloudZoneID& zone) -> const CloudShareRules::View& {
            auto found = views.find(zone);
            if (found == views.end()) found = views.emplace(zone, view(zone, visible)).first;
            return found->second;
        };
        std::vector<bool> counts;
        counts.reserve(pending.size());
        for (const CloudRecordVersion* version : pending) {
            counts.push_back(judged(*version, viewOf(version->zone)) == CloudShareRules::Verdict::counts);
        }
        // Shown in stamp order. Only a move (a record shown under another
        // parent) changes a chain judged at the round's start: after one, a
        // version that would hang its record from itself through those shown
        // before it waits for the next round.
        std::map<CloudZoneID, CloudShareRules::View> movedViews;
        std::vector<const CloudRecordVersion*> waiting;
        const std::size_t countedBefore = result.counted.size();
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const CloudRecordVersion* version = pending[i];
            if (!counts[i]) {
                waiting.push_back(version);
                continue;
            }
            const CloudZoneID& zone = version->zone;
            Key key{zone, version->entry.recordName};
            const auto shown = visible.find(key);
            if (shown == visible.end()) {
                visible.emplace(std::move(key), *version);
            } else if (CloudFold::supersedes(version->stamp, shown->second.stamp)) {
                const auto moved = movedViews.find(zone);
                if (moved != movedViews.end() &&
                    judged(*version, moved->second) == CloudShareRules::Verdict::parentLoop) {
                    waiting.push_back(version);
                    continue;
                }
                if (shown->second.entry.parentRecordName != version->entry.parentRecordName) {
                    result.moved = true;
                    if (moved == movedViews.end()) {
                        movedViews.emplace(zone, withDeletedParents(viewOf(zone), visible, zone));
                    }
                }
                shown->second = *version;
            }
            result.highest = std::max(result.highest, version->stamp.lamport);
            result.counted.push_back(version);
        }
        if (result.counted.size() == countedBefore) break;
        pending = std::move(waiting);
    }
    return result;
}

std::vector<const CloudRecordVersion*> CloudZoneFold::hangingFromNoRoot(const Count& count) const {
    // Without a move every chain is the one its version was judged by.
    if (!count.moved) return {};
    std::set<Key> records;
    std::map<CloudZoneID, CloudShareRules::View> views;
    const auto viewOf = [&](const CloudZoneID& zone) -> const CloudShareRules::View& {
        auto found = views.find(zone);
        if (found == views.end()) {
            found = views.emplace(zone, withDeletedParents(view(zone, count.visible), count.visible, zone)).first;
        }
        return found->second;
    };
    for (const auto& [key, version] : count.visible) {
        if (version.stamp.author == key.first.ownerName) continue;
        if (judged(version, viewOf(key.first)) != CloudShareRules::Verdict::counts) records.insert(key);
    }
    if (records.empty()) return {};
    // With the record's visible version go the lower ones that would hang from
    // no root either, each judged as if it showed, so one pass takes them all.
    std::map<Key, std::vector<const CloudRecordVersion*>> byRecord;
    for (const CloudRecordVersion* version : count.counted) {
        Key key{version->zone, version->entry.recordName};
        if (records.contains(key)) byRecord[std::move(key)].push_back(version);
    }
    std::vector<const CloudRecordVersion*> found;
    for (const auto& [key, versions] : byRecord) {
        const auto owners = owners_.find(key);
        for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
            const CloudRecordVersion& candidate = **it;
            if (owners != owners_.end() && !CloudFold::supersedes(candidate.stamp, owners->second.stamp)) break;
            auto shown = viewOf(key.first);
            shown.parentOf = [&candidate, parentOf = shown.parentOf](const std::string& name) {
                if (name != candidate.entry.recordName) return parentOf(name);
                return std::optional(candidate.entry.parentRecordName.value_or(""));
            };
            if (judged(candidate, shown) == CloudShareRules::Verdict::counts) break;
            found.push_back(&candidate);
        }
    }
    return found;
}

void CloudZoneFold::settle() const {
    if (settled_) return;
    std::map<CloudZoneID, std::int64_t> ownerHighest;
    for (const auto& [key, version] : owners_) {
        auto& zoneHighest = ownerHighest[key.first];
        zoneHighest = std::max(zoneHighest, version.stamp.lamport);
    }
    std::vector<const CloudRecordVersion*> candidates;
    for (const auto& [key, version] : others_) {
        // Far past every stamp the owner wrote: a participant spending the stamps everyone shares.
        if (version.stamp.lamport - stampReach > ownerHighest[version.zone]) continue;
        candidates.push_back(&version);
    }
    // What the rounds counted and later moves left hanging from no root is
    // left out, and the rounds run again: each pass leaves out more, so the passes end.
    while (true) {
        auto counted = count(candidates);
        const auto hanging = hangingFromNoRoot(counted);
        if (hanging.empty()) {
            visible_ = std::move(counted.visible);
            highestCounted_ = counted.highest;
            break;
        }
        const std::set<const CloudRecordVersion*> left(hanging.begin(), hanging.end());
        std::erase_if(candidates, [&left](const CloudRecordVersion* version) { return left.contains(version); });
    }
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
    for (const auto& [name, share] : *parsedShares(zone)) {
        const CloudShareParticipant* participant = share.participant(author);
        if (participant && participant->role == CloudShareRole::privateUser && participant->mayWrite(device, sequence)) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<const std::map<std::string, CloudShare>> CloudZoneFold::parsedShares(const CloudZoneID& zone) const {
    auto& parsed = parsedShares_[zone];
    if (parsed) return parsed;
    // A share lists every participant: parsed once per version, not per look.
    auto shares = std::make_shared<std::map<std::string, CloudShare>>();
    for (auto it = owners_.lower_bound(Key{zone, ""}); it != owners_.end() && it->first.first == zone; ++it) {
        if (auto share = shareOf(it->second)) shares->emplace(share->shareName, std::move(*share));
    }
    parsed = std::move(shares);
    return parsed;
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
    for (const auto& [name, parsed] : *parsedShares(zone)) {
        CloudShare share = parsed;
        for (auto& participant : share.participants) {
            if (participant.acceptanceStatus == CloudShareAcceptance::pending &&
                zoneView.hasAccepted(share.shareName, participant.account.userRecordName)) {
                participant.acceptanceStatus = CloudShareAcceptance::accepted;
            }
        }
        found.push_back(std::move(share));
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
    for (const auto& [name, share] : *parsedShares(zone)) {
        for (const auto& participant : share.participants) {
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
