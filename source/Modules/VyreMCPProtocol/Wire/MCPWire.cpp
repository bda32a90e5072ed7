#include "VyreMCPProtocol/Wire/MCPWire.hpp"

#include <cstdlib>
#include <limits>

#include "Platform/Foundation/Files.hpp"
#include "VyreMCPProtocol/Preferences/HostApp.hpp"

namespace vyre::MCPWire {

namespace {

JSONObject accessMembers(const ToolAccess& access) {
    return JSONObject{{"control_enabled", access.control}, {"full_tools", access.fullTools}};
}

// Only the Boolean true counts; a string "true" or the number 1 do not.
ToolAccess readAccess(const JSONValue& object) {
    auto isTrue = [&](std::string_view key) {
        const JSONValue* member = object[key];
        return member && member->boolValue() == true;
    };
    return ToolAccess{isTrue("control_enabled"), isTrue("full_tools")};
}

// An integer, or a double that holds a whole number in the 64-bit range.
std::optional<std::int64_t> wholeNumber(const JSONValue* value) {
    if (!value || (value->kind() != JSONValue::Kind::integer && value->kind() != JSONValue::Kind::floating)) {
        return std::nullopt;
    }
    return value->intValue();
}

std::string stringOrEmpty(const JSONValue* value) {
    return value && value->stringValue() ? *value->stringValue() : std::string();
}

std::optional<Role> roleFromText(std::string_view text) {
    for (Role role : {Role::app, Role::mcp, Role::cli, Role::store}) {
        if (roleText(role) == text) return role;
    }
    return std::nullopt;
}

std::optional<Message> readHello(const JSONValue& object) {
    auto wire = wholeNumber(object["wire"]);
    if (!wire) return std::nullopt;
    Hello hello;
    hello.wire = *wire;
    const JSONValue* role = object["role"];
    hello.role = role && role->stringValue() ? roleFromText(*role->stringValue()).value_or(Role::mcp) : Role::mcp;
    hello.bridgeVersion = stringOrEmpty(object["bridge_version"]);
    hello.client = ClientIdentity::fromJSON(object["client"]);
    // A pid outside 32 bits cannot be a process id; it reads as 0.
    auto pid = wholeNumber(object["pid"]).value_or(0);
    if (pid >= std::numeric_limits<std::int32_t>::min() && pid <= std::numeric_limits<std::int32_t>::max()) {
        hello.pid = static_cast<std::int32_t>(pid);
    }
    return Message(std::move(hello));
}

}  // namespace

std::string_view roleText(Role role) {
    switch (role) {
        case Role::app: return "app";
        case Role::mcp: return "mcp";
        case Role::cli: return "cli";
        case Role::store: return "store";
    }
    return "mcp";
}

std::string Message::encoded() const {
    struct Encoder {
        JSONObject operator()(const Hello& hello) const {
            JSONValue client;
            if (hello.client) client = JSONObject{{"name", hello.client->name}, {"version", hello.client->version}};
            return JSONObject{{"type", "hello"},
                              {"wire", hello.wire},
                              {"role", roleText(hello.role)},
                              {"bridge_version", hello.bridgeVersion},
                              {"client", std::move(client)},
                              {"pid", hello.pid}};
        }
        JSONObject operator()(const Welcome& welcome) const {
            auto object = accessMembers(welcome.access);
            object.set("type", "welcome");
            object.set("wire", welcome.wire);
            object.set("app_version", welcome.appVersion);
            return object;
        }
        JSONObject operator()(const Access& access) const {
            auto object = accessMembers(access.access);
            object.set("type", "access");
            return object;
        }
        JSONObject operator()(const Reject& reject) const {
            return JSONObject{{"type", "reject"}, {"reason", reject.reason}};
        }
        JSONObject operator()(const Call& call) const {
            JSONObject object{{"type", "call"}, {"id", call.id}, {"tool", call.tool}, {"arguments", call.arguments}};
            if (call.progress) object.set("progress", true);
            if (call.parts) object.set("parts", true);
            return object;
        }
        JSONObject operator()(const Progress& progress) const {
            JSONObject object{{"type", "progress"}, {"id", progress.id}, {"progress", progress.progress.progress}};
            if (progress.progress.total) object.set("total", *progress.progress.total);
            if (progress.progress.message) object.set("message", *progress.progress.message);
            return object;
        }
        JSONObject operator()(const Result& result) const {
            JSONObject object{{"type", "result"}, {"id", result.id}, {"result", result.result.mcpJSON()}};
            if (result.result.requiresApp) object.set("requiresApp", true);
            if (result.result.parted) object.set("parted", true);
            return object;
        }
        JSONObject operator()(const Part& part) const { return JSONObject{{"type", "part"}, {"id", part.id}}; }
    };
    return JSONValue(std::visit(Encoder{}, value_)).jsonString();
}

WireFrame Message::frame() const {
    if (const auto* part = as<Part>()) return WireFrame{encoded(), part->text};
    return WireFrame{encoded(), {}};
}

std::optional<Message> Message::fromFrame(const WireFrame& frame) {
    auto message = fromHeader(frame.header);
    if (message && message->as<Part>()) return Message(Part{message->as<Part>()->id, frame.payload});
    return message;
}

std::optional<Message> Message::fromHeader(std::string_view header) {
    JSONValue object;
    try {
        object = JSONValue::parse(header);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
    const JSONValue* typeMember = object["type"];
    if (!typeMember || !typeMember->stringValue()) return std::nullopt;
    const std::string& type = *typeMember->stringValue();

    if (type == "hello") return readHello(object);
    if (type == "welcome") {
        auto wire = wholeNumber(object["wire"]);
        if (!wire) return std::nullopt;
        return Message(Welcome{*wire, stringOrEmpty(object["app_version"]), readAccess(object)});
    }
    if (type == "access") return Message(Access{readAccess(object)});
    if (type == "reject") {
        const JSONValue* reason = object["reason"];
        return Message(Reject{reason && reason->stringValue() ? *reason->stringValue() : std::string(defaultRejectReason)});
    }
    if (type == "call") {
        auto id = wholeNumber(object["id"]);
        const JSONValue* tool = object["tool"];
        if (!id || !tool || !tool->stringValue()) return std::nullopt;
        const JSONValue* arguments = object["arguments"];
        const JSONValue* progress = object["progress"];
        const JSONValue* parts = object["parts"];
        return Message(Call{*id, *tool->stringValue(), arguments ? *arguments : JSONValue(),
                            progress && progress->boolValue() == true, parts && parts->boolValue() == true});
    }
    if (type == "progress") {
        auto id = wholeNumber(object["id"]);
        const JSONValue* done = object["progress"];
        if (!id || !done || !done->doubleValue()) return std::nullopt;
        Progress progress{*id, ToolProgress{*done->doubleValue(), std::nullopt, std::nullopt}};
        if (const JSONValue* total = object["total"]; total && total->doubleValue()) progress.progress.total = total->doubleValue();
        if (const JSONValue* message = object["message"]; message && message->stringValue())
            progress.progress.message = *message->stringValue();
        return Message(std::move(progress));
    }
    if (type == "result") {
        auto id = wholeNumber(object["id"]);
        const JSONValue* resultMember = object["result"];
        if (!id || !resultMember) return std::nullopt;
        auto result = ToolResult::fromMCPJSON(*resultMember);
        if (!result) return std::nullopt;
        const JSONValue* requiresApp = object["requiresApp"];
        result->requiresApp = requiresApp && requiresApp->boolValue() == true;
        const JSONValue* parted = object["parted"];
        result->parted = parted && parted->boolValue() == true;
        return Message(Result{*id, std::move(*result)});
    }
    if (type == "part") {
        auto id = wholeNumber(object["id"]);
        if (!id) return std::nullopt;
        return Message(Part{*id, {}});
    }
    return std::nullopt;
}

std::string socketPath(const Environment& environment) {
    if (auto found = environment.find("VYRE_CORE_SOCKET"); found != environment.end() && !found->second.empty()) {
        return found->second;
    }
    return (applicationSupportDirectory() / HostApp::current().dataFolder / "core.sock").string();
}

std::string socketPath() {
    Environment environment;
    if (const char* value = std::getenv("VYRE_CORE_SOCKET")) environment.emplace("VYRE_CORE_SOCKET", value);
    return socketPath(environment);
}

}  // namespace vyre::MCPWire
