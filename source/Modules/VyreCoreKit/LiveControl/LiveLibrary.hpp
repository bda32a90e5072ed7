#pragma once

// The live control's request library: the Collections and saved requests of
// the active Space, read from the core's database and changed as workspace
// writes through the workspace store, one write transaction each.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Clients/WorkspaceStoreClient/Sources/WorkspaceStoreClient.hpp"
#include "VyreCoreKit/LiveControl/LiveControlFrame.hpp"

namespace vyre {

class LiveLibrary final : public LibraryControl {
public:
    explicit LiveLibrary(LiveControlFrame& frame) : frame_(frame) {}

    Task<RequestLibrary> requestLibrary() override;
    Task<RequestCollection> saveCollection(std::optional<UUID> id, std::string name, std::optional<UUID> parentID,
                                           ToolClient client) override;
    Task<void> moveCollectionItem(CollectionItemRef item, std::optional<UUID> collectionID,
                                  std::optional<std::int64_t> index, ToolClient client) override;
    Task<DeletedCollection> deleteCollection(UUID id, ToolClient client) override;
    Task<SavedRequestRecord> saveRequest(SavedRequestRecord record, ToolClient client) override;
    Task<SavedRequestRecord> deleteRequest(UUID id, ToolClient client) override;

private:
    // What one change of the library works with: the workspace store and
    // the database it writes, and the active Space.
    struct LibraryWrite {
        WorkspaceStoreClient store;
        std::shared_ptr<DatabasePool> database;
        UUID spaceID;
    };
    template <class T>
    using LibraryChange = std::function<Task<T>(LibraryWrite write)>;
    // Names a change from the library as it stands; nothing when it cannot be read.
    using LibraryNaming = std::function<std::string(const RequestLibrary* library)>;

    // One change of a collection or saved request, on the main thread: named
    // (by the caller's text, or from the library as it stands), the Space's
    // write access checked, `change` made, the write settled, and one
    // activity entry for the outcome.
    template <class T>
    Task<T> changeLibrary(ToolClient client, std::string action, LibraryChange<T> change);
    template <class T>
    Task<T> changeLibrary(ToolClient client, LibraryNaming naming, LibraryChange<T> change);
    template <class T>
    Task<T> writeLibrary(LibraryChange<T> change);
    Task<std::optional<RequestLibrary>> libraryForLabels();

    LiveControlFrame& frame_;
};

}  // namespace vyre
