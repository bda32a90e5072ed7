#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Records/RuleRecordHead.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"

namespace vyre {

// The stored form of one map local rule of a Space: everything of the engine
// rule that means the same on every device, plus where the rule sits in the
// Space's rule tree. The file path stays on this machine in the rule's
// MapLocalFileBindingRecord; a schema may sit in its MapLocalRuleSchemaRecord.
//
// `responseHeadersData` holds the headers as a compact JSON array of
// [name, value] string pairs ("/" written "\/"), [] when there are none.
struct MapLocalRuleRecord : RuleRecordHead {
    std::string responseSourceRawValue;  // "localFile" or "inlineBody", kept as given
    std::optional<Blob> responseBodyData;  // the body text as UTF-8; empty differs from absent
    std::optional<std::string> responseContentType;
    std::int64_t statusCode = 0;
    Blob responseHeadersData;
    std::int64_t sortOrder = 0;
    std::optional<std::int64_t> matchLimit;  // kept as given; the conversions clamp to 1...999

    // A record at the top level of the Space's tree, without the rule's path.
    static MapLocalRuleRecord fromRule(const MapLocalRule& rule, std::int64_t sortOrder, const UUID& spaceID);
    // The engine rule, with the path of the rule's file binding (empty when
    // it has none). Unknown raw texts read as glob and the local file; a body
    // that is not UTF-8 reads as no body.
    MapLocalRule rule(std::string localPath) const;
    // The header pairs; inner arrays that are not pairs are skipped, and
    // bytes that are not such a list give none.
    HeaderPairs decodedResponseHeaders() const;

    static constexpr std::string_view tableName = "mapLocalRuleRecords";
    struct TableColumns : RuleRecordHead::TableColumns {
        VYRE_COLUMN(MapLocalRuleRecord, responseSourceRawValue);
        VYRE_COLUMN(MapLocalRuleRecord, responseBodyData);
        VYRE_COLUMN(MapLocalRuleRecord, responseContentType);
        VYRE_COLUMN(MapLocalRuleRecord, statusCode);
        VYRE_COLUMN(MapLocalRuleRecord, responseHeadersData);
        VYRE_COLUMN(MapLocalRuleRecord, sortOrder);
        VYRE_COLUMN(MapLocalRuleRecord, matchLimit);
        static constexpr auto all =
            std::tuple_cat(head, std::tuple{responseSourceRawValue, responseBodyData, responseContentType, statusCode,
                                            responseHeadersData, sortOrder, matchLimit});
    };
    friend bool operator==(const MapLocalRuleRecord& a, const MapLocalRuleRecord& b) { return recordsEqual(a, b); }
};

template <>
struct JSONCoding<MapLocalRuleRecord> : RecordJSONCoding<MapLocalRuleRecord> {};

// The path, on this machine, of the file a file-backed map local rule
// serves; keyed by the rule's id, never synchronised. Paths compare byte for
// byte: file systems here name files by bytes, so two canonically equal
// spellings can be two files.
struct MapLocalFileBindingRecord {
    UUID id;
    std::string localPath;

    static constexpr std::string_view tableName = "mapLocalFileBindingRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(MapLocalFileBindingRecord, id);
        VYRE_COLUMN(MapLocalFileBindingRecord, localPath);
        static constexpr auto all = std::tuple{id, localPath};
    };
    friend bool operator==(const MapLocalFileBindingRecord&, const MapLocalFileBindingRecord&) = default;
};

template <>
struct JSONCoding<MapLocalFileBindingRecord> : RecordJSONCoding<MapLocalFileBindingRecord> {};

// An API schema document kept with a map local rule, keyed by the
// rule's id. The bytes are opaque here.
struct MapLocalRuleSchemaRecord {
    UUID id;
    Blob schemaData;

    static constexpr std::string_view tableName = "mapLocalRuleSchemaRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(MapLocalRuleSchemaRecord, id);
        VYRE_COLUMN(MapLocalRuleSchemaRecord, schemaData);
        static constexpr auto all = std::tuple{id, schemaData};
    };
    friend bool operator==(const MapLocalRuleSchemaRecord&, const MapLocalRuleSchemaRecord&) = default;
};

template <>
struct JSONCoding<MapLocalRuleSchemaRecord> : RecordJSONCoding<MapLocalRuleSchemaRecord> {};

}  // namespace vyre
