#pragma once

// The hosts muted in a Space. The current rows live in the private table
// under an id derived from the Space and the normalised host, so muting one
// host in one Space gives one row on every device; the legacy shared table is
// only read (by migrations and sync) and copied into the private one.

#include <string>
#include <string_view>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

struct MutedHostRecord {
    UUID id;
    UUID spaceId;
    std::string host;  // normalised by fromHost; rows keep what they hold

    // White space trimmed from both ends (the Unicode White_Space
    // characters), lower-cased without regard to locale, then every trailing
    // "." removed. Nothing else: ports, schemes and inner spaces stay. May be empty.
    static std::string normalizedHost(std::string_view host);
    // SHA-256 over the Space id's lower-case text, one NUL and the normalised
    // host; the first 16 bytes with the version 5 and variant bits set.
    static UUID rowID(const UUID& spaceID, std::string_view host);
    // The normalised host under its derived id. A host that normalises to the
    // empty text still gets a record; the rule store leaves such hosts out.
    static MutedHostRecord fromHost(std::string_view host, const UUID& spaceID);

    static constexpr std::string_view tableName = "privateMutedHostRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(MutedHostRecord, id);
        VYRE_COLUMN(MutedHostRecord, spaceId);
        VYRE_COLUMN(MutedHostRecord, host);
        static constexpr auto all = std::tuple{id, spaceId, host};
    };
    friend bool operator==(const MutedHostRecord& a, const MutedHostRecord& b) { return recordsEqual(a, b); }
};

template <>
struct JSONCoding<MutedHostRecord> : RecordJSONCoding<MutedHostRecord> {};

// A row of the legacy shared table, values as stored (its ids need not be derived).
struct LegacyMutedHostRecord {
    UUID id;
    UUID spaceId;
    std::string host;

    // The private record of this row: the legacy id is not kept.
    MutedHostRecord privateRecord() const { return MutedHostRecord::fromHost(host, spaceId); }

    static constexpr std::string_view tableName = "mutedHostRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(LegacyMutedHostRecord, id);
        VYRE_COLUMN(LegacyMutedHostRecord, spaceId);
        VYRE_COLUMN(LegacyMutedHostRecord, host);
        static constexpr auto all = std::tuple{id, spaceId, host};
    };
    friend bool operator==(const LegacyMutedHostRecord& a, const LegacyMutedHostRecord& b) {
        return recordsEqual(a, b);
    }
};

template <>
struct JSONCoding<LegacyMutedHostRecord> : RecordJSONCoding<LegacyMutedHostRecord> {};

}  // namespace vyre
