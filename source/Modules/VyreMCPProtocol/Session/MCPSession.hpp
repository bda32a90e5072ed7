#pragma once

// The server side of the Model Context Protocol as vyre-mcp speaks it to an
// AI client: JSON-RPC 2.0, one message per line. It answers initialize, ping,
// tools/list and tools/call, ignores notifications and the client's
// responses, and answers malformed input with JSON-RPC errors. It knows
// nothing of transports or of the core: its owner feeds it lines, sends back
// what it returns, and supplies the function that runs tool calls.
//
//     MCPSession session(server, instructions, tools, callTool);
//     if (auto answer = co_await session.handle(line)) channel->send(*answer);
//
// Any number of lines may be in `handle` at once: while a tools/call waits
// for its tool, other requests are answered, so answers can leave in another
// order than their requests (clients match them by id).

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"

namespace vyre {

class MCPSession {
public:
    // Runs one tool call; failures come back as results with isError. May run
    // for several calls at the same time. `progress` is set when the client
    // asked to hear the call's progress (a progressToken) and a notifier is set.
    using CallTool = std::function<Task<ToolResult>(std::string tool, JSONValue arguments, ToolProgressReporter progress)>;
    // Sends one line to the client while a request is being answered.
    using Notify = std::function<void(std::string line)>;
    // Asked about a tool the current list lacks before a call of it is
    // refused as unknown: whether it is offered after all (the list may be
    // about to change, as when the access that grants it is on its way).
    using OffersTool = std::function<Task<bool>(std::string tool)>;

    // The first is the default, also agreed when a client asks for another.
    static constexpr std::array<std::string_view, 3> supportedProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                                  "2025-03-26"};

    // JSON-RPC error codes the session answers with.
    static constexpr int parseError = -32700;
    static constexpr int invalidRequest = -32600;
    static constexpr int methodNotFound = -32601;
    static constexpr int invalidParams = -32602;
    static constexpr int internalError = -32603;

    MCPSession(ServerIdentity server, std::string instructions, std::vector<ToolDefinition> tools, CallTool callTool);

    // Where progress notifications go; set before the first line is handled.
    void setNotifier(Notify notify) { notify_ = std::move(notify); }
    // Set before the first line is handled; none: the list as it stands decides.
    void setToolOffer(OffersTool offers) { offers_ = std::move(offers); }
    // {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":...,"progress":...}}
    // with "total" and "message" when the progress has them.
    static std::string progressNotification(const JSONValue& token, const ToolProgress& progress);

    // The client's name and version from its last initialize; none before.
    std::optional<ClientIdentity> clientInfo() const;
    // The protocol version agreed by the last initialize; none before (the
    // client has not initialized yet).
    std::optional<std::string> protocolVersion() const;

    // Replaces the tool list when it differs (element by element, in order)
    // and says whether it did. The owner then sends
    // toolsListChangedNotification() if the client should fetch the list again.
    bool updateTools(std::vector<ToolDefinition> tools);

    // One incoming line (without its line feed); the answer line (without
    // line feed), or nothing when no answer is due.
    Task<std::optional<std::string>> handle(std::string line);

    // {"jsonrpc":"2.0","method":"notifications/tools/list_changed"}
    static const std::string& toolsListChangedNotification();
    // {"error":{"code":...,"message":...},"id":...,"jsonrpc":"2.0"}
    static std::string errorResponse(const JSONValue& id, int code, std::string_view message);
    // {"id":...,"jsonrpc":"2.0","result":...}. A result that JSON cannot hold
    // (a non-finite number) becomes an internal error answer with the same id.
    static std::string resultResponse(const JSONValue& id, JSONValue result);

private:
    using ToolList = std::shared_ptr<const std::vector<ToolDefinition>>;

    JSONValue initialize(const JSONValue& params);
    ToolList tools() const;
    Task<std::string> callTool(JSONValue id, JSONValue params);

    const ServerIdentity server_;
    const std::string instructions_;
    const CallTool callTool_;
    Notify notify_;
    OffersTool offers_;

    mutable std::mutex mutex_;
    ToolList tools_;
    std::optional<ClientIdentity> clientInfo_;
    std::optional<std::string> protocolVersion_;
};

}  // namespace vyre
