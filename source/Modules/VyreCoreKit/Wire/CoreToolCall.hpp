#pragma once

// An MCP tool call that the core hands to the app (in the event toolCall) and
// the app's answer (in the request toolResult). Calls are numbered from 1 per
// app connection; the answer names the number it answers.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/JSON/JSONValue.hpp"
#include "Platform/JSON/FieldCoding.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"

namespace vyre {

struct CoreToolCall {
    std::int64_t call = 0;
    std::string tool;                      // as the AI client sent it
    JSONValue arguments;                   // unchanged
    std::optional<ClientIdentity> client;  // absent when the client gave none

    static constexpr auto fields() {
        return std::tuple{wire::field("call", &CoreToolCall::call), wire::field("tool", &CoreToolCall::tool),
                          wire::field("arguments", &CoreToolCall::arguments), wire::field("client", &CoreToolCall::client)};
    }
    friend bool operator==(const CoreToolCall&, const CoreToolCall&) = default;
};

struct CoreToolAnswer {
    std::vector<std::string> texts;
    bool isError = false;

    // The result the waiting caller receives: never one that asks for the app.
    ToolResult result() const { return ToolResult{texts, isError, false}; }

    static constexpr auto fields() {
        return std::tuple{wire::field("texts", &CoreToolAnswer::texts), wire::field("isError", &CoreToolAnswer::isError)};
    }
    friend bool operator==(const CoreToolAnswer&, const CoreToolAnswer&) = default;
};

// "call", "tool", "arguments" required ("arguments" any JSON value, null
// included); "client" left out when absent.
template <>
struct JSONCoding<CoreToolCall> : wire::StructureCoding<CoreToolCall> {};

// "texts" and "isError", both required.
template <>
struct JSONCoding<CoreToolAnswer> : wire::StructureCoding<CoreToolAnswer> {};

}  // namespace vyre
