#include "VyreMCPServer/Library/LibraryTools.hpp"

#include <cstdint>

#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"
#include "VyreMCPServer/Library/Internal/LibraryArguments.hpp"
#include "VyreMCPServer/Traffic/BodyRenderer.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"
#include "VyreMCPServer/Traffic/TransactionTools.hpp"

namespace vyre {

SavedRequestRecord MCPToolbox::findSavedRequest(const UUID& id, const RequestLibrary& library) {
    if (const SavedRequestRecord* found = library.request(id)) return *found;
    throw ToolFailure("No saved request with id " + id.uuidString() + " in the Space “" + library.spaceName +
                      "”. Call list_requests.");
}

namespace LibraryTools {

Task<ToolResult> listRequests(Control control, Snapshots snapshots) {
    VyreControlProvider& port = ControlGate::require(control);
    const RequestLibrary library = co_await port.requestLibrary();
    const RedactionPolicy policy = co_await snapshots->redactionPolicy();
    JSONArray collections;
    collections.reserve(library.collections.size());
    for (const auto& collection : library.collections) collections.push_back(collection.listingJSON(policy));
    const JSONObject result{
        {"space", library.spaceName},
        {"can_edit", library.canEdit},
        {"collections", std::move(collections)},
        {"note", "get_request shows a request's headers and body; send_request sends it through Vyre."},
    };
    co_return TrafficTools::jsonResult(result);
}

Task<ToolResult> getRequest(ToolArguments arguments, Control control, Snapshots snapshots) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID id = arguments.requiredID("id", LibraryTools::kSavedRequestHint);
    const std::int64_t offset = arguments.integer("body_offset", 0, INT64_MAX, 0);
    const std::int64_t maxBytes = arguments.integer("max_body_bytes", 1, 524288, 32768);
    const RequestLibrary library = co_await port.requestLibrary();
    const SavedRequestRecord saved = MCPToolbox::findSavedRequest(id, library);
    const RedactionPolicy policy = co_await snapshots->redactionPolicy();

    // A saved body is never cut by a capture limit; the real headers decode it.
    const BodyRenderer renderer{"REQUEST", saved.id, offset, maxBytes, INT64_MAX, "saved request", "SAVED"};
    std::optional<SharedBytes> body;
    if (saved.body) body = SharedBytes::copying(*saved.body);
    auto rendering = renderer.render(body, saved.headers, true);

    JSONObject request = *saved.summaryJSON(policy).objectValue();
    request.set("headers", TrafficTools::headerPairsJSON(HeaderPairs(saved.headers.begin(), saved.headers.end()), policy));
    request.set("body", std::move(rendering.description));
    const JSONObject result{
        {"collection_id", saved.collectionID.uuidString()},
        {"notice", TrafficTools::untrustedContentNotice(policy)},
        {"request", std::move(request)},
    };
    ToolResult answer = TrafficTools::jsonResult(result);
    if (rendering.text) answer.texts.push_back(std::move(*rendering.text));
    co_return answer;
}

}  // namespace LibraryTools

}  // namespace vyre
