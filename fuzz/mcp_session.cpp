// The MCP session: JSON-RPC lines from an AI client on standard input, split
// by the line framing, with the whole tool catalog offered. Every answer is
// one line of JSON, a JSON-RPC 2.0 response object; tool calls reach a tool
// that echoes its arguments and reports progress, which becomes a
// notification when the call carries a progress token.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "Support/FuzzSupport.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"
#include "VyreMCPProtocol/Channel/LineFraming.hpp"
#include "VyreMCPProtocol/Session/MCPSession.hpp"

using namespace vyre;

namespace {

void checkAnswer(const std::string& line) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    const JSONValue answer = JSONValue::parse(line);
    FUZZ_CHECK(answer.objectValue() != nullptr);
    const JSONValue* version = answer["jsonrpc"];
    FUZZ_CHECK(version && version->stringValue() && *version->stringValue() == "2.0");
    FUZZ_CHECK(answer["id"] != nullptr);
    FUZZ_CHECK((answer["result"] != nullptr) != (answer["error"] != nullptr));
}

Task<ToolResult> echo(std::string name, JSONValue arguments, ToolProgressReporter progress) {
    if (progress) progress(ToolProgress{1, 2, name});
    co_return ToolResult{{name + " " + arguments.jsonString()}, false, false};
}

// A progress notification: one line of JSON-RPC without an id.
void checkNotification(const std::string& line) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    const JSONValue notification = JSONValue::parse(line);
    const JSONValue* method = notification["method"];
    FUZZ_CHECK(method && method->stringValue() && *method->stringValue() == "notifications/progress");
    FUZZ_CHECK(notification["id"] == nullptr);
    const JSONValue* params = notification["params"];
    FUZZ_CHECK(params && (*params)["progressToken"] != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MCPSession session(ServerIdentity{"vyre", "Vyre", "1.0 (3)"}, std::string(VyreToolCatalog::instructions()),
                       VyreToolCatalog::tools(ToolAccess{true, true}), &echo);
    session.setNotifier(&checkNotification);
    std::string buffer(reinterpret_cast<const char*>(data), size);
    buffer.push_back('\n');
    asio::io_context context;
    for (std::string& line : LineFraming::decode(buffer)) {
        asio::co_spawn(context, session.handle(std::move(line)),
                       [](std::exception_ptr error, std::optional<std::string> answer) {
                           FUZZ_CHECK(!error);
                           if (answer) checkAnswer(*answer);
                       });
    }
    context.run();
    return 0;
}
