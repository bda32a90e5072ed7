#pragma once

// The active Space's Collections as the control port hands them to the
// request tools: plain values, compared field by field.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "VyreMCPServer/Control/RuleValues.hpp"

namespace vyre {

struct SavedRequestRecord {
    UUID id;
    UUID collectionID;
    std::string name;
    std::string method;
    std::string url;  // as stored; need not parse
    std::vector<OrderedHeader> headers;
    std::optional<std::string> body;  // an empty body differs from none
    friend bool operator==(const SavedRequestRecord&, const SavedRequestRecord&) = default;
};

struct RequestCollection {
    UUID id;
    std::optional<UUID> parentID;
    std::string name;
    std::vector<SavedRequestRecord> requests;  // directly in this collection
    friend bool operator==(const RequestCollection&, const RequestCollection&) = default;
};

struct RequestLibrary {
    std::string spaceName;
    bool canEdit = true;
    std::vector<RequestCollection> collections;  // tree order, depth first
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
    std::int64_t collectionCount = 0;   // nested collections removed, itself not counted
    friend bool operator==(const DeletedCollection&, const DeletedCollection&) = default;
};

}  // namespace vyre
