#include <gtest/gtest.h>

#include <string>

#include "Platform/Foundation/Files.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"

using namespace vyre;
using namespace vyre::MCPWire;

namespace {

std::optional<Message> read(const std::string& header) { return Message::fromHeader(header); }

}  // namespace

TEST(MCPWire, EncodesEachMessageWithSortedKeysAndAnEmptyPayload) {
    struct Case {
        Message message;
        const char* header;
    };
    const Case cases[] = {
        {Hello{4, Role::cli, "1.2", ClientIdentity{"vyre-cli", "1.2"}, 42},
         R"({"bridge_version":"1.2","client":{"name":"vyre-cli","version":"1.2"},"pid":42,"role":"cli","type":"hello","wire":4})"},
        {Hello{4, Role::mcp, "", std::nullopt, 7},
         R"({"bridge_version":"","client":null,"pid":7,"role":"mcp","type":"hello","wire":4})"},
        {Welcome{4, "2.1 (417)", ToolAccess{true, false}},
         R"j({"app_version":"2.1 (417)","control_enabled":true,"full_tools":false,"type":"welcome","wire":4})j"},
        {Access{ToolAccess{false, true}}, R"({"control_enabled":false,"full_tools":true,"type":"access"})"},
        {Reject{"No."}, R"({"reason":"No.","type":"reject"})"},
        {Call{7, "list_transactions", JSONObject{{"limit", 5}}},
         R"({"arguments":{"limit":5},"id":7,"tool":"list_transactions","type":"call"})"},
        {Call{9, "stop_recording", JSONObject{}, true},
         R"({"arguments":{},"id":9,"progress":true,"tool":"stop_recording","type":"call"})"},
        {Call{10, "export_session_har", JSONObject{}, false, true},
         R"({"arguments":{},"id":10,"parts":true,"tool":"export_session_har","type":"call"})"},
        {Progress{9, ToolProgress{120, 400, "Saving the recording: 120 of 400 exchanges written"}},
         R"({"id":9,"message":"Saving the recording: 120 of 400 exchanges written","progress":120,"total":400,"type":"progress"})"},
        {Progress{9, ToolProgress{0.5, std::nullopt, std::nullopt}}, R"({"id":9,"progress":0.5,"type":"progress"})"},
        {Result{7, ToolResult{{"..."}, false, false}},
         R"({"id":7,"result":{"content":[{"text":"...","type":"text"}],"isError":false},"type":"result"})"},
        {Result{10, ToolResult{{"{}"}, false, false, true}},
         R"({"id":10,"parted":true,"result":{"content":[{"text":"{}","type":"text"}],"isError":false},"type":"result"})"},
        {Result{8, ToolResult::appRequired("list_rules")},
         R"({"id":8,"requiresApp":true,"result":{"content":[{"text":"list_rules needs the Vyre app, which isn't open. Open Vyre, then try again.","type":"text"}],"isError":true},"type":"result"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.encoded(), c.header);
        EXPECT_EQ(c.message.frame(), (WireFrame{c.header, ""}));
        EXPECT_EQ(Message::fromFrame(WireFrame{c.header, "ignored payload"}), c.message) << c.header;
    }
}

// A part's text is the frame's payload, bytes as they are: nothing is
// escaped into the header.
TEST(MCPWire, APartCarriesItsTextInThePayload) {
    const std::string text = std::string("{\"log\":\"\x00\xff\"}", 13) + std::string(70000, 'x');
    const WireFrame frame = Message(Part{10, text}).frame();
    EXPECT_EQ(frame, (WireFrame{R"({"id":10,"type":"part"})", text}));
    EXPECT_EQ(Message::fromFrame(frame), Message(Part{10, text}));
    EXPECT_EQ(Message::fromFrame(WireFrame{R"({"id":11,"type":"part"})", ""}), Message(Part{11, ""}));
    EXPECT_FALSE(Message::fromFrame(WireFrame{R"({"type":"part"})", "x"}));
    EXPECT_FALSE(Message::fromFrame(WireFrame{R"({"id":"11","type":"part"})", "x"}));
}

TEST(MCPWire, ReadsHellosLeniently) {
    auto hello = [](const std::string& header) {
        auto message = read(header);
        EXPECT_TRUE(message && message->as<Hello>()) << header;
        return message && message->as<Hello>() ? *message->as<Hello>() : Hello{};
    };
    EXPECT_EQ(hello(R"({"type":"hello","wire":4.0})").wire, 4);
    EXPECT_EQ(hello(R"({"type":"hello","wire":4})").role, Role::mcp);
    EXPECT_EQ(hello(R"({"type":"hello","wire":4,"role":"admin"})").role, Role::mcp);
    EXPECT_EQ(hello(R"({"type":"hello","wire":4,"role":"store"})").role, Role::store);
    EXPECT_EQ(hello(R"({"type":"hello","wire":4})").pid, 0);
    EXPECT_EQ(hello(R"({"type":"hello","wire":4,"pid":12.0})").pid, 12);
    EXPECT_EQ(hello(R"({"type":"hello","wire":4,"pid":4294967296})").pid, 0);
    EXPECT_EQ(hello(R"({"type":"hello","wire":4,"bridge_version":3})").bridgeVersion, "");
    EXPECT_EQ(hello(R"({"type":"hello","wire":4,"client":{"name":"x"}})").client, (ClientIdentity{"x", ""}));
    EXPECT_EQ(hello(R"({"type":"hello","wire":4,"client":{"version":"1"}})").client, std::nullopt);
    EXPECT_EQ(hello(R"({"type":"hello","wire":4,"client":"x"})").client, std::nullopt);
    EXPECT_FALSE(read(R"({"type":"hello","wire":"4"})"));
    EXPECT_FALSE(read(R"({"type":"hello","wire":4.5})"));
    EXPECT_FALSE(read(R"({"type":"hello"})"));
}

TEST(MCPWire, ReadsTheOtherMessagesWithTheirDefaults) {
    EXPECT_EQ(read(R"({"type":"reject"})"), Message(Reject{"Vyre refused the connection."}));
    EXPECT_EQ(read(R"({"type":"reject","reason":5})"), Message(Reject{"Vyre refused the connection."}));
    EXPECT_EQ(read(R"({"type":"call","id":1,"tool":"get_status"})"), Message(Call{1, "get_status", JSONValue()}));
    EXPECT_FALSE(read(R"({"type":"call","id":1})"));
    EXPECT_FALSE(read(R"({"type":"call","id":"1","tool":"x"})"));
    EXPECT_EQ(read(R"({"type":"call","id":1,"tool":"x","progress":1})"), Message(Call{1, "x", JSONValue(), false}));
    EXPECT_EQ(read(R"({"type":"call","id":1,"tool":"x","parts":"yes"})"), Message(Call{1, "x", JSONValue(), false, false}));
    EXPECT_EQ(read(R"({"type":"progress","id":2,"progress":3,"total":"4","message":5})"),
              Message(Progress{2, ToolProgress{3, std::nullopt, std::nullopt}}));
    EXPECT_FALSE(read(R"({"type":"progress","id":2})"));
    EXPECT_FALSE(read(R"({"type":"progress","progress":2})"));
    EXPECT_EQ(read(R"({"type":"access","control_enabled":"true","full_tools":1})"), Message(Access{ToolAccess{}}));
    EXPECT_EQ(read(R"({"type":"welcome","wire":4})"), Message(Welcome{4, "", ToolAccess{}}));
    EXPECT_FALSE(read(R"({"type":"welcome"})"));

    auto result = read(R"({"type":"result","id":3,"requiresApp":1,"result":{"content":[],"isError":true}})");
    ASSERT_TRUE(result && result->as<Result>());
    EXPECT_EQ(result->as<Result>()->result, (ToolResult{{}, true, false}));
    auto unparted = read(R"({"type":"result","id":3,"parted":1,"result":{"content":[],"isError":false}})");
    ASSERT_TRUE(unparted && unparted->as<Result>());
    EXPECT_FALSE(unparted->as<Result>()->result.parted);
    EXPECT_FALSE(read(R"({"type":"result","id":3,"result":{"isError":true}})"));
    EXPECT_FALSE(read(R"({"type":"result","id":3})"));

    for (const char* header : {R"({"type":"Hello","wire":4})", R"({"type":"bye"})", R"({"wire":4})", "[1]", "not json", ""}) {
        EXPECT_FALSE(read(header)) << header;
    }
}

TEST(MCPWire, SocketPathComesFromTheEnvironmentOrTheDataFolder) {
    EXPECT_EQ(socketPath(Environment{{"VYRE_CORE_SOCKET", "/run/x/core.sock"}}), "/run/x/core.sock");
    auto fallback = (applicationSupportDirectory() / "Vyre" / "core.sock").string();
    EXPECT_EQ(socketPath(Environment{{"VYRE_CORE_SOCKET", ""}}), fallback);
    EXPECT_EQ(socketPath(Environment{}), fallback);
}
