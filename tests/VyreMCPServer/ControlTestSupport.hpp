#pragma once

// Runs one tool call to its end over the fake control port.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "FakeControl.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"

namespace vyre::testing {

// The write tools' two refusals, as a client reads them.
inline const std::string kControlOffText =
    "Changing Vyre is turned off. Ask the user to turn on \"Allow AI clients to change Vyre\" in Vyre › Settings › "
    "MCP, then call the tool again.";
inline const std::string kNoControlPortText =
    "This Vyre connection can't change rules. Make sure the Vyre app is running.";

inline MainExecutor& testMainExecutor() {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    return main;
}

// Runs one call through the dispatcher to its end.
inline ToolResult runTool(const MCPToolbox& toolbox, const std::string& tool, const std::string& arguments,
                          ToolClient client = ClientIdentity{"Claude Code", "2.0"}) {
    std::optional<ToolResult> result;
    const JSONValue parsedArguments = arguments.empty() ? JSONValue() : JSONValue::parse(arguments);
    spawnOnMain([&]() -> Task<void> { result = co_await MCPToolbox::call(toolbox, tool, parsedArguments, client); });
    EXPECT_TRUE(testMainExecutor().runUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
    return result.value_or(ToolResult::error("no result"));
}

}  // namespace vyre::testing
