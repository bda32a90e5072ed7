// The stored plan of a workspace reseed, read back from its row: bytes that
// an older build (the legacy snapshot), this one or a newer one wrote, or
// that a damaged file holds. Whatever reads as a plan is a valid version 2
// envelope that writes JSON reading back equal; a newer plan names a version
// above 2; every refusal is one of the errors the reader documents.

#include <variant>

#include "Support/FuzzSupport.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"
#include "VyreSync/Reseed/WorkspaceReseedEnvelope.hpp"

// libFuzzer options: -max_len=8192

using namespace vyre;
using PersonalSyncEngine::WorkspaceReseedEnvelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto plan = PersonalSyncEngine::readStoredReseedPlan(bytes);
        const auto* envelope = std::get_if<WorkspaceReseedEnvelope>(&plan);
        if (!envelope) return 0;
        FUZZ_CHECK(envelope->version == WorkspaceReseedEnvelope::currentVersion);
        std::string written;
        try {
            written = encodeJSON(*envelope);
        } catch (const JSONEncodeError&) {
            return 0;  // a number too large for a double read as one that is not finite
        }
        const auto again = PersonalSyncEngine::readStoredReseedPlan(written);
        FUZZ_CHECK(std::holds_alternative<WorkspaceReseedEnvelope>(again));
        FUZZ_CHECK(std::get<WorkspaceReseedEnvelope>(again) == *envelope);
        FUZZ_CHECK(encodeJSON(std::get<WorkspaceReseedEnvelope>(again)) == written);
    } catch (const JSONParseError&) {
    } catch (const JSONDecodeError&) {
    } catch (const PersonalSyncConfigurationError& error) {
        FUZZ_CHECK(error.kind() == PersonalSyncConfigurationError::Kind::invalidReseedEnvelope);
    } catch (const PersonalSyncEngine::UnsupportedReseedEnvelopeVersion& error) {
        FUZZ_CHECK(error.version() > WorkspaceReseedEnvelope::currentVersion);
    }
    return 0;
}
