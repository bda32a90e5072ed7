#pragma once

// One Space's request collections and saved requests as an ordered tree:
// only ids, parent links, collection names and positions. Built in one step
// from the stored rows and then only read; every change is written to the
// database and a new tree is built from the rows. Inconsistent rows are
// absorbed: a saved request whose collection is missing is listed nowhere
// (but can be looked up), repeated ids keep their first row, and collections
// are listed where the repaired hierarchy puts them. Safe to share between
// threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "VyreFoundation/Trees/FolderHierarchy.hpp"
#include "VyreFoundation/Trees/TreeItem.hpp"

namespace vyre {

struct CollectionItemNames {
    static constexpr std::string_view folder = "collection";
    static constexpr std::string_view leaf = "request";
};

class CollectionTree {
public:
    struct Collection {
        UUID id;
        std::optional<UUID> parentID;  // as stored
        std::string name;
        std::int64_t sortOrder = 0;
        friend bool operator==(const Collection&, const Collection&) = default;
    };

    struct Request {
        UUID id;
        UUID collectionID;
        std::int64_t sortOrder = 0;
        friend bool operator==(const Request&, const Request&) = default;
    };

    // A collection (a folder item) or a saved request (a leaf item); in
    // JSON {"collection":{"_0":id}} or {"request":{"_0":id}}.
    using Item = TreeItem<CollectionItemNames>;

    CollectionTree() = default;
    CollectionTree(const std::vector<Collection>& collections, const std::vector<Request>& requests);

    // The items under a collection, or the top level for nothing, in display
    // order (position, then id); empty for an unknown collection.
    const std::vector<Item>& children(const std::optional<UUID>& collectionID) const;
    const Collection* collection(const UUID& id) const;
    const Request* request(const UUID& id) const;
    std::optional<std::int64_t> sortOrder(const Item& item) const;
    // The collection that contains the item, as the repaired hierarchy says.
    std::optional<UUID> parentID(const Item& item) const;
    // The position for a new last item under a parent (0 when it has none);
    // nothing when the last position already is the largest integer.
    std::optional<std::int64_t> nextSortOrder(const std::optional<UUID>& collectionID) const;
    // Every collection below, depth first, each before its own contents.
    std::vector<UUID> descendantCollectionIDs(const UUID& id) const;
    // Every saved request below, in display order, depth first.
    std::vector<UUID> descendantRequestIDs(const UUID& id) const;
    // Every collection id, ascending by id text.
    std::vector<UUID> collectionIDs() const;
    // Whether `id` is `ancestor` or lies below it.
    bool isCollection(const UUID& id, const UUID& ancestor) const {
        return hierarchy_.isSelfOrAncestor(ancestor, id);
    }

    const std::unordered_map<std::optional<UUID>, std::vector<Item>>& childrenByParent() const { return children_; }
    const FolderHierarchy& hierarchy() const { return hierarchy_; }
    const std::unordered_map<UUID, Collection>& collectionsByID() const { return collectionsByID_; }
    const std::unordered_map<UUID, Request>& requestsByID() const { return requestsByID_; }

private:
    std::unordered_map<std::optional<UUID>, std::vector<Item>> children_;
    FolderHierarchy hierarchy_;
    std::unordered_map<UUID, Collection> collectionsByID_;
    std::unordered_map<UUID, Request> requestsByID_;
};

}  // namespace vyre
