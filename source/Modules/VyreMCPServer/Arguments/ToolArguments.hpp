#pragma once

// How every MCP tool handler of the core reads its arguments and fails. An
// argument is absent when the arguments hold no member of its name or the
// member is JSON null; each reader names the argument between back-quotes in
// its failure, so an AI client can correct the call. The tool dispatcher
// turns a ToolFailure into an error result with the message as its text.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre {

// The one failure of a tool handler: the whole text shown to the AI client.
struct ToolFailure : std::exception {
    explicit ToolFailure(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

class ToolArguments {
public:
    ToolArguments() = default;
    explicit ToolArguments(JSONObject members) : members_(std::move(members)) {}
    // The arguments of a call: an object's members; null or anything else is empty.
    static ToolArguments of(const JSONValue& value);

    const JSONObject& members() const { return members_; }
    // Whether the member is there and not null.
    bool has(std::string_view key) const { return present(key) != nullptr; }

    // A JSON string, unchanged (empty allowed).
    std::optional<std::string> string(std::string_view key) const;
    // An integer, or a double with an integral value, within [low, high];
    // the default when absent (the range is not applied to it).
    std::int64_t integer(std::string_view key, std::int64_t low, std::int64_t high, std::int64_t defaultValue) const;
    bool boolean(std::string_view key, bool defaultValue) const;
    std::optional<JSONArray> array(std::string_view key) const;
    // Fails when absent: "`<key>` is required: pass <hint>."
    UUID requiredID(std::string_view key, std::string_view hint) const;
    // Nothing when absent or null; text that is no UUID (either letter case)
    // fails with "`<key>` must be <hint>."
    std::optional<UUID> optionalID(std::string_view key, std::string_view hint) const;
    std::optional<UUID> transactionID(std::string_view key) const;
    std::optional<HeaderPairs> headerPairs(std::string_view key) const;
    std::optional<std::vector<std::string>> stringList(std::string_view key) const;

private:
    const JSONValue* present(std::string_view key) const;
    [[noreturn]] static void fail(std::string_view key, std::string_view expectation);

    JSONObject members_;
};

}  // namespace vyre
