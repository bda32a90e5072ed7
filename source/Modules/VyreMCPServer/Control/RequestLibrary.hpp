#pragma once

// The active Space's Collections as the control port hands them to the
// request tools: plain values, compared field by field, with the lookups and
// the small JSON summaries every Collections tool prints. Ids print as
// upper-case UUID text; URLs and headers are shown through the redaction
// policy of the moment, while the values keep what is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPServer/Control/RuleValues.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

struct SavedRequestRecord {
    UUID id;
    UUID collectionID;
    std::string name;
    std::string method;
    std::string url;  // as stored; need not parse
    std::vector<OrderedHeader> headers;
    std::optional<std::string> body;  // an empty body differs from none

    // "id", "collection_id", "name", "method" and "url": the URL's text as
    // the policy shows it when it parses, else as stored.
    JSONValue summaryJSON(const RedactionPolicy& redaction) const;

    friend bool operator==(const SavedRequestRecord&, const SavedRequestRecord&) = default;
};

struct RequestCollection {
    UUID id;
    std::optional<UUID> parentID;
    std::string name;
    std::vector<SavedRequestRecord> requests;  // directly in this collection

    // "id", "parent_id" (null at the top level) and "name".
    JSONValue summaryJSON() const;
    // The summary with "requests": the summary of each of its own requests.
    JSONValue listingJSON(const RedactionPolicy& redaction) const;

    friend bool operator==(const RequestCollection&, const RequestCollection&) = default;
};

struct RequestLibrary {
    std::string spaceName;
    bool canEdit = true;
    std::vector<RequestCollection> collections;  // tree order, depth first

    // The first collection with the id; saved requests are not searched.
    const RequestCollection* collection(const UUID& id) const;
    // The first saved request with the id, in list order.
    const SavedRequestRecord* request(const UUID& id) const;

    friend bool operator==(const RequestLibrary&, const RequestLibrary&) = default;
};

struct CollectionItemRef {
    enum class Kind { request, collection };
    Kind kind = Kind::request;
    UUID id;
    friend bool operator==(const CollectionItemRef&, const CollectionItemRef&) = default;
};

struct DeletedCollection {
    RequestCollection collection;       // as it was, with its own requests
    std::int64_t requestCount = 0;      // removed at any depth
    std::int64_t collectionCount = 0;   // collections removed; the core counts the deleted one too
    friend bool operator==(const DeletedCollection&, const DeletedCollection&) = default;
};

}  // namespace vyre
