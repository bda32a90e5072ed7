#pragma once

// A Space's library of saved requests: collections (nested through their
// parent), the requests in them, and each request's variable captures.
// Plain data: the writers choose ids and times and check what they store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreFoundation/Requests/OrderedRequestHeader.hpp"
#include "VyreFoundation/Trees/CollectionTree.hpp"

namespace vyre {

// A named folder of saved requests, at the top level of its Space or inside
// another collection. Removing a collection row removes its requests
// (cascade) but not the collections inside it.
struct SavedRequestCollection {
    UUID id;
    UUID spaceId;
    std::optional<UUID> parentCollectionId;  // absent: the top level
    std::string name;
    std::int64_t sortOrder = 0;
    double createdAtTimeInterval = 0;

    CollectionTree::Collection treeCollection() const { return {id, parentCollectionId, name, sortOrder}; }

    static constexpr std::string_view tableName = "savedRequestCollections";
    struct TableColumns {
        VYRE_KEY_COLUMN(SavedRequestCollection, id);
        VYRE_COLUMN(SavedRequestCollection, spaceId);
        VYRE_COLUMN(SavedRequestCollection, parentCollectionId);
        VYRE_COLUMN(SavedRequestCollection, name);
        VYRE_COLUMN(SavedRequestCollection, sortOrder);
        VYRE_COLUMN(SavedRequestCollection, createdAtTimeInterval);
        static constexpr auto all =
            std::tuple{id, spaceId, parentCollectionId, name, sortOrder, createdAtTimeInterval};
    };
    friend bool operator==(const SavedRequestCollection& a, const SavedRequestCollection& b) {
        return recordsEqual(a, b);
    }
};

template <>
struct JSONCoding<SavedRequestCollection> : RecordJSONCoding<SavedRequestCollection> {};

// One saved request. Method and URL are kept exactly as given. `headersData`
// holds the header lines as a compact JSON array of {"name","value"} objects
// ("/" written "\/"), [] when there are none; the record only carries the
// bytes. No body differs from an empty body.
struct SavedRequest {
    UUID id;
    UUID collectionId;
    std::string name;
    std::string method;
    std::string urlString;
    Blob headersData;
    std::optional<Blob> bodyData;
    std::int64_t sortOrder = 0;
    double createdAtTimeInterval = 0;

    CollectionTree::Request treeRequest() const { return {id, collectionId, sortOrder}; }
    // The header lines in the column's form.
    static Blob encodeHeaders(const std::vector<OrderedRequestHeader>& headers);
    // The header lines, or nothing when the bytes are not that form (readers
    // that need the lines fail then; there is no fallback to none).
    std::optional<std::vector<OrderedRequestHeader>> decodedHeaders() const;

    static constexpr std::string_view tableName = "savedRequests";
    struct TableColumns {
        VYRE_KEY_COLUMN(SavedRequest, id);
        VYRE_COLUMN(SavedRequest, collectionId);
        VYRE_COLUMN(SavedRequest, name);
        VYRE_COLUMN(SavedRequest, method);
        VYRE_COLUMN(SavedRequest, urlString);
        VYRE_COLUMN(SavedRequest, headersData);
        VYRE_COLUMN(SavedRequest, bodyData);
        VYRE_COLUMN(SavedRequest, sortOrder);
        VYRE_COLUMN(SavedRequest, createdAtTimeInterval);
        static constexpr auto all = std::tuple{
            id, collectionId, name, method, urlString, headersData, bodyData, sortOrder, createdAtTimeInterval};
    };
    friend bool operator==(const SavedRequest& a, const SavedRequest& b) { return recordsEqual(a, b); }
};

template <>
struct JSONCoding<SavedRequest> : RecordJSONCoding<SavedRequest> {};

// The variable captures of one saved request, under its id: a JSON array of
// capture objects that only the request-variable store encodes and decodes.
struct SavedRequestCaptureRecord {
    UUID id;
    Blob capturesData;

    static constexpr std::string_view tableName = "savedRequestCaptureRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(SavedRequestCaptureRecord, id);
        VYRE_COLUMN(SavedRequestCaptureRecord, capturesData);
        static constexpr auto all = std::tuple{id, capturesData};
    };
    friend bool operator==(const SavedRequestCaptureRecord&, const SavedRequestCaptureRecord&) = default;
};

template <>
struct JSONCoding<SavedRequestCaptureRecord> : RecordJSONCoding<SavedRequestCaptureRecord> {};

}  // namespace vyre
