#include "Platform/Cloud/CloudShareArchive.hpp"

#include "Platform/JSON/JSONValue.hpp"

namespace vyre::CloudShareArchive {

namespace {

JSONValue shareObject(const CloudShare& share) {
    // Acceptances are the participants' own records: the reader's view of them travels beside the fields.
    JSONArray accepted;
    for (const auto& participant : share.participants) {
        if (participant.role != CloudShareRole::owner && participant.acceptanceStatus == CloudShareAcceptance::accepted) {
            accepted.push_back(participant.account.userRecordName);
        }
    }
    return JSONObject{{"acceptedBy", JSONValue(std::move(accepted))},
                      {"zoneOwner", share.zone().ownerName},
                      {"zoneName", share.zone().zoneName},
                      {"fields", JSONValue::parse(share.fields())},
                      {"currentUser", share.currentUserRecordName.empty()
                                          ? JSONValue()
                                          : JSONValue(share.currentUserRecordName)}};
}

std::string tagged(std::string_view className, JSONValue object) {
    return JSONValue(JSONObject{{"class", std::string(className)}, {"object", std::move(object)}}).jsonString();
}

const std::string& archiveText(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    if (!value || !value->stringValue()) throw DecodingError();
    return *value->stringValue();
}

// The object of an archive of `className`; nothing for a null one.
std::optional<JSONValue> untagged(std::string_view bytes, std::string_view className) {
    JSONValue document;
    try {
        document = JSONValue::parse(bytes);
    } catch (const std::exception&) {
        throw DecodingError();
    }
    if (!document.objectValue() || archiveText(document, "class") != className) throw DecodingError();
    const JSONValue* object = document["object"];
    if (!object) throw DecodingError();
    if (object->isNull()) return std::nullopt;
    if (!object->objectValue()) throw DecodingError();
    return *object;
}

CloudShare shareOfArchive(const JSONValue& object) {
    const CloudZoneID zone{archiveText(object, "zoneOwner"), archiveText(object, "zoneName")};
    const JSONValue* fields = object["fields"];
    const JSONValue* name = fields ? (*fields)["shareName"] : nullptr;
    if (!fields || !name || !name->stringValue()) throw DecodingError();
    auto share = CloudShare::fromFields(fields->jsonString(), zone, *name->stringValue());
    if (!share) throw DecodingError();
    const JSONValue* accepted = object["acceptedBy"];
    if (!accepted || !accepted->arrayValue()) throw DecodingError();
    for (const JSONValue& name : *accepted->arrayValue()) {
        CloudShareParticipant* participant = name.stringValue() ? share->participant(*name.stringValue()) : nullptr;
        if (!participant || participant->acceptanceStatus != CloudShareAcceptance::pending) throw DecodingError();
        participant->acceptanceStatus = CloudShareAcceptance::accepted;
    }
    if (const JSONValue* user = object["currentUser"]; user && !user->isNull()) {
        if (!user->stringValue() || !CloudIdentity::isUserRecordName(*user->stringValue())) throw DecodingError();
        share->currentUserRecordName = *user->stringValue();
    }
    return std::move(*share);
}

template <class E>
E requiredEnumOf(const JSONValue& object, std::string_view key, std::initializer_list<E> allowed) {
    const JSONValue* value = object[key];
    const auto number = value ? value->intValue() : std::nullopt;
    for (E candidate : allowed) {
        if (number && static_cast<std::int64_t>(candidate) == *number) return candidate;
    }
    throw DecodingError();
}

}  // namespace

std::string archive(const CloudShare& share) { return tagged(shareClass, shareObject(share)); }

std::string archive(const CloudShareMetadata& metadata) {
    JSONValue root;
    if (metadata.hierarchicalRootRecordID) {
        const auto& id = *metadata.hierarchicalRootRecordID;
        root = JSONObject{{"recordName", id.recordName}, {"zoneOwner", id.zone.ownerName}, {"zoneName", id.zone.zoneName}};
    }
    return tagged(shareMetadataClass,
                  JSONObject{{"containerIdentifier", metadata.containerIdentifier},
                             {"hierarchicalRootRecordID", std::move(root)},
                             {"share", shareObject(metadata.share)},
                             {"participantRole", static_cast<std::int64_t>(metadata.participantRole)},
                             {"participantPermission", static_cast<std::int64_t>(metadata.participantPermission)},
                             {"participantStatus", static_cast<std::int64_t>(metadata.participantStatus)}});
}

CloudShare share(std::string_view bytes) {
    const auto object = untagged(bytes, shareClass);
    if (!object) throw Unreadable();
    return shareOfArchive(*object);
}

CloudShareMetadata shareMetadata(std::string_view bytes) {
    const auto object = untagged(bytes, shareMetadataClass);
    if (!object) throw Unreadable();
    CloudShareMetadata metadata;
    metadata.containerIdentifier = archiveText(*object, "containerIdentifier");
    const JSONValue* root = (*object)["hierarchicalRootRecordID"];
    if (!root) throw DecodingError();
    if (!root->isNull()) {
        if (!root->objectValue()) throw DecodingError();
        metadata.hierarchicalRootRecordID =
            CloudRecordID{archiveText(*root, "recordName"), {archiveText(*root, "zoneOwner"), archiveText(*root, "zoneName")}};
    }
    const JSONValue* share = (*object)["share"];
    if (!share || !share->objectValue()) throw DecodingError();
    metadata.share = shareOfArchive(*share);
    using Role = CloudShareRole;
    using Permission = CloudSharePermission;
    using Acceptance = CloudShareAcceptance;
    metadata.participantRole =
        requiredEnumOf(*object, "participantRole", {Role::unknown, Role::owner, Role::privateUser, Role::publicUser});
    metadata.participantPermission = requiredEnumOf(
        *object, "participantPermission", {Permission::unknown, Permission::none, Permission::readOnly, Permission::readWrite});
    metadata.participantStatus = requiredEnumOf(
        *object, "participantStatus", {Acceptance::unknown, Acceptance::pending, Acceptance::accepted, Acceptance::removed});
    return metadata;
}

}  // namespace vyre::CloudShareArchive
