#pragma once

// The core's in-memory record of what AI clients did through the MCP tools
// and of what the core did on their behalf, newest first; the app follows it
// on the core wire.

#include <optional>
#include <string>
#include <tuple>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/FieldCoding.hpp"

namespace vyre {

class MCPActivityLog {
public:
    // One logged action.
    struct Entry {
        UUID id;
        Date date;                           // when the action completed
        std::string client;                  // "AI client" without a name, "Vyre" for the core itself
        std::string action;                  // one short imperative sentence
        std::optional<std::string> failure;  // the text given back to the client when it failed

        static constexpr auto fields() {
            return std::tuple{wire::field("id", &Entry::id), wire::field("date", &Entry::date),
                              wire::field("client", &Entry::client), wire::field("action", &Entry::action),
                              wire::field("failure", &Entry::failure)};
        }
        friend bool operator==(const Entry&, const Entry&) = default;
    };
};

// "id", "date", "client", "action" required; "failure" left out when absent.
template <>
struct JSONCoding<MCPActivityLog::Entry> : wire::StructureCoding<MCPActivityLog::Entry> {};

}  // namespace vyre
