#pragma once

// A Space and the rows kept beside it under its id: each user's own position
// of the Space, the mark of Spaces created on this machine, and its theme.

#include <cstdint>
#include <string>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

// One Space. The default Space has the all-zero id; the migrations seed its
// row and the table's triggers keep it from being deleted.
struct SpaceRecord {
    UUID id;
    std::string name;
    std::string colorHex;
    std::int64_t sortOrder = 0;
    double createdAtTimeInterval = 0;  // seconds since 2001-01-01 00:00:00 UTC
    bool isShared = false;

    // The creation time keeps every bit of its seconds since 2001.
    static SpaceRecord fromSpace(const Space& space) {
        return {space.id, space.name, space.colorHex, space.sortOrder,
                space.createdAt.timeIntervalSinceReferenceDate, space.isShared};
    }
    Space space() const { return {id, name, colorHex, sortOrder, Date{createdAtTimeInterval}, isShared}; }

    static constexpr std::string_view tableName = "spaceRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(SpaceRecord, id);
        VYRE_COLUMN(SpaceRecord, name);
        VYRE_COLUMN(SpaceRecord, colorHex);
        VYRE_COLUMN(SpaceRecord, sortOrder);
        VYRE_COLUMN(SpaceRecord, createdAtTimeInterval);
        VYRE_COLUMN(SpaceRecord, isShared);
        static constexpr auto all = std::tuple{id, name, colorHex, sortOrder, createdAtTimeInterval, isShared};
    };
    friend bool operator==(const SpaceRecord& a, const SpaceRecord& b) { return recordsEqual(a, b); }
};

template <>
struct JSONCoding<SpaceRecord> : RecordJSONCoding<SpaceRecord> {};

// This user's position of one Space in their list; private to the user, so
// every participant of a shared Space keeps an order of their own. Writers
// keep `id` equal to `spaceId`.
struct SpacePreferenceRecord {
    UUID id;
    UUID spaceId;
    std::int64_t sortOrder = 0;

    // The row the stores write for a Space.
    static SpacePreferenceRecord forSpace(const UUID& spaceID, std::int64_t sortOrder) {
        return {spaceID, spaceID, sortOrder};
    }

    static constexpr std::string_view tableName = "spacePreferenceRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(SpacePreferenceRecord, id);
        VYRE_COLUMN(SpacePreferenceRecord, spaceId);
        VYRE_COLUMN(SpacePreferenceRecord, sortOrder);
        static constexpr auto all = std::tuple{id, spaceId, sortOrder};
    };
    friend bool operator==(const SpacePreferenceRecord&, const SpacePreferenceRecord&) = default;
};

template <>
struct JSONCoding<SpacePreferenceRecord> : RecordJSONCoding<SpacePreferenceRecord> {};

// Present when the Space with this id was created on this machine; goes with
// the Space row (cascade). The default Space never has one.
struct LocalSpaceProvenanceRecord {
    UUID id;

    static constexpr std::string_view tableName = "localSpaceProvenanceRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(LocalSpaceProvenanceRecord, id);
        static constexpr auto all = std::tuple{id};
    };
    friend bool operator==(const LocalSpaceProvenanceRecord&, const LocalSpaceProvenanceRecord&) = default;
};

template <>
struct JSONCoding<LocalSpaceProvenanceRecord> : RecordJSONCoding<LocalSpaceProvenanceRecord> {};

// A Space's theme: bytes the app writes and reads, carried unchanged here.
struct SpaceThemeRecord {
    UUID id;  // the Space's
    Blob themeData;

    static constexpr std::string_view tableName = "spaceThemeRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(SpaceThemeRecord, id);
        VYRE_COLUMN(SpaceThemeRecord, themeData);
        static constexpr auto all = std::tuple{id, themeData};
    };
    friend bool operator==(const SpaceThemeRecord&, const SpaceThemeRecord&) = default;
};

template <>
struct JSONCoding<SpaceThemeRecord> : RecordJSONCoding<SpaceThemeRecord> {};

}  // namespace vyre
