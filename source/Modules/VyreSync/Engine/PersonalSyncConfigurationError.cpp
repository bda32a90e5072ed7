#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"

namespace vyre {

std::string_view PersonalSyncConfigurationError::description(Kind kind) {
    // Each a NUL-terminated literal: what() hands out its data.
    switch (kind) {
        case Kind::defaultSpaceCannotBeShared: return "The Default Space cannot be shared.";
        case Kind::iCloudAccountUnavailable: return "Sign in to iCloud before sharing a Space.";
        case Kind::invalidReseedEnvelope: return "The local Workspace recovery plan is invalid.";
        case Kind::invalidSharedSpace: return "This invitation does not contain a valid Vyre Space.";
        case Kind::missingDatabase: return "The Workspace database is not available.";
        case Kind::missingCloudKitEntitlement: return "This build is not signed for the Vyre CloudKit container.";
        case Kind::missingReseedOperation:
            return "Local Personal Spaces could not be prepared for the current iCloud account.";
        case Kind::missingSyncEngine: return "CloudKit sync could not be configured for this build.";
        case Kind::privateWorkspaceMigrationIncomplete:
            return "Private Workspace data is still being prepared. Retry after iCloud sync completes.";
        case Kind::sharedSpaceCollision: return "A different local or shared Space already uses this invitation's identifier.";
        case Kind::syncRunsElsewhere: return "iCloud sync is running in another part of Vyre. Try again in a moment.";
        case Kind::wrongShareContainer: return "This invitation belongs to a different iCloud container.";
    }
    return "CloudKit sync could not be configured for this build.";
}

}  // namespace vyre
