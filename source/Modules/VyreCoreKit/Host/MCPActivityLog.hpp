#pragma once

// The core's in-memory record of what AI clients did through the MCP tools
// and of what the core did on their behalf, newest first; the app follows it
// on the core wire. One log per core run: nothing is written to disk.
// Main thread only.
//
//     log.append("Claude Code", "Start the proxy", std::nullopt, Date::now());
//     auto updates = log.updates();  // the whole list now, then after every append

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Observation.hpp"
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

    enum class Property { entries };
    static constexpr std::size_t capacity = 200;

    MCPActivityLog();
    MCPActivityLog(const MCPActivityLog&) = delete;
    MCPActivityLog& operator=(const MCPActivityLog&) = delete;

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    // Newest first, at most `capacity`.
    const std::vector<Entry>& entries() const;

    // Adds a fresh entry at the front, drops the oldest beyond `capacity`,
    // then hands every open stream the whole new list.
    void append(std::string client, std::string action, std::optional<std::string> failure, Date date);

    // The whole list at once, then again after each append. Nothing is ever
    // dropped for a slow reader; ending the stream removes its listener on a
    // later turn of the main thread.
    AsyncStream<std::vector<Entry>> updates();

    std::size_t listenerCount() const { return listeners_->size(); }

private:
    using Listeners = std::map<UUID, AsyncStream<std::vector<Entry>>::Continuation>;

    std::vector<Entry> entries_;
    // Shared so that a stream's end action can find it while the log lives.
    std::shared_ptr<Listeners> listeners_;
    mutable ObservationRegistrar registrar_;
};

// "id", "date", "client", "action" required; "failure" left out when absent.
template <>
struct JSONCoding<MCPActivityLog::Entry> : wire::StructureCoding<MCPActivityLog::Entry> {};

}  // namespace vyre
