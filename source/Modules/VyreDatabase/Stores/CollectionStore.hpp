#pragma once

// The saved-request library of a Space: collections nested in one another
// and saved requests, which always sit in a collection. The schema does not
// keep the nesting sound (`parentCollectionId` has no foreign key): that a
// collection never moves into itself, and that deleting one takes what is
// inside it, is this store's work.
//
// Every operation reads the Space into a CollectionTree first and decides
// from it; all checks come before the first write, so an operation that
// throws CollectionsError has written nothing. Operations run inside the
// caller's transaction (a write for those that write) and open none; the
// database's errors pass unchanged. Siblings are ordered by sortOrder, then
// by id text; reorders write positions 0, 1, 2 ... and only rows that change.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreFoundation/Trees/CollectionTree.hpp"

namespace vyre {

class CollectionsError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        collectionUnavailable,
        collectionCannotContainItself,
        requestNeedsCollection,
        invalidRequest,  // for the request editors; no store operation throws it
    };

    explicit CollectionsError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The sentence shown to people (and to AI clients).
    std::string_view errorDescription() const;
    const char* what() const noexcept override { return errorDescription().data(); }

    friend bool operator==(const CollectionsError& a, const CollectionsError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

namespace CollectionStore {

// What a collection delete removed.
struct Removed {
    std::int64_t requests = 0;     // saved requests in it or below it
    std::int64_t collections = 0;  // collections below it, not counting itself
    friend bool operator==(const Removed&, const Removed&) = default;
};

CollectionTree tree(const UUID& spaceID, Database& db);

// A new last collection of its place (the top level without a parent). The
// name is stored as given; an id that exists fails with the database's error.
void createCollection(const UUID& id, const std::string& name, const std::optional<UUID>& parentID,
                      const UUID& spaceID, double createdAt, Database& db);

// Puts the item at `index` among the destination's other items (clamped:
// below 0 first, past the end last) and closes the gap it left. Saved
// requests need a destination; a collection cannot go into itself or below it.
void moveCollectionItem(const CollectionTree::Item& item, const std::optional<UUID>& toCollection, std::int64_t index,
                        const UUID& spaceID, Database& db);

// Deletes the collection, every collection below it and their saved requests
// (and with them their captures), then renumbers the remaining siblings.
Removed deleteCollection(const UUID& id, const UUID& spaceID, Database& db);

// The position after the last item of a collection (0 when it has none or
// is no collection), read from the tables without building a tree. When the
// last position is the largest integer the collection's items are first
// renumbered from 0, so it needs a write then.
std::int64_t nextSortOrder(const UUID& collectionID, Database& db);
// The same for the Space's top level (through the tree).
std::int64_t nextTopLevelSortOrder(const UUID& spaceID, Database& db);

// Numbers the items of the top level and of every collection 0, 1, 2 ...
// in tree order; only sort orders change, never the nesting.
void normalizeSortOrder(const UUID& spaceID, Database& db);

}  // namespace CollectionStore

// {"requests":3,"collections":0}; both members required.
template <>
struct JSONCoding<CollectionStore::Removed> {
    static void write(JSONWriter& writer, const CollectionStore::Removed& removed);
    static CollectionStore::Removed read(const JSONReader& reader);
};

}  // namespace vyre
