#include <gtest/gtest.h>

#include "MCPTestSupport.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"
#include "VyreMCPProtocol/Session/MCPSession.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

JSONValue toolsList(MCPSession& session) {
    std::optional<std::string> answer;
    bool done = false;
    spawnOnMain([&]() -> Task<void> {
        answer = co_await session.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        done = true;
    });
    EXPECT_TRUE(runMainUntil([&] { return done; }));
    return answer ? JSONValue::parse(*answer) : JSONValue();
}

}  // namespace

// What a client of each access sees through tools/list: 7 tools by default,
// 13 with control, 14 with the full tool set, all 39 with both.
TEST(MCPSessionToolAccess, ListsTheCatalogToolsOfEachAccess) {
    MCPSession session(ServerIdentity{"vyre", "Vyre", "1"}, std::string(VyreToolCatalog::instructions()),
                       VyreToolCatalog::tools(ToolAccess::none),
                       [](std::string, JSONValue, ToolProgressReporter) -> Task<ToolResult> { co_return ToolResult{}; });
    const std::pair<ToolAccess, std::size_t> accesses[] = {
        {ToolAccess{false, false}, 7}, {ToolAccess{true, false}, 13}, {ToolAccess{false, true}, 14}, {ToolAccess{true, true}, 39}};
    for (const auto& [access, count] : accesses) {
        session.updateTools(VyreToolCatalog::tools(access));
        auto list = toolsList(session);
        const JSONValue* tools = list["result"] ? (*list["result"])["tools"] : nullptr;
        ASSERT_TRUE(tools && tools->arrayValue());
        auto expected = VyreToolCatalog::tools(access);
        ASSERT_EQ(tools->arrayValue()->size(), count) << "control " << access.control << ", full " << access.fullTools;
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ((*tools->arrayValue())[i], expected[i].json());
    }
}
