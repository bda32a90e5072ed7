#pragma once

// The sharing facts of one Space that decide what the caller may do with it:
// built in the core from the database and the Space's share, carried to the
// app inside a sharing context. A plain value.

#include <array>
#include <cstdint>
#include <string_view>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

struct SpaceAccessProjection {
    // What the share lets the current user do as an invited participant.
    enum class ParticipantPermission : std::uint8_t { readOnly, readWrite, unavailable };

    bool isDefault = false;           // the default Space
    bool hasLocalProvenance = false;  // created on this machine
    bool hasMetadata = false;         // the sync engine has a metadata row for its record
    bool metadataIsDeleted = false;
    bool ownerIsCurrentUser = false;  // that row names the current user as the zone's owner
    bool hasShare = false;
    bool isPrivateShare = false;  // the share grants no public access
    ParticipantPermission participantPermission = ParticipantPermission::unavailable;
    std::int64_t participantCount = 0;  // not removed, the owner included
    bool hasNonOwnerParticipant = false;
    bool syncIsAvailable = false;

    // The caller's access, from these facts alone; `participantCount` plays no part.
    SpaceAccess access() const;

    friend bool operator==(const SpaceAccessProjection&, const SpaceAccessProjection&) = default;
};

// Keyed: {"readOnly":{}}, {"readWrite":{}}, {"unavailable":{}}.
template <>
struct JSONCoding<SpaceAccessProjection::ParticipantPermission> {
    static void write(JSONWriter& writer, SpaceAccessProjection::ParticipantPermission permission);
    static SpaceAccessProjection::ParticipantPermission read(const JSONReader& reader);
};

// The eleven field names as keys in order, all required.
template <>
struct JSONCoding<SpaceAccessProjection> {
    static void write(JSONWriter& writer, const SpaceAccessProjection& projection);
    static SpaceAccessProjection read(const JSONReader& reader);
};

}  // namespace vyre
