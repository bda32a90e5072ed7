#pragma once

// The user-facing errors of Space sync's configuration, one fixed sentence
// each (their texts are the system's own: front ends and tests match them).

#include <cstdint>
#include <exception>
#include <string_view>

namespace vyre {

class PersonalSyncConfigurationError : public std::exception {
public:
    // In declaration order.
    enum class Kind : std::uint8_t {
        defaultSpaceCannotBeShared,
        iCloudAccountUnavailable,
        invalidReseedEnvelope,
        invalidSharedSpace,
        missingDatabase,
        missingCloudKitEntitlement,
        missingReseedOperation,
        missingSyncEngine,
        privateWorkspaceMigrationIncomplete,
        sharedSpaceCollision,
        syncRunsElsewhere,
        wrongShareContainer,
    };

    explicit PersonalSyncConfigurationError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    // The sentence of the case; what() gives the same text.
    std::string_view errorDescription() const { return description(kind_); }
    const char* what() const noexcept override { return description(kind_).data(); }

    static std::string_view description(Kind kind);

    friend bool operator==(const PersonalSyncConfigurationError& a, const PersonalSyncConfigurationError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

}  // namespace vyre
