// A saved session read through the real core and vyre-mcp: every tool that
// takes `session_id`, with its paging, cursors, filters, searches, groupings
// and errors, answers what Fixtures/session-answers.json keeps, text for
// text. VYRE_RECORD_SESSION_ANSWERS=1 writes that file from the answers
// instead (how it was made, before sessions were read by the page).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CoreProcessSupport.hpp"
#include "Platform/Foundation/Files.hpp"
#include "SessionFixture.hpp"

namespace vyre {
namespace {

using namespace test;

const std::filesystem::path kAnswers = std::filesystem::path(VYRE_TEST_DATA) / "Fixtures" / "session-answers.json";

struct ToolCase {
    std::string name;
    std::string tool;
    JSONObject arguments;
};

std::vector<ToolCase> toolCases(const FixtureSessions& f) {
    const std::string session = f.session.uuidString();
    const auto at = [&](std::size_t index) { return f.ids[index].uuidString(); };
    const auto in = [&](JSONObject arguments) {
        arguments.set("session_id", session);
        return arguments;
    };
    std::vector<ToolCase> cases = {
        {"list: first page", "list_transactions", in({})},
        {"list: pages of 3", "list_transactions", in({{"limit", 3}})},
        {"list: before a cursor", "list_transactions", in({{"limit", 4}, {"before", at(20)}})},
        {"list: after a cursor", "list_transactions", in({{"after", at(25)}})},
        {"list: between cursors", "list_transactions", in({{"after", at(3)}, {"before", at(9)}})},
        {"list: the oldest page", "list_transactions", in({{"limit", 5}, {"before", at(5)}})},
        {"list: errors", "list_transactions", in({{"filter", "status>=400"}})},
        {"list: failed or POST", "list_transactions", in({{"filter", "method:POST OR status>=500"}})},
        {"list: response body", "list_transactions", in({{"filter", "resp-body~error"}})},
        {"list: request header", "list_transactions", in({{"filter", "req-header:authorization"}})},
        {"list: WebSockets", "list_transactions", in({{"filter", "is-ws"}})},
        {"list: duplicates", "list_transactions", in({{"filter", "is-duplicate"}})},
        {"list: N+1 calls sent by Vyre or not", "list_transactions", in({{"filter", "is-n-plus-one OR is-vyre"}})},
        {"list: an unknown token", "list_transactions", in({{"filter", "is-dup"}})},
        {"list: a pattern", "list_transactions", in({{"filter", "url=~/items/[0-9]+$"}})},
        {"list: durations", "list_transactions", in({{"filter", "duration>0.1"}, {"limit", 2}})},
        {"list: contains", "list_transactions", in({{"contains", "café"}})},
        {"list: contains in a gzip body", "list_transactions", in({{"contains", "FROM THE BUNDLE"}})},
        {"list: contains a redacted value", "list_transactions", in({{"contains", "s3cr3t"}})},
        {"list: contains and a filter", "list_transactions", in({{"contains", "error"}, {"filter", "method:GET"}, {"limit", 2}})},
        {"list: a bad filter", "list_transactions", in({{"filter", "status>=abc"}})},
        {"list: a bad pattern", "list_transactions", in({{"filter", "url=~(unclosed"}})},
        {"list: an unknown cursor", "list_transactions", in({{"before", fixture::id(5555).uuidString()}})},
        {"list: a limit out of range", "list_transactions", in({{"limit", 500}})},
        {"get: JSON with credentials", "get_transaction", in({{"id", at(0)}})},
        {"get: a form post", "get_transaction", in({{"id", f.form.uuidString()}})},
        {"get: gzip", "get_transaction", in({{"id", at(2)}})},
        {"get: binary", "get_transaction", in({{"id", at(3)}})},
        {"get: failed", "get_transaction", in({{"id", f.failed.uuidString()}})},
        {"get: odd states", "get_transaction", in({{"id", at(6)}})},
        {"get: a WebSocket", "get_transaction", in({{"id", f.webSocket.uuidString()}})},
        {"get: a short WebSocket", "get_transaction", in({{"id", f.shortWebSocket.uuidString()}})},
        {"get: a rule's response", "get_transaction", in({{"id", f.modified.uuidString()}})},
        {"get: a rule's response, request only", "get_transaction", in({{"id", f.modified.uuidString()}, {"body", "request"}})},
        {"get: an N+1 member", "get_transaction", in({{"id", at(12)}})},
        {"get: a long body", "get_transaction", in({{"id", f.longBody.uuidString()}})},
        {"get: a long body's second page", "get_transaction",
         in({{"id", f.longBody.uuidString()}, {"body_offset", 32768}, {"max_body_bytes", 1000}})},
        {"get: a long body, no bodies", "get_transaction", in({{"id", f.longBody.uuidString()}, {"body", "none"}})},
        {"get: a tunnel", "get_transaction", in({{"id", f.tunnel.uuidString()}})},
        {"get: shared sequence", "get_transaction", in({{"id", at(19)}})},
        {"get: unknown id", "get_transaction", in({{"id", fixture::id(5555).uuidString()}})},
        {"get: the unparsable row", "get_transaction", in({{"id", fixture::id(119).uuidString()}})},
        {"get: no id", "get_transaction", in({})},
        {"get: a bad body choice", "get_transaction", in({{"id", at(0)}, {"body", "all"}})},
        {"messages: all", "get_websocket_messages", in({{"id", f.webSocket.uuidString()}})},
        {"messages: a page", "get_websocket_messages",
         in({{"id", f.webSocket.uuidString()}, {"after_index", 0}, {"limit", 2}, {"max_payload_bytes", 100}})},
        {"messages: past the end", "get_websocket_messages", in({{"id", f.webSocket.uuidString()}, {"after_index", 9}})},
        {"messages: the short one", "get_websocket_messages", in({{"id", f.shortWebSocket.uuidString()}})},
        {"messages: not a WebSocket", "get_websocket_messages", in({{"id", at(0)}})},
        {"curl: credentials", "export_curl", in({{"id", at(0)}})},
        {"curl: a form post", "export_curl", in({{"id", f.form.uuidString()}})},
        {"curl: a tunnel", "export_curl", in({{"id", f.tunnel.uuidString()}})},
        {"curl: unknown id", "export_curl", in({{"id", fixture::id(5555).uuidString()}})},
        {"summary: hosts", "summarize_traffic", in({})},
        {"summary: paths", "summarize_traffic", in({{"group_by", "path"}})},
        {"summary: statuses", "summarize_traffic", in({{"group_by", "status"}})},
        {"summary: methods", "summarize_traffic", in({{"group_by", "method"}})},
        {"summary: content types", "summarize_traffic", in({{"group_by", "content_type"}})},
        {"summary: two paths", "summarize_traffic", in({{"group_by", "path"}, {"limit", 2}})},
        {"summary: filtered", "summarize_traffic", in({{"filter", "host~api"}, {"group_by", "status"}})},
        {"summary: contains", "summarize_traffic", in({{"contains", "error"}})},
        {"summary: after a cursor", "summarize_traffic", in({{"after", at(10)}})},
        {"summary: a bad grouping", "summarize_traffic", in({{"group_by", "colour"}})},
        {"har: default", "export_session_har", in({})},
        {"har: small bodies", "export_session_har", in({{"max_body_bytes", 10}})},
        {"session: unknown", "list_transactions", {{"session_id", fixture::id(7777).uuidString()}}},
        {"session: still recording", "summarize_traffic", {{"session_id", f.openRecording.uuidString()}}},
        {"session: another Space's", "get_transaction",
         {{"session_id", f.otherSpaceRun.uuidString()}, {"id", fixture::id(901).uuidString()}}},
        {"session: not an id", "list_transactions", {{"session_id", "nope"}}},
    };
    return cases;
}

class SessionReadsEndToEnd : public CoreProcessTest {};

TEST_F(SessionReadsEndToEnd, EveryReadOfASavedSessionAnswersAsKept) {
    allowFullTools();
    storeLoopbackListener();
    const FixtureSessions fixture = writeFixtureSessions(databasePath());
    ASSERT_EQ(fixture.ids.size(), 33u);
    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    Bridge bridge(environment());
    ASSERT_TRUE(bridge.initialize("Session reader")["result"]);
    // The full tool set reaches the bridge with the core's welcome.
    for (int attempt = 0; bridge.toolCount() < 39 && attempt < 100; ++attempt) std::this_thread::sleep_for(50ms);

    const bool recording = std::getenv("VYRE_RECORD_SESSION_ANSWERS") != nullptr;
    JSONObject kept;
    if (!recording) {
        std::ifstream file(kAnswers);
        ASSERT_TRUE(file) << kAnswers;
        std::stringstream text;
        text << file.rdbuf();
        const JSONValue parsed = JSONValue::parse(text.str());
        ASSERT_TRUE(parsed.objectValue());
        kept = *parsed.objectValue();
    }
    JSONObject answers;
    for (const auto& c : toolCases(fixture)) {
        const JSONValue answer = bridge.request("tools/call", JSONObject{{"name", c.tool}, {"arguments", c.arguments}});
        const JSONValue* result = answer["result"];
        ASSERT_TRUE(result) << c.name << ": " << answer.jsonString();
        if (recording) {
            answers.set(c.name, *result);
            continue;
        }
        const JSONValue* expected = kept.find(c.name);
        ASSERT_TRUE(expected) << c.name << " is not kept";
        EXPECT_EQ(result->jsonString(), expected->jsonString()) << c.name;
    }
    if (recording) {
        JSONWriteOptions pretty;
        pretty.prettyPrinted = true;
        std::ofstream(kAnswers) << JSONValue(std::move(answers)).jsonString(pretty) << "\n";
    } else {
        EXPECT_EQ(kept.size(), toolCases(fixture).size());
    }
}

// The HAR of a session of thousands of exchanges goes to vyre sessions
// export's file in parts, as the core writes it, and is the document an AI
// client gets whole through vyre-mcp.
TEST_F(SessionReadsEndToEnd, AnExportedSessionsFileIsTheDocumentAnAIClientGetsWhole) {
    allowFullTools();
    storeLoopbackListener();
    const UUID session = writeBulkSession(databasePath(), 3000, 1024);
    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    const JSONObject arguments{{"session_id", session.uuidString()}, {"max_body_bytes", 524288}};

    // An agent that takes the document in parts gets it a mebibyte at a time.
    WireClient wire(socketPath_);
    wire.send(MCPWire::Hello{MCPWire::version, MCPWire::Role::mcp, "1.0", ClientIdentity{"Parts", "1.0"}, 1});
    ASSERT_TRUE(wire.next());
    wire.send(MCPWire::Call{1, "export_session_har", arguments, false, true});
    std::string inParts;
    std::size_t parts = 0;
    std::optional<ToolResult> answer;
    while (!answer) {
        const auto message = wire.next();
        ASSERT_TRUE(message) << "the core stopped answering after " << parts << " parts";
        if (const auto* part = message->as<MCPWire::Part>()) {
            EXPECT_LE(part->text.size(), std::size_t{1} << 20);
            inParts += part->text;
            ++parts;
        } else if (const auto* result = message->as<MCPWire::Result>()) {
            answer = result->result;
        }
    }
    ASSERT_FALSE(answer->isError) << answer->texts.at(0);
    EXPECT_TRUE(answer->parted);
    ASSERT_EQ(answer->texts.size(), 1u);
    EXPECT_EQ(JSONValue::parse(answer->texts[0])["entries"]->jsonString(), "3000");
    EXPECT_GE(parts, 4u);

    Bridge bridge(environment());
    ASSERT_TRUE(bridge.initialize("Whole")["result"]);
    for (int attempt = 0; bridge.toolCount() < 39 && attempt < 100; ++attempt) std::this_thread::sleep_for(50ms);
    const JSONValue whole = bridge.request("tools/call", JSONObject{{"name", "export_session_har"}, {"arguments", arguments}});
    const JSONValue* content = whole["result"] ? (*whole["result"])["content"] : nullptr;
    ASSERT_TRUE(content && (*content)[1]) << whole.jsonString().substr(0, 300);
    const std::string document = *(*(*content)[1])["text"]->stringValue();
    EXPECT_TRUE(document == inParts) << document.size() << " bytes whole, " << inParts.size() << " in parts";

    const std::filesystem::path file = folder_.path() / "bulk.har";
    const auto run = runProgram({std::string(VYRE_PROGRAMS_FOLDER) + "/vyre", "sessions", "export", "--session",
                                 session.uuidString(), file.string()},
                                environment());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "Exported 3000 entries to " + file.string() + ".\n");
    EXPECT_TRUE(readFile(file) == document) << std::filesystem::file_size(file) << " bytes in the file";
}

}  // namespace
}  // namespace vyre
