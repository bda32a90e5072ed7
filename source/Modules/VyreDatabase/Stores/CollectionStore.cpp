#include "VyreDatabase/Stores/CollectionStore.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"

namespace vyre {

std::string_view CollectionsError::errorDescription() const {
    switch (kind_) {
        case Kind::collectionUnavailable: return "The selected collection is no longer available in this Space.";
        case Kind::collectionCannotContainItself: return "A collection can't move into itself or a collection inside it.";
        case Kind::requestNeedsCollection:
            return "Requests are saved in a collection. Choose a collection to move it into.";
        case Kind::invalidRequest: break;
    }
    return "Enter a name and a valid HTTP or HTTPS URL.";
}

void JSONCoding<CollectionStore::Removed>::write(JSONWriter& writer, const CollectionStore::Removed& removed) {
    writer.beginObject().member("requests", removed.requests).member("collections", removed.collections).endObject();
}

CollectionStore::Removed JSONCoding<CollectionStore::Removed>::read(const JSONReader& reader) {
    return {reader.read<std::int64_t>("requests"), reader.read<std::int64_t>("collections")};
}

namespace CollectionStore {

namespace {

using Item = CollectionTree::Item;
using Collections = SavedRequestCollection::TableColumns;
using Requests = SavedRequest::TableColumns;

[[noreturn]] void fail(CollectionsError::Kind kind) { throw CollectionsError(kind); }

void setPlace(Database& db, const Item& item, const std::optional<UUID>& place, std::int64_t sortOrder) {
    if (item.isFolder()) {
        Query<SavedRequestCollection>()
            .filter(Collections::id.equals(item.id()))
            .updateAll(db, {Collections::parentCollectionId.set(place), Collections::sortOrder.set(sortOrder)});
    } else {
        Query<SavedRequest>()
            .filter(Requests::id.equals(item.id()))
            .updateAll(db, {Requests::collectionId.set(*place), Requests::sortOrder.set(sortOrder)});
    }
}

void setSortOrder(Database& db, const Item& item, std::int64_t sortOrder) {
    if (item.isFolder()) {
        Query<SavedRequestCollection>()
            .filter(Collections::id.equals(item.id()))
            .updateAll(db, {Collections::sortOrder.set(sortOrder)});
    } else {
        Query<SavedRequest>().filter(Requests::id.equals(item.id())).updateAll(db, {Requests::sortOrder.set(sortOrder)});
    }
}

// Writes `items` as the order of `place`: each item gets the place and its
// position, unless it has both already.
void applyOrder(Database& db, const std::vector<Item>& items, const std::optional<UUID>& place,
                const CollectionTree& tree) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const auto position = static_cast<std::int64_t>(i);
        if (item.isFolder()) {
            const auto* collection = tree.collection(item.id());
            if (!collection || (collection->parentID == place && collection->sortOrder == position)) continue;
        } else {
            const auto* request = tree.request(item.id());
            if (!place || !request || (request->collectionID == *place && request->sortOrder == position)) continue;
        }
        setPlace(db, item, place, position);
    }
}

// Numbers items 0, 1, 2 ... in their order, writing only sort orders that differ.
template <class SortOrderOf>
void renumber(Database& db, const std::vector<Item>& items, const SortOrderOf& sortOrderOf) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto position = static_cast<std::int64_t>(i);
        if (sortOrderOf(items[i]) != position) setSortOrder(db, items[i], position);
    }
}

std::vector<Item> without(std::vector<Item> items, const Item& item) {
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
    return items;
}

// One past the last item of a place; when the last item already holds the
// largest position, the place is renumbered from 0 first (never wraps).
std::int64_t appendPosition(Database& db, const CollectionTree& tree, const std::optional<UUID>& place) {
    if (const auto next = tree.nextSortOrder(place)) return *next;
    const auto& items = tree.children(place);
    renumber(db, items, [&](const Item& item) { return tree.sortOrder(item); });
    return static_cast<std::int64_t>(items.size());
}

}  // namespace

CollectionTree tree(const UUID& spaceID, Database& db) {
    std::vector<CollectionTree::Collection> collections;
    for (const auto& record : Query<SavedRequestCollection>().filter(Collections::spaceId.equals(spaceID)).fetchAll(db)) {
        collections.push_back(record.treeCollection());
    }
    std::vector<CollectionTree::Request> requests;
    if (!collections.empty()) {
        // Only the place columns: never the requests' headers or bodies.
        static const std::string sql = "SELECT " + Requests::id.quoted() + ", " + Requests::collectionId.quoted() + ", " +
                                       Requests::sortOrder.quoted() + " FROM " +
                                       quotedIdentifier(SavedRequest::tableName) + " WHERE " +
                                       Requests::collectionId.quoted() + " IN (SELECT " + Collections::id.quoted() +
                                       " FROM " + quotedIdentifier(SavedRequestCollection::tableName) + " WHERE " +
                                       Collections::spaceId.quoted() + " = ?)";
        auto statement = db.cachedStatement(sql);
        statement->bind(1, spaceID);
        while (statement->step()) {
            const Row row = statement->row();
            requests.push_back({row.read<UUID>(0), row.read<UUID>(1), row.read<std::int64_t>(2)});
        }
    }
    return CollectionTree(collections, requests);
}

void createCollection(const UUID& id, const std::string& name, const std::optional<UUID>& parentID,
                      const UUID& spaceID, double createdAt, Database& db) {
    const CollectionTree library = tree(spaceID, db);
    if (parentID && !library.collection(*parentID)) fail(CollectionsError::Kind::collectionUnavailable);
    const std::int64_t sortOrder = appendPosition(db, library, parentID);
    insertRecord(db, SavedRequestCollection{id, spaceID, parentID, name, sortOrder, createdAt});
}

void moveCollectionItem(const Item& item, const std::optional<UUID>& toCollection, std::int64_t index,
                        const UUID& spaceID, Database& db) {
    const CollectionTree library = tree(spaceID, db);
    if (item.isFolder()) {
        if (!library.collection(item.id())) fail(CollectionsError::Kind::collectionUnavailable);
        if (toCollection && library.isCollection(*toCollection, item.id()))
            fail(CollectionsError::Kind::collectionCannotContainItself);
    } else {
        if (!library.request(item.id())) fail(CollectionsError::Kind::collectionUnavailable);
        if (!toCollection) fail(CollectionsError::Kind::requestNeedsCollection);
    }
    if (toCollection && !library.collection(*toCollection)) fail(CollectionsError::Kind::collectionUnavailable);

    const std::optional<UUID> oldPlace = library.parentID(item);
    std::vector<Item> items = without(library.children(toCollection), item);
    const auto position = static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, std::int64_t(items.size())));
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), item);
    applyOrder(db, items, toCollection, library);
    if (oldPlace != toCollection) applyOrder(db, without(library.children(oldPlace), item), oldPlace, library);
}

Removed deleteCollection(const UUID& id, const UUID& spaceID, Database& db) {
    const CollectionTree library = tree(spaceID, db);
    if (!library.collection(id)) fail(CollectionsError::Kind::collectionUnavailable);
    std::vector<UUID> doomed{id};
    for (const UUID& descendant : library.descendantCollectionIDs(id)) doomed.push_back(descendant);
    const auto requests = static_cast<std::int64_t>(library.descendantRequestIDs(id).size());

    Query<SavedRequest>().filter(Requests::collectionId.in(doomed)).deleteAll(db);
    Query<SavedRequestCollection>().filter(Collections::id.in(doomed)).deleteAll(db);

    const Item deleted = Item::folder(id);
    const std::optional<UUID> place = library.parentID(deleted);
    applyOrder(db, without(library.children(place), deleted), place, library);
    return {requests, static_cast<std::int64_t>(doomed.size()) - 1};
}

std::int64_t nextSortOrder(const UUID& collectionID, Database& db) {
    const std::int64_t lastRequest =
        Query<SavedRequest>().filter(Requests::collectionId.equals(collectionID)).max(db, Requests::sortOrder).value_or(-1);
    const std::int64_t lastCollection = Query<SavedRequestCollection>()
                                            .filter(Collections::parentCollectionId.equals(collectionID))
                                            .max(db, Collections::sortOrder)
                                            .value_or(-1);
    const std::int64_t last = std::max(lastRequest, lastCollection);
    if (last < std::numeric_limits<std::int64_t>::max()) return last + 1;

    // The collection's items as stored, in sibling order, numbered from 0.
    struct Placed {
        Item item;
        std::int64_t sortOrder;
    };
    std::vector<Placed> items;
    for (const auto& request : Query<SavedRequest>().filter(Requests::collectionId.equals(collectionID)).fetchAll(db))
        items.push_back({Item::leaf(request.id), request.sortOrder});
    for (const auto& collection :
         Query<SavedRequestCollection>().filter(Collections::parentCollectionId.equals(collectionID)).fetchAll(db))
        items.push_back({Item::folder(collection.id), collection.sortOrder});
    std::sort(items.begin(), items.end(), [](const Placed& a, const Placed& b) {
        return FolderHierarchy::isInSiblingOrder({a.sortOrder, a.item.id()}, {b.sortOrder, b.item.id()});
    });
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].sortOrder != static_cast<std::int64_t>(i))
            setSortOrder(db, items[i].item, static_cast<std::int64_t>(i));
    }
    return static_cast<std::int64_t>(items.size());
}

std::int64_t nextTopLevelSortOrder(const UUID& spaceID, Database& db) {
    return appendPosition(db, tree(spaceID, db), std::nullopt);
}

void normalizeSortOrder(const UUID& spaceID, Database& db) {
    const CollectionTree library = tree(spaceID, db);
    const auto sortOrderOf = [&](const Item& item) { return library.sortOrder(item); };
    renumber(db, library.children(std::nullopt), sortOrderOf);
    for (const UUID& collectionID : library.collectionIDs()) renumber(db, library.children(collectionID), sortOrderOf);
}

}  // namespace CollectionStore

}  // namespace vyre
