#include <gtest/gtest.h>

#include <functional>

#include "VyreMCPServer/Arguments/ToolArguments.hpp"

using namespace vyre;

namespace {

ToolArguments argumentsOf(const char* json) { return ToolArguments::of(JSONValue::parse(json)); }

// The failure message, or "" when the read succeeded.
std::string failure(const std::function<void()>& read) {
    try {
        read();
    } catch (const ToolFailure& error) {
        return error.message;
    }
    return "";
}

}  // namespace

TEST(ToolArguments, ReadersAndTheirMessages) {
    struct Case {
        const char* json;
        std::function<void(const ToolArguments&)> read;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"limit":5.0})", [](const ToolArguments& a) { EXPECT_EQ(a.integer("limit", 1, 200, 50), 5); }, ""},
        {R"({"limit":null})", [](const ToolArguments& a) { EXPECT_EQ(a.integer("limit", 1, 200, 50), 50); }, ""},
        {R"({"limit":5.5})", [](const ToolArguments& a) { a.integer("limit", 1, 200, 50); },
         "`limit` must be an integer from 1 to 200."},
        {R"({"limit":"5"})", [](const ToolArguments& a) { a.integer("limit", 1, 200, 50); },
         "`limit` must be an integer from 1 to 200."},
        {R"({"limit":201})", [](const ToolArguments& a) { a.integer("limit", 1, 200, 50); },
         "`limit` must be an integer from 1 to 200."},
        {R"({"flag":1})", [](const ToolArguments& a) { a.boolean("flag", false); }, "`flag` must be true or false."},
        {R"({"flag":true})", [](const ToolArguments& a) { EXPECT_TRUE(a.boolean("flag", false)); }, ""},
        {R"({})", [](const ToolArguments& a) { a.requiredID("id", "a rule id from list_rules"); },
         "`id` is required: pass a rule id from list_rules."},
        {R"({"id":"x"})", [](const ToolArguments& a) { a.requiredID("id", "a rule id from list_rules"); },
         "`id` must be a rule id from list_rules."},
        {R"({"id":3})", [](const ToolArguments& a) { a.requiredID("id", "a rule id from list_rules"); },
         "`id` must be a string."},
        {R"({"after":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})",
         [](const ToolArguments& a) {
             EXPECT_EQ(a.transactionID("after")->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
         },
         ""},
        {R"({"after":"nope"})", [](const ToolArguments& a) { a.transactionID("after"); },
         "`after` must be a transaction id from list_transactions or get_status."},
        {R"({"headers":[["X-A",""]]})",
         [](const ToolArguments& a) { EXPECT_EQ(a.headerPairs("headers")->at(0).name, "X-A"); }, ""},
        {R"({"headers":[["","v"]]})", [](const ToolArguments& a) { a.headerPairs("headers"); },
         "`headers` must be a list of [name, value] string pairs."},
        {R"({"headers":[["a"]]})", [](const ToolArguments& a) { a.headerPairs("headers"); },
         "`headers` must be a list of [name, value] string pairs."},
        {R"({"headers":[["a","b","c"]]})", [](const ToolArguments& a) { a.headerPairs("headers"); },
         "`headers` must be a list of [name, value] string pairs."},
        {R"({"headers":[["a",1]]})", [](const ToolArguments& a) { a.headerPairs("headers"); },
         "`headers` must be a list of [name, value] string pairs."},
        {R"({"headers":"a: b"})", [](const ToolArguments& a) { a.headerPairs("headers"); }, "`headers` must be an array."},
        // Pairs that could not go out as one header line are refused.
        {R"({"headers":[["X A","v"]]})", [](const ToolArguments& a) { a.headerPairs("headers"); },
         "`headers` must be a list of [name, value] string pairs."},
        {R"({"headers":[["X-A:","v"]]})", [](const ToolArguments& a) { a.headerPairs("headers"); },
         "`headers` must be a list of [name, value] string pairs."},
        {R"({"headers":[["X-A","v\r\nX-B: w"]]})", [](const ToolArguments& a) { a.headerPairs("headers"); },
         "`headers` must be a list of [name, value] string pairs."},
        {R"({"headers":[["X-A","v\u0000"]]})", [](const ToolArguments& a) { a.headerPairs("headers"); },
         "`headers` must be a list of [name, value] string pairs."},
        {R"({"headers":[["X-A","a\tb, \"c\""]]})",
         [](const ToolArguments& a) { EXPECT_EQ(a.headerPairs("headers")->at(0).value, "a\tb, \"c\""); }, ""},
        {R"({"tags":[]})", [](const ToolArguments& a) { EXPECT_TRUE(a.stringList("tags")->empty()); }, ""},
        {R"({"tags":["a",2]})", [](const ToolArguments& a) { a.stringList("tags"); }, "`tags` must be a list of strings."},
        {R"({"name":""})", [](const ToolArguments& a) { EXPECT_EQ(a.string("name"), ""); }, ""},
        {R"(null)", [](const ToolArguments& a) { EXPECT_EQ(a.string("name"), std::nullopt); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const ToolArguments a = argumentsOf(c.json);
        EXPECT_EQ(failure([&] { c.read(a); }), c.message);
    }
}
