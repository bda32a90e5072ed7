#pragma once

// The Spaces of the workspace: each Space's row (name, colour, the sort order
// and shared flag it was created with, creation time), its theme, this user's
// own order of the Spaces (one preference row per Space, id = Space id) and
// the mark of Spaces created on this machine. A Space as read takes its sort
// order from its preference row when there is one.
//
// The Space order, wherever Spaces or preference rows are sorted: the default
// Space first, then the smaller sort order, then the id's upper-case text.
//
// Writes of existing rows are "changed-only": the stored row is read first
// and written only when it differs, so saving a Space as stored writes
// nothing. Changing an existing Space asks the write gate (SpaceWriteAccess);
// themes and this user's order are not gated.
//
// Each public operation without a Database& opens one transaction of its own
// on the pool and blocks (off the main executor); the Database& forms run
// inside the caller's write. Failures are SpacePersistenceError or the
// database's errors; a failed write leaves nothing. saveSpace, saveSpaceTheme,
// deleteSpace and ensureDefaultSpace log their failure under "SpaceStore"
// and throw it on; the two order renumberings log it and return.

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Database/Statement.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

class SpaceStore {
public:
    explicit SpaceStore(std::shared_ptr<DatabasePool> database,
                        std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard())
        : database_(std::move(database)), sync_(std::move(sync)) {}

    const std::shared_ptr<DatabasePool>& database() const { return database_; }

    // --- Reads ----------------------------------------------------------------
    // Nothing when the Space has no row.
    static std::optional<Space> space(const UUID& id, Database& db);
    // Every Space in the Space order.
    static std::vector<Space> spaces(Database& db);
    // Every theme row, by Space id.
    static std::unordered_map<UUID, Blob> spaceThemes(Database& db);
    bool isWritable(const UUID& spaceID, Database& db) const;

    std::vector<Space> spaces() const;
    std::unordered_map<UUID, Blob> spaceThemes() const;
    // The same; a failure is logged ("Failed to load spaces", "Failed to load
    // space themes") and gives none.
    std::vector<Space> loadSpaces() const;
    std::unordered_map<UUID, Blob> loadSpaceThemes() const;

    // --- Writes ---------------------------------------------------------------
    // Stores the Space and answers it as stored. An existing Space keeps its
    // row's sort order and shared flag (workspaceReadOnly when it may not be
    // written); the given sort order goes to this user's preference row. A
    // new Space other than the default one is marked as created here.
    Space saveSpaceMetadata(const Space& space) const;
    Space saveSpace(const Space& space, Database& db) const;
    // saveSpaceMetadata, logged as "Failed to save space".
    void saveSpace(const Space& space) const;

    // A new Space with its preference row, its mark and its theme; an id
    // that exists gives spaceUnavailable. No write gate.
    Space createPersonalSpace(const Space& space, const Blob& themeData) const;
    static Space createPersonalSpace(const Space& space, const Blob& themeData, Database& db);

    // Sets (bytes) or removes (none) the Space's theme and answers the theme
    // now stored; spaceUnavailable for a Space without a row.
    std::optional<Blob> saveSpaceThemeCommand(const std::optional<Blob>& themeData, const UUID& spaceID) const;
    static std::optional<Blob> saveSpaceTheme(const std::optional<Blob>& themeData, const UUID& spaceID, Database& db);
    // saveSpaceThemeCommand, logged as "Failed to save space theme".
    void saveSpaceTheme(const std::optional<Blob>& themeData, const UUID& spaceID) const;
    // Sets the theme and answers the Space.
    Space saveSpaceThemeData(const Blob& themeData, const UUID& spaceID) const;
    static Space saveSpaceThemeData(const Blob& themeData, const UUID& spaceID, Database& db);

    // Deletes a personal Space with its capture runs (and their traffic),
    // collections, saved requests, rules, rule folders, muted hosts,
    // preference and theme rows (what hangs off them goes by cascade); the
    // active Space falls back to the default one when it was this Space.
    // Answers the Spaces left. The default Space is refused
    // (defaultSpaceCannotBeDeleted) before any transaction; the deletion
    // check refuses a Space that is not this user's own personal Space.
    std::vector<Space> deletePersonalSpace(const UUID& spaceID) const;
    // deletePersonalSpace, logged as "Failed to delete space <id>".
    void deleteSpace(const UUID& spaceID) const;

    // Makes `spaceIDs` (exactly the stored Spaces, each once; the default
    // Space goes first wherever it is listed) this user's order and answers
    // every Space in it; invalidSpaceOrder otherwise. Preference rows of
    // Spaces that are gone keep their slot among the others.
    std::vector<Space> reorderSpacePreferences(const std::vector<UUID>& spaceIDs) const;
    static std::vector<Space> reorderSpacePreferences(const std::vector<UUID>& spaceIDs, Database& db);

    // Creates the default Space's row and preference row when missing; logged
    // as "Failed to ensure default space".
    void ensureDefaultSpace() const;
    static void ensureDefaultSpace(Database& db);

    // Renumbers this user's order 0, 1, 2 ... in the Space order (Spaces
    // without a preference row first get the next free one). Logs
    // "Failed to normalize Space sort order" and returns.
    void normalizeSpaceSortOrder() const;
    static void normalizeSpaceSortOrder(Database& db);
    // Renumbers the collections and saved requests of every writable Space.
    // Logs "Failed to normalize Collections sort order" and returns.
    void normalizeCollectionSortOrder() const;
    void normalizeCollectionSortOrder(Database& db) const;

private:
    std::shared_ptr<DatabasePool> database_;
    std::shared_ptr<const SyncMetadatabase> sync_;
};

}  // namespace vyre
