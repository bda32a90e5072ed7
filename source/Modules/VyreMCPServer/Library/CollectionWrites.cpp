#include "Platform/Foundation/Text.hpp"
#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Library/Internal/LibraryArguments.hpp"
#include "VyreMCPServer/Library/LibraryTools.hpp"

namespace vyre::LibraryTools {

Task<JSONValue> saveCollection(ToolArguments arguments, Control control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const std::optional<UUID> id = arguments.optionalID("id", kCollectionHint);
    const std::optional<UUID> parentID = arguments.optionalID("parent_id", kCollectionHint);
    const auto written = arguments.string("name");
    const std::string name(written ? trimWhitespaceAndNewlines(*written) : std::string_view());
    if (name.empty()) throw ToolFailure("`name` is required.");
    if (id && parentID) {
        throw ToolFailure("`parent_id` applies to a new collection. Move an existing one with move_collection_item.");
    }
    co_await ControlGate::requireAllowed(port);
    const RequestLibrary library = co_await port.requestLibrary();
    if (id) requireCollection(library, *id);
    if (parentID) requireCollection(library, *parentID);
    const RequestCollection saved = co_await port.saveCollection(id, name, parentID, std::move(client));
    co_return JSONObject{{"collection", saved.summaryJSON()}};
}

Task<JSONValue> moveCollectionItem(ToolArguments arguments, Control control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID id = arguments.requiredID("id", "a saved request or collection id from list_requests");
    const std::optional<UUID> target = arguments.optionalID("collection_id", kCollectionHint);
    std::optional<std::int64_t> index;
    if (arguments.has("index")) index = arguments.integer("index", 0, INT64_MAX, 0);
    co_await ControlGate::requireAllowed(port);
    const RequestLibrary library = co_await port.requestLibrary();

    CollectionItemRef item{CollectionItemRef::Kind::collection, id};
    if (!library.collection(id)) {
        if (!library.request(id)) {
            throw ToolFailure("No saved request or collection with id " + id.uuidString() + ". Call list_requests.");
        }
        if (!target) throw ToolFailure("Saved requests sit in a collection. Pass collection_id to say which.");
        item.kind = CollectionItemRef::Kind::request;
    }
    if (target) requireCollection(library, *target);
    co_await port.moveCollectionItem(item, target, index, std::move(client));
    co_return JSONObject{
        {"moved", id.uuidString()},
        {"collection_id", target ? JSONValue(target->uuidString()) : JSONValue()},
        {"note", "Call list_requests to see the new order."},
    };
}

Task<JSONValue> deleteRequest(ToolArguments arguments, Control control, Snapshots snapshots, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID id = arguments.requiredID("id", kSavedRequestHint);
    co_await ControlGate::requireAllowed(port);
    const SavedRequestRecord removed = co_await port.deleteRequest(id, std::move(client));
    const RedactionPolicy policy = co_await snapshots->redactionPolicy();
    co_return JSONObject{{"deleted", removed.summaryJSON(policy)}};
}

Task<JSONValue> deleteCollection(ToolArguments arguments, Control control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID id = arguments.requiredID("id", kCollectionHint);
    co_await ControlGate::requireAllowed(port);
    const DeletedCollection deleted = co_await port.deleteCollection(id, std::move(client));
    co_return JSONObject{{"deleted", JSONObject{
                                         {"id", deleted.collection.id.uuidString()},
                                         {"name", deleted.collection.name},
                                         {"requests", deleted.requestCount},
                                         {"collections", deleted.collectionCount},
                                     }}};
}

}  // namespace vyre::LibraryTools
