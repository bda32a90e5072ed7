#include "VyreCoreKit/LiveControl/LiveLibrary.hpp"

#include <type_traits>

#include "VyreCoreKit/LiveControl/ControlReads.hpp"
#include "VyreDatabase/Stores/CollectionStore.hpp"
#include "VyreFoundation/Requests/OrderedRequestHeader.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"

namespace vyre {

namespace {

std::string unknownCollectionText(const UUID& id) {
    return "No collection in the active Space has id " + id.uuidString() + ". Call list_requests for current ids.";
}

std::string unknownRequestText(const UUID& id) {
    return "No saved request in the active Space has id " + id.uuidString() + ". Call list_requests for current ids.";
}

// The text an AI client receives for a failed Collections write.
std::string collectionWriteMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ControlFailure& failure) {
        return failure.message;
    } catch (const WorkspaceWriteError& failure) {
        return failure.value() == WorkspaceWriteError::Case::unknownRequest ? unknownRequestText(failure.id())
                                                                            : unknownCollectionText(failure.id());
    } catch (const CollectionsError& failure) {
        return catalogMessage(failure);
    } catch (const std::exception& failure) {
        return "Vyre couldn't save the change: " + catalogMessage(failure);
    }
}

std::string headersData(const SavedRequestRecord& record) {
    std::vector<OrderedRequestHeader> headers;
    headers.reserve(record.headers.size());
    for (const auto& header : record.headers) headers.push_back({header.name, header.value});
    try {
        return encodeJSON(headers);
    } catch (const std::exception& error) {
        throw ControlFailure("Vyre couldn't save the request's headers: " + catalogMessage(error));
    }
}

// Saved headers read leniently: a deleted row whose headers do not read is
// still answered, without them.
SavedRequestRecord deletedRecord(const SavedRequest& row) {
    try {
        return RequestLibraryReads::record(row);
    } catch (const std::exception&) {
        SavedRequest withoutHeaders = row;
        withoutHeaders.headersData = Blob(std::string("[]"));
        return RequestLibraryReads::record(withoutHeaders);
    }
}

Task<std::optional<RequestCollection>> storedCollection(std::shared_ptr<DatabasePool> database, UUID spaceID, UUID id) {
    auto read = [spaceID](Database& connection) { return RequestLibraryReads::collections(spaceID, connection); };
    RequestLibrary library;
    library.collections = co_await database->asyncRead(std::move(read));
    const RequestCollection* found = library.collection(id);
    co_return found ? std::optional<RequestCollection>(*found) : std::nullopt;
}

}  // namespace

Task<RequestLibrary> LiveLibrary::requestLibrary() {
    auto work = [this]() -> Task<RequestLibrary> {
        const auto db = frame_.database();
        if (!db) throw ControlFailure(std::string(LiveControlFrame::needsAppText));
        struct Read {
            ActiveSpace space;
            std::vector<RequestCollection> collections;
        };
        std::optional<Read> read;
        std::optional<std::string> failure;
        try {
            auto body = [](Database& connection) {
                ActiveSpace space = activeSpace(connection);
                auto collections = RequestLibraryReads::collections(space.id, connection);
                return Read{std::move(space), std::move(collections)};
            };
            read = co_await db->asyncRead(std::move(body));
        } catch (const std::exception& error) {
            failure = "Vyre couldn't read Collections: " + catalogMessage(error);
        }
        if (failure) throw ControlFailure(std::move(*failure));
        RequestLibrary library;
        library.canEdit = co_await frame_.canEdit(read->space.id);
        library.spaceName = read->space.name;
        library.collections = std::move(read->collections);
        co_return library;
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<std::optional<RequestLibrary>> LiveLibrary::libraryForLabels() {
    try {
        RequestLibrary library = co_await requestLibrary();
        co_return library;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

template <class T>
Task<T> LiveLibrary::changeLibrary(ToolClient client, std::string action, LibraryChange<T> change) {
    auto operation = [this, change = std::move(change)]() -> Task<T> { co_return co_await writeLibrary<T>(change); };
    co_return co_await frame_.changing<T>(std::move(client), std::move(action), std::move(operation));
}

template <class T>
Task<T> LiveLibrary::changeLibrary(ToolClient client, LibraryNaming naming, LibraryChange<T> change) {
    auto name = [this, naming = std::move(naming)]() -> Task<std::string> {
        const std::optional<RequestLibrary> library = co_await libraryForLabels();
        co_return naming(library ? &*library : nullptr);
    };
    auto operation = [this, change = std::move(change)]() -> Task<T> { co_return co_await writeLibrary<T>(change); };
    co_return co_await frame_.changingNamed<T>(std::move(client), std::move(name), std::move(operation));
}

template <class T>
Task<T> LiveLibrary::writeLibrary(LibraryChange<T> change) {
    const LiveControlFrame::SpaceWrite write = co_await frame_.beginWrite("Collections");
    const std::shared_ptr<DatabasePool> database = write.persistence->database();
    LibraryWrite given{WorkspaceStoreClient::live(database), database, write.spaceID};
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await change(std::move(given));
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        if (error) throw ControlFailure(collectionWriteMessage(error));
        co_await frame_.settleWrite(write);
    } else {
        std::optional<T> result;
        try {
            result = co_await change(std::move(given));
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        if (error) throw ControlFailure(collectionWriteMessage(error));
        co_await frame_.settleWrite(write);
        co_return std::move(*result);
    }
}

Task<RequestCollection> LiveLibrary::saveCollection(std::optional<UUID> id, std::string name,
                                                    std::optional<UUID> parentID, ToolClient client) {
    std::string action = (id ? "Rename collection to " : "Create collection ") + curlyQuoted(name);
    LibraryChange<RequestCollection> save = [id, name = std::move(name),
                                             parentID](LibraryWrite write) -> Task<RequestCollection> {
        if (!id) {
            const UUID newID = UUID::random();
            WorkspaceWrite create{WorkspaceWrite::CreateCollection{newID, name, parentID, write.spaceID,
                                                                   Date::now().timeIntervalSinceReferenceDate}};
            co_await write.store.write(std::move(create));
            co_return RequestCollection{newID, parentID, name, {}};
        }
        WorkspaceWrite rename{WorkspaceWrite::RenameCollection{*id, name, write.spaceID}};
        co_await write.store.write(std::move(rename));
        auto stored = co_await storedCollection(write.database, write.spaceID, *id);
        if (!stored) throw WorkspaceWriteError::unknownCollection(*id);
        co_return std::move(*stored);
    };
    co_return co_await changeLibrary<RequestCollection>(std::move(client), std::move(action), std::move(save));
}

Task<void> LiveLibrary::moveCollectionItem(CollectionItemRef ref, std::optional<UUID> collectionID,
                                           std::optional<std::int64_t> index, ToolClient client) {
    LibraryNaming naming = [ref, collectionID](const RequestLibrary* library) {
        std::string label = "item";
        std::string destination = "the top level";
        if (library) {
            if (ref.kind == CollectionItemRef::Kind::request) {
                if (const auto* request = library->request(ref.id)) label = request->name;
            } else if (const auto* collection = library->collection(ref.id)) {
                label = collection->name;
            }
            if (collectionID) {
                if (const auto* target = library->collection(*collectionID)) destination = curlyQuoted(target->name);
            }
        }
        return "Move " + curlyQuoted(label) + " to " + destination;
    };
    LibraryChange<void> move = [ref, collectionID, index](LibraryWrite write) -> Task<void> {
        const auto item = ref.kind == CollectionItemRef::Kind::request ? CollectionTree::Item::leaf(ref.id)
                                                                       : CollectionTree::Item::folder(ref.id);
        WorkspaceWrite change{WorkspaceWrite::MoveCollectionItem{item, collectionID, index, write.spaceID}};
        co_await write.store.write(std::move(change));
    };
    co_await changeLibrary<void>(std::move(client), std::move(naming), std::move(move));
}

Task<DeletedCollection> LiveLibrary::deleteCollection(UUID id, ToolClient client) {
    LibraryNaming naming = [id](const RequestLibrary* library) {
        const RequestCollection* collection = library ? library->collection(id) : nullptr;
        return "Delete collection " + curlyQuoted(collection ? collection->name : id.uuidString());
    };
    LibraryChange<DeletedCollection> remove = [id](LibraryWrite write) -> Task<DeletedCollection> {
        auto stored = co_await storedCollection(write.database, write.spaceID, id);
        if (!stored) throw WorkspaceWriteError::unknownCollection(id);
        WorkspaceWrite change{WorkspaceWrite::DeleteCollection{id, write.spaceID}};
        const WorkspaceWriteResult result = co_await write.store.write(std::move(change));
        const auto* removed = std::get_if<WorkspaceWriteResult::CollectionRemoved>(&result.value);
        if (!removed) throw WorkspaceWriteError::unknownCollection(id);
        // The store counts the collections below the deleted one; the answer counts it too.
        co_return DeletedCollection{std::move(*stored), removed->removed.requests, removed->removed.collections + 1};
    };
    co_return co_await changeLibrary<DeletedCollection>(std::move(client), std::move(naming), std::move(remove));
}

Task<SavedRequestRecord> LiveLibrary::saveRequest(SavedRequestRecord record, ToolClient client) {
    // Headers that cannot be stored fail before anything is logged.
    headersData(record);
    std::string action = "Save request " + curlyQuoted(record.name);
    LibraryChange<SavedRequestRecord> save = [record = std::move(record)](LibraryWrite write) -> Task<SavedRequestRecord> {
        SavedRequestPut put;
        put.id = record.id;
        put.collectionID = record.collectionID;
        put.name = record.name;
        put.method = record.method;
        put.url = record.url;
        put.headersData = SharedBytes(headersData(record));
        if (record.body) put.body = SharedBytes(*record.body);
        put.spaceID = write.spaceID;
        WorkspaceWrite change{WorkspaceWrite::PutSavedRequest{std::move(put)}};
        co_await write.store.write(std::move(change));
        co_return record;
    };
    co_return co_await changeLibrary<SavedRequestRecord>(std::move(client), std::move(action), std::move(save));
}

Task<SavedRequestRecord> LiveLibrary::deleteRequest(UUID id, ToolClient client) {
    LibraryNaming naming = [id](const RequestLibrary* library) {
        const SavedRequestRecord* request = library ? library->request(id) : nullptr;
        return "Delete saved request " + curlyQuoted(request ? request->name : id.uuidString());
    };
    LibraryChange<SavedRequestRecord> remove = [id](LibraryWrite write) -> Task<SavedRequestRecord> {
        WorkspaceWrite change{WorkspaceWrite::DeleteSavedRequest{id, write.spaceID}};
        const WorkspaceWriteResult result = co_await write.store.write(std::move(change));
        const auto* deleted = std::get_if<WorkspaceWriteResult::RequestDeleted>(&result.value);
        if (!deleted) throw WorkspaceWriteError::unknownRequest(id);
        co_return deletedRecord(deleted->request);
    };
    co_return co_await changeLibrary<SavedRequestRecord>(std::move(client), std::move(naming), std::move(remove));
}

}  // namespace vyre
