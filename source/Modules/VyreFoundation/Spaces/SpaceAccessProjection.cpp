#include "VyreFoundation/Spaces/SpaceAccessProjection.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 3> kPermissionNames = {"readOnly", "readWrite", "unavailable"};

}  // namespace

SpaceAccess SpaceAccessProjection::access() const {
    // A deleted record wins over every other fact, the default Space included.
    if (metadataIsDeleted) return SpaceAccess::unavailable;
    if (isDefault) {
        if (hasShare || (hasMetadata && !ownerIsCurrentUser)) return SpaceAccess::unavailable;
        return SpaceAccess::personal;
    }
    if (!hasMetadata) return hasLocalProvenance ? SpaceAccess::personal : SpaceAccess::unavailable;
    if (!hasShare) return ownerIsCurrentUser ? SpaceAccess::personal : SpaceAccess::unavailable;
    // A share with public access is never used, not even by its owner.
    if (!syncIsAvailable || !isPrivateShare) return SpaceAccess::unavailable;
    if (ownerIsCurrentUser) return hasNonOwnerParticipant ? SpaceAccess::owner : SpaceAccess::setupIncomplete;
    switch (participantPermission) {
    case ParticipantPermission::readOnly:
        return SpaceAccess::viewer;
    case ParticipantPermission::readWrite:
        return SpaceAccess::editor;
    case ParticipantPermission::unavailable:
        break;
    }
    return SpaceAccess::unavailable;
}

void JSONCoding<SpaceAccessProjection::ParticipantPermission>::write(JSONWriter& writer,
                                                                     SpaceAccessProjection::ParticipantPermission permission) {
    writer.emptyCase(kPermissionNames[static_cast<std::size_t>(permission)]);
}

SpaceAccessProjection::ParticipantPermission JSONCoding<SpaceAccessProjection::ParticipantPermission>::read(
    const JSONReader& reader) {
    return static_cast<SpaceAccessProjection::ParticipantPermission>(reader.keyedCase(kPermissionNames).index);
}

void JSONCoding<SpaceAccessProjection>::write(JSONWriter& writer, const SpaceAccessProjection& p) {
    writer.beginObject()
        .member("isDefault", p.isDefault)
        .member("hasLocalProvenance", p.hasLocalProvenance)
        .member("hasMetadata", p.hasMetadata)
        .member("metadataIsDeleted", p.metadataIsDeleted)
        .member("ownerIsCurrentUser", p.ownerIsCurrentUser)
        .member("hasShare", p.hasShare)
        .member("isPrivateShare", p.isPrivateShare)
        .member("participantPermission", p.participantPermission)
        .member("participantCount", p.participantCount)
        .member("hasNonOwnerParticipant", p.hasNonOwnerParticipant)
        .member("syncIsAvailable", p.syncIsAvailable)
        .endObject();
}

SpaceAccessProjection JSONCoding<SpaceAccessProjection>::read(const JSONReader& r) {
    return {r.read<bool>("isDefault"),
            r.read<bool>("hasLocalProvenance"),
            r.read<bool>("hasMetadata"),
            r.read<bool>("metadataIsDeleted"),
            r.read<bool>("ownerIsCurrentUser"),
            r.read<bool>("hasShare"),
            r.read<bool>("isPrivateShare"),
            r.read<SpaceAccessProjection::ParticipantPermission>("participantPermission"),
            r.read<std::int64_t>("participantCount"),
            r.read<bool>("hasNonOwnerParticipant"),
            r.read<bool>("syncIsAvailable")};
}

}  // namespace vyre
