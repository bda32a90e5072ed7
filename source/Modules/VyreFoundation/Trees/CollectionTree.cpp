#include "VyreFoundation/Trees/CollectionTree.hpp"

#include <algorithm>

namespace vyre {

namespace {

struct Placed {
    CollectionTree::Item item;
    std::int64_t sortOrder;
};

}  // namespace

CollectionTree::CollectionTree(const std::vector<Collection>& collections, const std::vector<Request>& requests) {
    std::vector<FolderHierarchy::Entry> entries;
    entries.reserve(collections.size());
    for (const auto& collection : collections) entries.push_back({collection.id, collection.parentID});
    hierarchy_ = FolderHierarchy(entries);

    std::unordered_map<std::optional<UUID>, std::vector<Placed>> lists;
    for (const auto& collection : collections)
        lists[hierarchy_.parentID(collection.id)].push_back({Item::folder(collection.id), collection.sortOrder});
    for (const auto& request : requests) {
        if (hierarchy_.contains(request.collectionID))
            lists[request.collectionID].push_back({Item::leaf(request.id), request.sortOrder});
    }
    for (auto& [parent, list] : lists) {
        std::stable_sort(list.begin(), list.end(), [](const Placed& a, const Placed& b) {
            return FolderHierarchy::isInSiblingOrder({a.sortOrder, a.item.id()}, {b.sortOrder, b.item.id()});
        });
        auto& items = children_[parent];
        items.reserve(list.size());
        for (const auto& placed : list) items.push_back(placed.item);
    }
    for (const auto& collection : collections) collectionsByID_.emplace(collection.id, collection);
    for (const auto& request : requests) requestsByID_.emplace(request.id, request);
}

const std::vector<CollectionTree::Item>& CollectionTree::children(const std::optional<UUID>& collectionID) const {
    return treewalk::listOrEmpty(children_, collectionID);
}

const CollectionTree::Collection* CollectionTree::collection(const UUID& id) const {
    return treewalk::find(collectionsByID_, id);
}

const CollectionTree::Request* CollectionTree::request(const UUID& id) const { return treewalk::find(requestsByID_, id); }

std::optional<std::int64_t> CollectionTree::sortOrder(const Item& item) const {
    return treewalk::sortOrder(item, collectionsByID_, requestsByID_);
}

std::optional<UUID> CollectionTree::parentID(const Item& item) const {
    if (item.isFolder()) return hierarchy_.parentID(item.id());
    const auto* found = request(item.id());
    return found ? hierarchy_.knownParentID(found->collectionID) : std::nullopt;
}

std::optional<std::int64_t> CollectionTree::nextSortOrder(const std::optional<UUID>& collectionID) const {
    return treewalk::nextSortOrder(children(collectionID), [this](const Item& item) { return sortOrder(item); });
}

std::vector<UUID> CollectionTree::descendantCollectionIDs(const UUID& id) const {
    return treewalk::folderIDs<Item>(id, [this](const UUID& parent) -> const std::vector<Item>& { return children(parent); });
}

std::vector<UUID> CollectionTree::descendantRequestIDs(const UUID& id) const {
    return treewalk::leafIDs<Item>(id, [this](const UUID& parent) -> const std::vector<Item>& { return children(parent); });
}

std::vector<UUID> CollectionTree::collectionIDs() const { return treewalk::sortedKeys(collectionsByID_); }

}  // namespace vyre
