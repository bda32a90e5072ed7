#pragma once

// Which folder contains which, for one Space's nested rule folders or
// request collections. Construction repairs the stored (id, parent) pairs: a
// folder whose parent is missing becomes top level, and every cycle is cut
// above its member with the smallest id, so every walk up a parent chain
// ends. A plain immutable value; no operation fails.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/UUID.hpp"

namespace vyre {

class FolderHierarchy {
public:
    struct Entry {
        UUID id;
        std::optional<UUID> parentID;
    };
    struct SiblingKey {
        std::int64_t sortOrder = 0;
        UUID id;
    };

    FolderHierarchy() = default;
    // One entry per folder; for an id given twice, the last entry's parent
    // counts unless any of its entries names a missing parent.
    explicit FolderHierarchy(const std::vector<Entry>& entries);

    // Every folder id given, mapped to its repaired parent.
    const std::unordered_map<UUID, std::optional<UUID>>& parents() const { return parents_; }

    // Nothing for a top-level folder or an unknown id.
    std::optional<UUID> parentID(const UUID& id) const;
    bool contains(const UUID& id) const { return parents_.contains(id); }
    // The id itself when it names a folder of the hierarchy, else nothing:
    // where to list an item stored under `id`.
    std::optional<UUID> knownParentID(const std::optional<UUID>& id) const;
    // Whether `candidate` is `folder` or one of its ancestors (true for the
    // same id even when it is unknown).
    bool isSelfOrAncestor(const UUID& candidate, const UUID& folder) const;

    // Siblings order by sort order, then by id text (the order of the id's
    // bytes); false for equal keys.
    static bool isInSiblingOrder(const SiblingKey& a, const SiblingKey& b) {
        return a.sortOrder != b.sortOrder ? a.sortOrder < b.sortOrder : a.id < b.id;
    }

    friend bool operator==(const FolderHierarchy&, const FolderHierarchy&) = default;

private:
    std::unordered_map<UUID, std::optional<UUID>> parents_;
};

}  // namespace vyre
