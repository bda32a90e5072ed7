// MCP tool calls as AI clients send them: a tool name and an arguments
// object, run through the core's dispatcher over a scripted control port and
// a small capture. Every call is answered: at least one text, exactly one
// for an error, never "needs the app" without app forwarding, and a write
// tool that succeeds answers one JSON object.
//
// Input: a byte choosing the tool, a byte of switches (control allowed, full
// tool set, the control port failing), then the arguments as JSON text.

#include <asio/io_context.hpp>

#include <array>

#include "../tests/VyreMCPServer/SendingControl.hpp"
#include "Support/FuzzSupport.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"

// libFuzzer options: -max_len=4096

using namespace vyre;
using namespace vyre::testing;

namespace {

// Every tool but the one that waits on timers, and one no catalog has.
constexpr std::array<std::string_view, 39> kTools = {
    "get_status", "list_transactions", "summarize_traffic", "get_transaction", "get_websocket_messages",
    "export_curl", "export_session_har", "list_sessions", "list_rules", "list_requests", "get_request",
    "export_rules", "list_paused", "create_rule", "create_map_local_from_transaction", "set_rule_enabled",
    "delete_rule", "set_breakpoints_armed", "resolve_breakpoint", "replay_transaction", "start_proxy", "stop_proxy",
    "set_capture_paused", "inspect_host", "start_recording", "stop_recording", "save_snapshot", "save_request",
    "save_collection", "move_collection_item", "delete_request", "delete_collection", "send_request",
    "create_folder", "update_folder", "move_item", "delete_folder", "import_rules", "no_such_tool",
};

BreakpointInterception pausedExchange(int n, BreakpointPhase phase) {
    BreakpointInterception held;
    held.id = id(n);
    held.transactionId = id(n + 100);
    held.phase = phase;
    held.matchedRule = breakpointRule(3, "Orders");
    held.method = "POST";
    held.url = "https://api.example.com/v1/orders?token=t";
    held.headers = {{"Authorization", "Bearer t"}, {"Content-Encoding", "gzip"}};
    held.body = SharedBytes(std::string("\x1f\x8b body"));
    if (phase == BreakpointPhase::response) held.statusCode = 200;
    return held;
}

// Runs the call to its end on this thread.
ToolResult run(const MCPToolbox& toolbox, const std::string& tool, const JSONValue& arguments) {
    asio::io_context context;
    auto result = std::make_shared<std::optional<ToolResult>>();
    const ToolClient client = ClientIdentity{"fuzz", "1"};
    spawn(context.get_executor(), [&toolbox, &client, tool, arguments, result]() -> Task<void> {
        *result = co_await MCPToolbox::call(toolbox, tool, arguments, client);
    });
    context.run();
    FUZZ_CHECK(result->has_value());
    return std::move(**result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::string tool(kTools[input.choice(kTools.size())]);
    const std::uint8_t switches = input.byte();
    JSONValue arguments;
    try {
        arguments = JSONValue::parse(input.rest());
    } catch (const JSONParseError&) {
        return 0;
    }

    auto control = std::make_shared<SendingControl>();
    control->allows = (switches & 1) == 0;
    control->fullTools = (switches & 2) == 0;
    if (switches & 4) {
        control->failure = "The control port failed.";
        control->sendFailure = control->resolveFailure = control->failure;
    }
    // Held at once and sends that do not complete: nothing waits.
    control->held = {{pausedExchange(60, BreakpointPhase::request), std::nullopt},
                     {pausedExchange(61, BreakpointPhase::response), Date{0}}};
    control->outcome.completed = false;
    control->inventory.breakpoints = {breakpointRule(3, "Orders")};
    control->inventory.folders = {folderInfo(7, "Agent changes", true)};
    control->savedSession = {exchange(40)};
    control->library.collections = {
        RequestCollection{id(10), std::nullopt, "Orders",
                          {SavedRequestRecord{id(20), id(10), "List orders", "GET", "https://api.example.com/orders?token=1",
                                              {{"Authorization", "Bearer x"}, {"Content-Encoding", "gzip"}}, "{}"}}},
        RequestCollection{id(11), id(10), "Writes", {}},
    };
    auto snapshots = std::make_shared<ScriptedProvider>();
    snapshots->set(snapshotOf({exchange(1), exchange(2, "http://shop.test/cart?id=1", 500)}));
    const MCPToolbox toolbox{snapshots, control, std::chrono::milliseconds(1)};

    const ToolResult result = run(toolbox, tool, arguments);
    FUZZ_CHECK(!result.texts.empty());
    FUZZ_CHECK(!result.requiresApp);
    if (result.isError) FUZZ_CHECK(result.texts.size() == 1);
    if (!result.isError && MCPToolbox::writeToolIndex(tool) < MCPToolbox::writeToolCount) {
        FUZZ_CHECK(result.texts.size() == 1);
        FUZZ_CHECK(JSONValue::parse(result.texts[0]).objectValue() != nullptr);
    }
    return 0;
}
