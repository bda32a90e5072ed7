#include <exception>

#include "Platform/Foundation/Text.hpp"
#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"
#include "VyreMCPServer/Edits/RequestEdits.hpp"
#include "VyreMCPServer/Library/Internal/LibraryArguments.hpp"
#include "VyreMCPServer/Library/LibraryTools.hpp"

namespace vyre::LibraryTools {

namespace {

// A string argument trimmed of white space and line breaks; present even when
// nothing is left.
std::optional<std::string> trimmedArgument(const ToolArguments& arguments, std::string_view key) {
    const auto text = arguments.string(key);
    if (!text) return std::nullopt;
    return std::string(trimWhitespaceAndNewlines(*text));
}

// "<method> <path>": the path percent-decoded, "/" when it is empty or the
// text does not parse. Query and fragment stay out of the name.
std::string defaultName(const std::string& method, const std::string& url) {
    const auto parsed = URL::parseStrict(url);
    std::string path = parsed ? parsed->path() : std::string();
    if (path.empty()) path = "/";
    return method + " " + path;
}

SavedRequestRecord fromCapture(const TrafficSnapshot& snapshot, const UUID& transactionID) {
    if (const auto found = snapshot.transactions.position(transactionID)) {
        const TransactionSnapshot& captured = snapshot.transactions[*found];
        if (captured.isWebSocket) throw ToolFailure("WebSocket connections can't be saved as requests.");
        std::optional<std::string> body;
        if (captured.requestBody) body = std::string(captured.requestBody->view());
        // The real header values: what is stored is sent later.
        return SavedRequestRecord{UUID::random(), UUID::random(), "", captured.method, captured.url->absoluteString(),
                                  std::vector<OrderedHeader>(captured.requestHeaders->begin(), captured.requestHeaders->end()),
                                  std::move(body)};
    }
    throw ToolFailure("No captured transaction with id " + transactionID.uuidString() + ". Call list_transactions.");
}

// Every collection, at any depth, named `name` without regard to case.
std::vector<UUID> collectionsNamed(const RequestLibrary& library, const std::string& name) {
    const std::string folded = foldCase(name);
    std::vector<UUID> matches;
    for (const auto& collection : library.collections) {
        if (foldCase(collection.name) == folded) matches.push_back(collection.id);
    }
    return matches;
}

}  // namespace

Task<JSONValue> saveRequest(ToolArguments arguments, Control control, Snapshots snapshots, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const std::optional<UUID> savedID = arguments.optionalID("id", kSavedRequestHint);
    const std::optional<UUID> transactionID =
        arguments.optionalID("transaction_id", "a transaction id from list_transactions");
    const std::optional<UUID> collectionID = arguments.optionalID("collection_id", kCollectionHint);
    const std::optional<std::string> collectionName = trimmedArgument(arguments, "collection_name");
    const std::optional<std::string> name = trimmedArgument(arguments, "name");
    const RequestLineEdits line = RequestLineEdits::read(arguments);
    const MessageEdits message = MessageEdits::read(arguments);
    if (savedID && transactionID) {
        throw ToolFailure("Pass either `id` (change a saved request) or `transaction_id` (save a capture), not both.");
    }
    if (collectionID && collectionName) throw ToolFailure("Pass either `collection_id` or `collection_name`, not both.");
    co_await ControlGate::requireAllowed(port);
    const RequestLibrary library = co_await port.requestLibrary();

    SavedRequestRecord record;
    if (savedID) {
        record = MCPToolbox::findSavedRequest(*savedID, library);
    } else if (transactionID) {
        const TrafficSnapshot snapshot = co_await snapshots->snapshot();
        record = fromCapture(snapshot, *transactionID);
    } else if (!line.url) {
        throw ToolFailure("`url` is required for a new request, unless you pass `transaction_id`.");
    } else {
        record = SavedRequestRecord{UUID::random(), UUID::random(), "", "GET", "", {}, std::nullopt};
    }
    std::tie(record.method, record.url) = line.apply(record.method, record.url);
    auto edited = message.apply(HeaderPairs(record.headers.begin(), record.headers.end()), std::move(record.body));
    record.headers.assign(edited.headers.begin(), edited.headers.end());
    record.body = std::move(edited.body);
    if (name && !name->empty()) {
        record.name = *name;
    } else if (record.name.empty()) {
        record.name = defaultName(record.method, record.url);
    }

    std::optional<UUID> createdCollection;
    if (collectionID) {
        record.collectionID = requireCollection(library, *collectionID).id;
    } else if (collectionName && !collectionName->empty()) {
        const std::vector<UUID> matches = collectionsNamed(library, *collectionName);
        if (matches.size() > 1) {
            std::string ids;
            for (const auto& match : matches) ids += (ids.empty() ? "" : ", ") + match.uuidString();
            throw ToolFailure(std::to_string(matches.size()) + " collections are named “" + *collectionName + "” (" +
                              ids + "). Pass collection_id instead.");
        }
        if (matches.size() == 1) {
            record.collectionID = matches.front();
        } else {
            const RequestCollection made =
                co_await port.saveCollection(std::nullopt, *collectionName, std::nullopt, client);
            record.collectionID = made.id;
            createdCollection = made.id;
        }
    } else if (!savedID) {
        throw ToolFailure("Pass collection_id or collection_name (a new or existing collection) for the new request.");
    }

    std::optional<SavedRequestRecord> stored;
    std::exception_ptr storeFailure;
    try {
        stored = co_await port.saveRequest(record, client);
    } catch (...) {
        storeFailure = std::current_exception();
    }
    if (storeFailure) {
        // The collection made for this request goes again; the store's failure
        // is the one to report, whatever the deletion answers.
        if (createdCollection) {
            try {
                co_await port.deleteCollection(*createdCollection, client);
            } catch (const std::exception&) {
            }
        }
        std::rethrow_exception(storeFailure);
    }
    const RedactionPolicy policy = co_await snapshots->redactionPolicy();
    co_return JSONObject{
        {"created", !savedID},
        {"request", stored->summaryJSON(policy)},
        {"removed_content_encoding", edited.removedContentEncoding},
    };
}

}  // namespace vyre::LibraryTools
