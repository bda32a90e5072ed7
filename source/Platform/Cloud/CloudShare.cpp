#include "Platform/Cloud/CloudShare.hpp"

#include <algorithm>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONValue.hpp"

namespace vyre {

namespace {

constexpr std::int64_t kShareFormat = 1;
constexpr std::size_t kMaximumParticipants = 1000;
constexpr std::size_t kMaximumSpans = 1000;
constexpr std::size_t kMaximumTitle = 4096;
constexpr std::string_view kSharePrefix = "share-";
constexpr std::string_view kURLScheme = "vyre-share://";
constexpr int kMaximumChain = 16;

JSONValue sequencesJSON(const std::map<std::string, std::int64_t>& sequences) {
    JSONObject object;
    for (const auto& [device, sequence] : sequences) object.set(device, sequence);
    return JSONValue(std::move(object));
}

std::optional<std::map<std::string, std::int64_t>> sequencesOf(const JSONValue& value) {
    const JSONObject* object = value.objectValue();
    if (!object || object->size() > kMaximumSpans) return std::nullopt;
    std::map<std::string, std::int64_t> sequences;
    for (const auto& [device, sequence] : *object) {
        const auto number = sequence.intValue();
        if (!CloudDevice::isDeviceID(device) || !number || *number < 0) return std::nullopt;
        sequences[device] = *number;
    }
    return sequences;
}

bool isHash(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::map<std::string, std::string>> hashesOf(const JSONValue& value) {
    const JSONObject* object = value.objectValue();
    if (!object || object->size() > kMaximumSpans) return std::nullopt;
    std::map<std::string, std::string> hashes;
    for (const auto& [device, hash] : *object) {
        const std::string* text = hash.stringValue();
        if (!CloudDevice::isDeviceID(device) || !text || !isHash(*text)) return std::nullopt;
        hashes[device] = *text;
    }
    return hashes;
}

template <class E>
std::optional<E> enumOf(const JSONValue* value, std::initializer_list<E> allowed) {
    const auto number = value ? value->intValue() : std::nullopt;
    if (!number) return std::nullopt;
    for (E candidate : allowed) {
        if (static_cast<std::int64_t>(candidate) == *number) return candidate;
    }
    return std::nullopt;
}

std::optional<CloudShareParticipant> participantOf(const JSONValue& value) {
    if (!value.objectValue()) return std::nullopt;
    const JSONValue* name = value["userRecordName"];
    const JSONValue* signing = value["signingKey"];
    const JSONValue* agreement = value["agreementKey"];
    if (!name || !name->stringValue() || !signing || !signing->stringValue() || !agreement ||
        !agreement->stringValue()) {
        return std::nullopt;
    }
    CloudShareParticipant participant;
    participant.account.userRecordName = *name->stringValue();
    auto signingKey = base64Decoded(*signing->stringValue());
    auto agreementKey = base64Decoded(*agreement->stringValue());
    if (!signingKey || !agreementKey || agreementKey->size() != 32 ||
        CloudIdentity::userRecordName(*signingKey) != participant.account.userRecordName) {
        return std::nullopt;
    }
    participant.account.signingPublicKey = std::move(*signingKey);
    participant.account.agreementPublicKey = std::move(*agreementKey);
    using Role = CloudShareRole;
    using Permission = CloudSharePermission;
    using Acceptance = CloudShareAcceptance;
    const auto role = enumOf(value["role"], {Role::owner, Role::privateUser});
    const auto permission = enumOf(value["permission"], {Permission::none, Permission::readOnly, Permission::readWrite});
    const auto status = enumOf(value["acceptanceStatus"], {Acceptance::pending, Acceptance::accepted, Acceptance::removed});
    if (!role || !permission || !status) return std::nullopt;
    participant.role = *role;
    participant.permission = *permission;
    participant.acceptanceStatus = *status;
    const JSONValue* spans = value["writeSpans"];
    const JSONArray* list = spans ? spans->arrayValue() : nullptr;
    if (!list || list->size() > kMaximumSpans) return std::nullopt;
    for (const JSONValue& element : *list) {
        const JSONValue* after = element["after"];
        const JSONValue* through = element["through"];
        if (!after) return std::nullopt;
        CloudShareParticipant::WriteSpan span;
        auto afterSequences = sequencesOf(*after);
        if (!afterSequences) return std::nullopt;
        span.after = std::move(*afterSequences);
        if (through && !through->isNull()) {
            span.through = sequencesOf(*through);
            if (!span.through) return std::nullopt;
        }
        // Spans closed before batch hashes were kept have none.
        if (const JSONValue* hashes = element["throughHashes"]; hashes && !hashes->isNull()) {
            auto read = hashesOf(*hashes);
            if (!read || !span.through) return std::nullopt;
            for (const auto& [device, hash] : *read) {
                if (!span.through->contains(device)) return std::nullopt;
            }
            span.throughHashes = std::move(*read);
        }
        participant.writeSpans.push_back(std::move(span));
    }
    return participant;
}

void closeOpenSpans(CloudShareParticipant& participant, const CloudShare::JournalSequences& read,
                    const CloudShare::JournalHashes& hashes) {
    for (auto& span : participant.writeSpans) {
        if (span.through) continue;
        span.through = read;
        for (const auto& [device, sequence] : read) {
            const auto hash = hashes.find(device);
            if (sequence > 0 && hash != hashes.end() && isHash(hash->second)) span.throughHashes[device] = hash->second;
        }
    }
}

}  // namespace

bool CloudShareParticipant::WriteSpan::contains(const std::string& device, std::int64_t sequence) const {
    const auto start = after.find(device);
    if (sequence <= (start == after.end() ? 0 : start->second)) return false;
    if (!through) return true;
    const auto end = through->find(device);
    return end != through->end() && sequence <= end->second;
}

bool CloudShareParticipant::mayWrite(const std::string& device, std::int64_t sequence) const {
    return std::any_of(writeSpans.begin(), writeSpans.end(),
                       [&](const WriteSpan& span) { return span.contains(device, sequence); });
}

bool CloudShareParticipant::mayWrite(const std::string& device, std::int64_t sequence, const BatchHash& hashOf) const {
    return std::any_of(writeSpans.begin(), writeSpans.end(), [&](const WriteSpan& span) {
        if (!span.contains(device, sequence)) return false;
        const auto expected = span.throughHashes.find(device);
        if (expected == span.throughHashes.end() || !hashOf) return true;
        // The batches up to the span's end are those the owner read only while
        // the batch there is the one it read: each batch names its predecessor's hash.
        const std::string* folded = hashOf(device, span.through->at(device));
        return folded && *folded == expected->second;
    });
}

CloudShare CloudShare::make(CloudRecordID root, std::string title, const CloudAccountKeys& owner) {
    CloudShare share;
    share.shareName = std::string(kSharePrefix) + UUID::random().lowercaseString();
    share.rootRecordID = std::move(root);
    share.title = std::move(title);
    CloudShareParticipant self;
    self.account = owner;
    self.role = CloudShareRole::owner;
    self.permission = CloudSharePermission::readWrite;
    self.acceptanceStatus = CloudShareAcceptance::accepted;
    share.participants.push_back(std::move(self));
    return share;
}

const CloudShareParticipant* CloudShare::participant(std::string_view userRecordName) const {
    for (const auto& participant : participants) {
        if (participant.account.userRecordName == userRecordName) return &participant;
    }
    return nullptr;
}

CloudShareParticipant* CloudShare::participant(std::string_view userRecordName) {
    return const_cast<CloudShareParticipant*>(std::as_const(*this).participant(userRecordName));
}

void CloudShare::setParticipant(const CloudAccountKeys& account, CloudSharePermission permission,
                                const JournalSequences& read, const JournalHashes& hashes) {
    CloudShareParticipant* found = participant(account.userRecordName);
    if (!found) {
        participants.push_back({});
        found = &participants.back();
        found->account = account;
        found->role = CloudShareRole::privateUser;
        found->permission = CloudSharePermission::none;
    }
    const bool wasWriter = found->permission == CloudSharePermission::readWrite &&
                           found->acceptanceStatus != CloudShareAcceptance::removed;
    const bool writer = permission == CloudSharePermission::readWrite;
    if (wasWriter && !writer) closeOpenSpans(*found, read, hashes);
    if (!wasWriter && writer) found->writeSpans.push_back({read, std::nullopt});
    found->permission = permission;
    // Invited again after a removal: pending until it accepts again.
    if (found->acceptanceStatus == CloudShareAcceptance::removed) found->acceptanceStatus = CloudShareAcceptance::pending;
}

void CloudShare::removeParticipant(std::string_view userRecordName, const JournalSequences& read,
                                   const JournalHashes& hashes) {
    CloudShareParticipant* found = participant(userRecordName);
    if (!found || found->role == CloudShareRole::owner) return;
    closeOpenSpans(*found, read, hashes);
    found->permission = CloudSharePermission::none;
    found->acceptanceStatus = CloudShareAcceptance::removed;
}

void CloudShare::stop(const std::map<std::string, JournalSequences>& read,
                      const std::map<std::string, JournalHashes>& hashes) {
    for (auto& participant : participants) {
        if (participant.role == CloudShareRole::owner) continue;
        const auto& name = participant.account.userRecordName;
        const auto found = read.find(name);
        const auto hashed = hashes.find(name);
        removeParticipant(name, found == read.end() ? JournalSequences{} : found->second,
                          hashed == hashes.end() ? JournalHashes{} : hashed->second);
    }
    isStopped = true;
}

std::string CloudShare::fields() const {
    JSONArray list;
    for (const auto& participant : participants) {
        JSONArray spans;
        for (const auto& span : participant.writeSpans) {
            JSONObject each{{"after", sequencesJSON(span.after)},
                            {"through", span.through ? sequencesJSON(*span.through) : JSONValue()}};
            // Only when there are any: readers that know no hashes read the span as before.
            if (!span.throughHashes.empty()) {
                JSONObject hashes;
                for (const auto& [device, hash] : span.throughHashes) hashes.set(device, hash);
                each.set("throughHashes", JSONValue(std::move(hashes)));
            }
            spans.push_back(std::move(each));
        }
        // A reader's "accepted" is never written back: the owner writes pending.
        const auto status = participant.acceptanceStatus == CloudShareAcceptance::accepted &&
                                    participant.role != CloudShareRole::owner
                                ? CloudShareAcceptance::pending
                                : participant.acceptanceStatus;
        list.push_back(JSONObject{{"userRecordName", participant.account.userRecordName},
                                  {"signingKey", base64Encoded(participant.account.signingPublicKey)},
                                  {"agreementKey", base64Encoded(participant.account.agreementPublicKey)},
                                  {"role", static_cast<std::int64_t>(participant.role)},
                                  {"permission", static_cast<std::int64_t>(participant.permission)},
                                  {"acceptanceStatus", static_cast<std::int64_t>(status)},
                                  {"writeSpans", JSONValue(std::move(spans))}});
    }
    return JSONValue(JSONObject{{"format", kShareFormat},
                                {"shareName", shareName},
                                {"root", rootRecordID.recordName},
                                {"title", title},
                                {"publicPermission", static_cast<std::int64_t>(publicPermission)},
                                {"stopped", isStopped},
                                {"participants", JSONValue(std::move(list))}})
        .jsonString();
}

std::optional<CloudShare> CloudShare::fromFields(std::string_view fields, const CloudZoneID& zone,
                                                 std::string_view recordName) {
    JSONValue document;
    try {
        document = JSONValue::parse(fields);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const JSONValue* format = document["format"];
    const JSONValue* name = document["shareName"];
    const JSONValue* root = document["root"];
    const JSONValue* title = document["title"];
    const JSONValue* stopped = document["stopped"];
    const JSONValue* participants = document["participants"];
    if (!format || format->intValue() != kShareFormat || !name || !name->stringValue() ||
        *name->stringValue() != recordName || !isShareName(recordName) || !root || !root->stringValue() ||
        root->stringValue()->empty() || root->stringValue()->size() > 256 || !title || !title->stringValue() ||
        title->stringValue()->size() > kMaximumTitle || !stopped || !stopped->boolValue() || !participants ||
        !participants->arrayValue() || participants->arrayValue()->size() > kMaximumParticipants) {
        return std::nullopt;
    }
    const auto publicPermission = enumOf(document["publicPermission"],
                                         {CloudSharePermission::none, CloudSharePermission::readOnly,
                                          CloudSharePermission::readWrite});
    if (!publicPermission) return std::nullopt;
    CloudShare share;
    share.shareName = std::string(recordName);
    share.rootRecordID = {*root->stringValue(), zone};
    share.title = *title->stringValue();
    share.publicPermission = *publicPermission;
    share.isStopped = *stopped->boolValue();
    for (const JSONValue& element : *participants->arrayValue()) {
        auto participant = participantOf(element);
        if (!participant || share.participant(participant->account.userRecordName)) return std::nullopt;
        // The zone's owner, and nobody else, owns its shares.
        if ((participant->role == CloudShareRole::owner) != (participant->account.userRecordName == zone.ownerName)) {
            return std::nullopt;
        }
        // Acceptance is the participant's own record: the owner never writes it into the share.
        if (participant->role != CloudShareRole::owner && participant->acceptanceStatus == CloudShareAcceptance::accepted) {
            return std::nullopt;
        }
        share.participants.push_back(std::move(*participant));
    }
    if (!share.participant(zone.ownerName)) return std::nullopt;
    return share;
}

CloudRecordEntry CloudShare::entry(std::int64_t lamport) const {
    CloudRecordEntry entry;
    entry.kind = CloudRecordEntry::Kind::save;
    entry.recordType = std::string(recordType);
    entry.recordName = shareName;
    entry.lamport = lamport;
    entry.fields = fields();
    return entry;
}

std::string CloudShare::acceptanceRecordName(std::string_view shareName, std::string_view userRecordName) {
    return std::string(shareName) + "/" + std::string(userRecordName);
}

CloudRecordEntry CloudShare::acceptanceEntry(std::string_view shareName, std::string_view userRecordName,
                                             std::int64_t lamport) {
    CloudRecordEntry entry;
    entry.kind = CloudRecordEntry::Kind::save;
    entry.recordType = std::string(acceptanceRecordType);
    entry.recordName = acceptanceRecordName(shareName, userRecordName);
    entry.lamport = lamport;
    entry.fields = JSONValue(JSONObject{{"share", std::string(shareName)}}).jsonString();
    return entry;
}

bool CloudShare::isAcceptanceName(std::string_view recordName) {
    const auto slash = recordName.find('/');
    return slash != std::string_view::npos && isShareName(recordName.substr(0, slash));
}

bool CloudShare::isShareName(std::string_view text) {
    return text.starts_with(kSharePrefix) && UUID::parse(text.substr(kSharePrefix.size())) &&
           UUID::parse(text.substr(kSharePrefix.size()))->lowercaseString() == text.substr(kSharePrefix.size());
}

std::string CloudShare::url(std::string_view containerIdentifier) const {
    return std::string(kURLScheme) + std::string(containerIdentifier) + "/" + zone().ownerName + "/" + zone().zoneName +
           "/" + shareName;
}

std::optional<CloudShareURL> CloudShareURL::parse(std::string_view text) {
    if (!text.starts_with(kURLScheme)) return std::nullopt;
    text.remove_prefix(kURLScheme.size());
    std::vector<std::string> parts;
    while (true) {
        const auto slash = text.find('/');
        parts.emplace_back(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    if (parts.size() != 4 || parts[0].empty() || parts[0].size() > 256) return std::nullopt;
    for (char c : parts[0]) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return std::nullopt;
    }
    CloudShareURL url{parts[0], {parts[1], parts[2]}, parts[3]};
    if (!CloudIdentity::isUserRecordName(url.zone.ownerName) || !CloudZoneID::isZoneName(url.zone.zoneName) ||
        !CloudShare::isShareName(url.shareName)) {
        return std::nullopt;
    }
    return url;
}

namespace CloudShareRules {

bool isCanonicalName(std::string_view recordName) {
    constexpr std::size_t idSize = 36;
    if (recordName.size() <= idSize || recordName[idSize] != ':') return true;
    const auto id = UUID::parse(recordName.substr(0, idSize));
    return !id || id->uuidString() == recordName.substr(0, idSize);
}

Verdict judge(const CloudZoneID& zone, const std::string& author, const std::string& device, std::int64_t sequence,
              const CloudRecordEntry& entry, const View& view) {
    if (author == zone.ownerName) return Verdict::counts;
    if (entry.recordType == CloudShare::recordType) return Verdict::shareRecord;
    // One record, one name: another spelling would be another record here and the same row to a reader.
    if (!isCanonicalName(entry.recordName) || (entry.parentRecordName && !isCanonicalName(*entry.parentRecordName))) {
        return Verdict::anotherSpelling;
    }
    if (CloudShare::isAcceptanceName(entry.recordName) && entry.recordType != CloudShare::acceptanceRecordType) {
        return Verdict::notAnAcceptance;
    }
    if (entry.recordType == CloudShare::acceptanceRecordType) {
        // Only one's own acceptance, of a share that lists one.
        const auto slash = entry.recordName.rfind('/');
        if (slash == std::string::npos || entry.recordName.substr(slash + 1) != author) return Verdict::notAParticipant;
        const CloudShare* share = view.shareNamed(entry.recordName.substr(0, slash));
        const CloudShareParticipant* listed = share ? share->participant(author) : nullptr;
        if (!listed || listed->role != CloudShareRole::privateUser) return Verdict::notAParticipant;
        return Verdict::counts;
    }
    const bool deletion = entry.kind == CloudRecordEntry::Kind::deletion;
    if (!view.sharesOfRoot(entry.recordName).empty()) {
        // A share's root ends every chain through it.
        if (deletion) return Verdict::rootDeletion;
        if (entry.parentRecordName) return Verdict::rootWithParent;
    }
    if (deletion) {
        // A deletion is judged where the record is, not where it claims to be.
        const auto visibleParent = view.parentOf(entry.recordName);
        if (visibleParent && *visibleParent != entry.parentRecordName.value_or("")) return Verdict::parentMismatch;
    }
    // The root the record hangs from: its declared parent, then the visible chain. The record itself is
    // where this entry puts it, so a chain that comes back to it is a loop.
    std::string root = entry.recordName;
    std::optional<std::string> parent = entry.parentRecordName;
    for (int step = 0; parent && !parent->empty(); ++step) {
        if (step == kMaximumChain) return Verdict::notAParticipant;
        root = *parent;
        if (root == entry.recordName) return Verdict::parentLoop;
        if (!view.sharesOfRoot(root).empty()) break;
        parent = view.parentOf(root);
        if (!parent) return Verdict::notAParticipant;  // a parent nobody may see
    }
    const CloudShareParticipant::BatchHash hashOf =
        view.batchHash ? CloudShareParticipant::BatchHash([&](const std::string& journalDevice, std::int64_t at) {
            return view.batchHash(author, journalDevice, at);
        })
                       : CloudShareParticipant::BatchHash();
    bool listed = false;
    for (const CloudShare* share : view.sharesOfRoot(root)) {
        const CloudShareParticipant* participant = share->participant(author);
        if (!participant || participant->role != CloudShareRole::privateUser ||
            !view.hasAccepted(share->shareName, author)) {
            continue;
        }
        listed = true;
        if (participant->mayWrite(device, sequence, hashOf)) return Verdict::counts;
    }
    return listed ? Verdict::readOnly : Verdict::notAParticipant;
}

}  // namespace CloudShareRules

CloudShareMetadata CloudShareMetadata::of(const CloudShare& share, std::string containerIdentifier,
                                          std::string_view reader, bool readerAccepted) {
    CloudShareMetadata metadata;
    metadata.containerIdentifier = std::move(containerIdentifier);
    metadata.hierarchicalRootRecordID = share.rootRecordID;
    metadata.share = share;
    if (const CloudShareParticipant* participant = share.participant(reader)) {
        metadata.participantRole = participant->role;
        metadata.participantPermission = participant->permission;
        metadata.participantStatus = participant->acceptanceStatus;
        if (metadata.participantStatus == CloudShareAcceptance::pending && readerAccepted) {
            metadata.participantStatus = CloudShareAcceptance::accepted;
        }
    }
    if (share.isStopped && metadata.participantRole != CloudShareRole::owner) {
        metadata.participantStatus = CloudShareAcceptance::removed;
        metadata.participantPermission = CloudSharePermission::none;
    }
    return metadata;
}

bool CloudShareMetadata::agreesWith(const CloudShareMetadata& folded) const {
    return containerIdentifier == folded.containerIdentifier &&
           hierarchicalRootRecordID == folded.hierarchicalRootRecordID &&
           share.shareName == folded.share.shareName && share.publicPermission == folded.share.publicPermission &&
           participantRole == folded.participantRole && participantPermission == folded.participantPermission &&
           participantStatus == folded.participantStatus;
}

}  // namespace vyre
