#include "VyrePersistence/Workspace/WorkspaceWrites.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreDatabase/Stores/CaptureRunStore.hpp"
#include "VyreDatabase/Stores/CollectionStore.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"

namespace vyre::WorkspaceWrites {

namespace {

using Collections = SavedRequestCollection::TableColumns;
using Requests = SavedRequest::TableColumns;
using Result = WorkspaceWriteResult;

Blob blobOfBytes(const SharedBytes& bytes) { return Blob(bytes.view()); }
std::optional<Blob> blobOfBytes(const std::optional<SharedBytes>& bytes) {
    return bytes ? std::optional(blobOfBytes(*bytes)) : std::nullopt;
}

// The stored header form; a header the writer cannot encode fails the write.
Blob headersData(const std::vector<OrderedRequestHeader>& headers) { return Blob(encodeJSON(headers)); }

// The saved request when its collection lies in the Space; else unknownRequest.
SavedRequest requestInSpace(const UUID& id, const UUID& spaceID, Database& db) {
    auto row = findRecord<SavedRequest>(db, id);
    if (!row || !collection(row->collectionId, spaceID, db)) throw WorkspaceWriteError::unknownRequest(id);
    return std::move(*row);
}

void requireCollection(const UUID& id, const UUID& spaceID, Database& db) {
    if (!collection(id, spaceID, db)) throw WorkspaceWriteError::unknownCollection(id);
}

template <class Row>
void store(Database& db, const Row& row, bool replace) {
    if (replace)
        upsertRecord(db, row);
    else
        insertRecord(db, row);
}

Result applyCase(const WorkspaceWrite::CreateCollection& write, Database& db) {
    if (write.parentID) requireCollection(*write.parentID, write.spaceID, db);
    CollectionStore::createCollection(write.id, write.name, write.parentID, write.spaceID, write.createdAt, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::RenameCollection& write, Database& db) {
    requireCollection(write.id, write.spaceID, db);
    Query<SavedRequestCollection>().filter(Collections::id.equals(write.id)).updateAll(db, {Collections::name.set(write.name)});
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::MoveCollectionItem& write, Database& db) {
    std::int64_t index = 0;
    if (write.index) {
        index = *write.index;
    } else {
        // The end of the destination, counted without the item itself.
        const CollectionTree tree = CollectionStore::tree(write.spaceID, db);
        for (const auto& child : tree.children(write.toCollection)) {
            if (child != write.item) ++index;
        }
    }
    CollectionStore::moveCollectionItem(write.item, write.toCollection, index, write.spaceID, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::DeleteCollection& write, Database& db) {
    return {Result::CollectionRemoved{CollectionStore::deleteCollection(write.id, write.spaceID, db)}};
}

Result applyCase(const WorkspaceWrite::SaveRequest& write, Database& db) {
    return {Result::SavedInCollection{saveRequest(write.write, db)}};
}

Result applyCase(const WorkspaceWrite::UpdateSavedRequest& write, Database& db) {
    const Blob headers = headersData(write.request.headers);
    SavedRequest row = requestInSpace(write.id, write.spaceID, db);
    row.name = std::string(trimWhitespaceAndNewlines(write.request.name));
    row.method = write.request.method;
    row.urlString = write.request.urlString;
    row.headersData = headers;
    row.bodyData = blobOfBytes(write.request.body);
    upsertRecord(db, row);
    RequestVariableStore::saveCaptures(write.request.captures, write.id, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::PutSavedRequest& write, Database& db) {
    putSavedRequest(write.put, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::DeleteSavedRequest& write, Database& db) {
    SavedRequest row = requestInSpace(write.id, write.spaceID, db);
    Query<SavedRequest>().filter(Requests::id.equals(write.id)).deleteAll(db);
    return {Result::RequestDeleted{std::move(row)}};
}

Result applyCase(const WorkspaceWrite::SetRequestVariable& write, Database& db) {
    const RequestVariableWrite& variable = write.write;
    RequestVariableStore::upsert(variable.id, variable.name, variable.value, variable.isSecret, variable.updatedAt,
                                 variable.spaceID, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::DeleteRequestVariable& write, Database& db) {
    RequestVariableStore::remove(write.id, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::StoreCapturedVariables& write, Database& db) {
    const CapturedVariablesWrite& captured = write.write;
    const RequestVariableValues values(captured.values.begin(), captured.values.end());
    const auto newID = [&](const std::string& name) {
        const auto given = captured.newIDs.find(name);
        return given != captured.newIDs.end() ? given->second : UUID::random();
    };
    RequestVariableStore::storeCaptured(values, captured.requestName, captured.spaceID, newID, captured.capturedAt, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::SetCaptureRunPinned& write, Database& db) {
    CaptureRunStore::setPinned(write.isPinned, write.id, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::SetCaptureRunArchived& write, Database& db) {
    const auto archivedAt = write.archivedAt ? std::optional(Date{*write.archivedAt}) : std::nullopt;
    CaptureRunStore::setArchivedAt(archivedAt, write.id, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::RenameCaptureRun& write, Database& db) {
    CaptureRunStore::rename(write.id, write.name, db);
    return {Result::Done{}};
}

Result applyCase(const WorkspaceWrite::DeleteCaptureRun& write, Database& db) {
    CaptureRunStore::deleteRun(write.id, db);
    return {Result::Done{}};
}

}  // namespace

WorkspaceWriteResult apply(const WorkspaceWrite& write, Database& db) {
    return std::visit([&](const auto& value) { return applyCase(value, db); }, write.value);
}

std::optional<SavedRequestCollection> collection(const UUID& id, const UUID& spaceID, Database& db) {
    auto row = findRecord<SavedRequestCollection>(db, id);
    if (!row || row->spaceId != spaceID) return std::nullopt;
    return row;
}

UUID saveRequest(const SaveRequestWrite& write, Database& db) {
    const Blob headers = headersData(write.request.headers);

    // Every check comes before the first row is written.
    std::optional<SavedRequestCollection> newCollection;
    UUID receiving = write.newCollectionID;
    if (const auto* existing = std::get_if<SaveRequestWrite::Destination::Existing>(&write.destination.value)) {
        requireCollection(existing->collectionID, write.spaceID, db);
        receiving = existing->collectionID;
    } else {
        const auto& destination = std::get<SaveRequestWrite::Destination::New>(write.destination.value);
        std::optional<SavedRequestCollection> earlier;
        if (write.wasWritten) {
            earlier = findRecord<SavedRequestCollection>(db, write.newCollectionID);
            // A retry never takes over another Space's collection.
            if (earlier && earlier->spaceId != write.spaceID)
                throw WorkspaceWriteError::unknownCollection(write.newCollectionID);
        }
        newCollection = SavedRequestCollection{
            write.newCollectionID,
            write.spaceID,
            earlier ? earlier->parentCollectionId : std::nullopt,
            destination.name,
            earlier ? earlier->sortOrder : CollectionStore::nextTopLevelSortOrder(write.spaceID, db),
            earlier ? earlier->createdAtTimeInterval : write.createdAt,
        };
    }
    if (write.wasWritten) {
        // Nor another Space's saved request.
        const auto earlier = findRecord<SavedRequest>(db, write.requestID);
        if (earlier && !collection(earlier->collectionId, write.spaceID, db))
            throw WorkspaceWriteError::unknownRequest(write.requestID);
    }

    if (newCollection) store(db, *newCollection, write.wasWritten);
    const SavedRequest row{write.requestID,
                           receiving,
                           write.name,
                           write.request.method,
                           write.request.urlString,
                           headers,
                           blobOfBytes(write.request.body),
                           CollectionStore::nextSortOrder(receiving, db),
                           write.createdAt};
    store(db, row, write.wasWritten);
    RequestVariableStore::saveCaptures(write.request.captures, write.requestID, db);

    if (write.wasWritten && receiving != write.newCollectionID) {
        const CollectionTree tree = CollectionStore::tree(write.spaceID, db);
        if (tree.collection(write.newCollectionID) && tree.children(write.newCollectionID).empty())
            CollectionStore::deleteCollection(write.newCollectionID, write.spaceID, db);
    }
    return receiving;
}

void putSavedRequest(const SavedRequestPut& put, Database& db) {
    // Readers of the library decode these bytes: refuse what they cannot read.
    (void)decodeJSON<std::vector<OrderedRequestHeader>>(put.headersData.view());

    requireCollection(put.collectionID, put.spaceID, db);
    const auto existing = findRecord<SavedRequest>(db, put.id);
    if (existing && !collection(existing->collectionId, put.spaceID, db)) throw WorkspaceWriteError::unknownRequest(put.id);

    const std::int64_t sortOrder = existing && existing->collectionId == put.collectionID
                                       ? existing->sortOrder
                                       : CollectionStore::nextSortOrder(put.collectionID, db);
    const double createdAt = existing ? existing->createdAtTimeInterval : Date::now().timeIntervalSinceReferenceDate;
    upsertRecord(db, SavedRequest{put.id, put.collectionID, put.name, put.method, put.url, blobOfBytes(put.headersData),
                                  blobOfBytes(put.body), sortOrder, createdAt});
}

}  // namespace vyre::WorkspaceWrites
