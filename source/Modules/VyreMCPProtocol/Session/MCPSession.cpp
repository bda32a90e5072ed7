#include "VyreMCPProtocol/Session/MCPSession.hpp"

#include <algorithm>

#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

MCPSession::MCPSession(ServerIdentity server, std::string instructions, std::vector<ToolDefinition> tools,
                       CallTool callTool)
    : server_(std::move(server)), instructions_(std::move(instructions)), callTool_(std::move(callTool)),
      tools_(std::make_shared<const std::vector<ToolDefinition>>(std::move(tools))) {}

std::optional<ClientIdentity> MCPSession::clientInfo() const {
    std::lock_guard lock(mutex_);
    return clientInfo_;
}

std::optional<std::string> MCPSession::protocolVersion() const {
    std::lock_guard lock(mutex_);
    return protocolVersion_;
}

MCPSession::ToolList MCPSession::tools() const {
    std::lock_guard lock(mutex_);
    return tools_;
}

bool MCPSession::updateTools(std::vector<ToolDefinition> tools) {
    std::lock_guard lock(mutex_);
    if (*tools_ == tools) return false;
    tools_ = std::make_shared<const std::vector<ToolDefinition>>(std::move(tools));
    return true;
}

const std::string& MCPSession::toolsListChangedNotification() {
    static const std::string text =
        JSONValue(JSONObject{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}).jsonString();
    return text;
}

std::string MCPSession::progressNotification(const JSONValue& token, const ToolProgress& progress) {
    JSONObject params{{"progressToken", token}, {"progress", progress.progress}};
    if (progress.total) params.set("total", *progress.total);
    if (progress.message) params.set("message", *progress.message);
    return encodeJSON(JSONValue(JSONObject{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}}),
                      JSONWriteOptions{.withoutEscapingSlashes = true});
}

std::string MCPSession::errorResponse(const JSONValue& id, int code, std::string_view message) {
    return JSONValue(JSONObject{{"error", JSONObject{{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}})
        .jsonString();
}

std::string MCPSession::resultResponse(const JSONValue& id, JSONValue result) {
    try {
        return encodeJSON(JSONValue(JSONObject{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}),
                          JSONWriteOptions{.withoutEscapingSlashes = true});
    } catch (const JSONEncodeError&) {
        // The client must still learn that its request ended.
        return errorResponse(id, internalError, "Internal error");
    }
}

JSONValue MCPSession::initialize(const JSONValue& params) {
    std::string version(supportedProtocolVersions.front());
    if (const JSONValue* requested = params["protocolVersion"]; requested && requested->stringValue()) {
        const std::string& text = *requested->stringValue();
        if (std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), text) !=
            supportedProtocolVersions.end()) {
            version = text;
        }
    }
    {
        std::lock_guard lock(mutex_);
        protocolVersion_ = version;
        if (auto client = ClientIdentity::fromJSON(params["clientInfo"])) clientInfo_ = std::move(*client);
    }
    return JSONObject{
        {"protocolVersion", version},
        {"capabilities", JSONObject{{"tools", JSONObject{{"listChanged", true}}}}},
        {"serverInfo", JSONObject{{"name", server_.name}, {"title", server_.title}, {"version", server_.version}}},
        {"instructions", instructions_},
    };
}

Task<std::string> MCPSession::callTool(JSONValue id, JSONValue params) {
    const JSONValue* name = params["name"];
    if (!name || !name->stringValue()) co_return errorResponse(id, invalidParams, "tools/call requires a tool name");
    std::string tool = *name->stringValue();
    // Checked against the list as it stands now, before the wait.
    auto list = tools();
    bool known = std::any_of(list->begin(), list->end(), [&](const ToolDefinition& d) { return d.name == tool; });
    if (!known && offers_) {
        auto asked = offers_(tool);
        known = co_await std::move(asked);
    }
    if (!known) co_return errorResponse(id, invalidParams, "Unknown tool: " + tool);
    const JSONValue* argumentsMember = params["arguments"];
    JSONValue arguments = argumentsMember ? *argumentsMember : JSONValue();
    // A token is a string or a number; anything else asks for nothing.
    ToolProgressReporter progress;
    const JSONValue* meta = params["_meta"];
    const JSONValue* token = meta ? (*meta)["progressToken"] : nullptr;
    if (notify_ && token &&
        (token->stringValue() || token->kind() == JSONValue::Kind::integer || token->kind() == JSONValue::Kind::floating)) {
        progress = [notify = notify_, token = *token](ToolProgress value) { notify(progressNotification(token, value)); };
    }
    // Named, not temporaries inside the co_await: g++ 12 mishandles those.
    auto call = callTool_(std::move(tool), std::move(arguments), std::move(progress));
    ToolResult result = co_await std::move(call);
    co_return resultResponse(id, result.mcpJSON());
}

Task<std::optional<std::string>> MCPSession::handle(std::string line) {
    JSONValue message;
    try {
        message = JSONValue::parse(line);
    } catch (const JSONParseError&) {
        co_return errorResponse(JSONValue(), parseError, "Parse error");
    }

    const JSONObject* object = message.objectValue();
    const JSONValue* method = message["method"];
    if (object && !object->empty() && method && method->stringValue()) {
        const JSONValue* id = message["id"];
        if (!id || id->isNull()) co_return std::nullopt;  // a notification
        const JSONValue* paramsMember = message["params"];
        JSONValue params = paramsMember ? *paramsMember : JSONValue();
        const std::string& name = *method->stringValue();
        if (name == "initialize") co_return resultResponse(*id, initialize(params));
        if (name == "ping") co_return resultResponse(*id, JSONObject{});
        if (name == "tools/list") {
            auto list = tools();
            JSONArray entries;
            entries.reserve(list->size());
            for (const auto& tool : *list) entries.push_back(tool.json());
            co_return resultResponse(*id, JSONObject{{"tools", std::move(entries)}});
        }
        if (name == "tools/call") {
            auto call = callTool(*id, std::move(params));
            co_return co_await std::move(call);
        }
        co_return errorResponse(*id, methodNotFound, "Method not found: " + name);
    }

    if (object && (object->contains("result") || object->contains("error"))) co_return std::nullopt;  // a response
    const JSONValue* id = object ? message["id"] : nullptr;
    co_return errorResponse(id ? *id : JSONValue(), invalidRequest, "Invalid Request");
}

}  // namespace vyre
