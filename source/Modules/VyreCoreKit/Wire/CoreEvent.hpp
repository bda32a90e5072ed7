#pragma once

// The 10 events the core pushes to an app that subscribed, in declaration
// order; each goes out in a "core.event" envelope under the id of the request
// that opened its subscription (serveToolCalls for toolCall). Every case
// holds one value under "_0".

#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "Clients/SyncClient/Sources/SyncClient.hpp"
#include "ProxyEngine/Rules/BreakpointInterception.hpp"
#include "ProxyEngine/Rules/MapLocalEngine.hpp"
#include "ProxyEngine/Traffic/RecordingFeed.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "VyreCoreKit/Host/MCPActivityLog.hpp"
#include "VyreCoreKit/Wire/CoreToolCall.hpp"
#include "Platform/JSON/FieldCoding.hpp"
#include "VyreFoundation/Client/ProxyListener.hpp"
#include "VyreMCPServer/Server/ConnectedClient.hpp"

namespace vyre {

struct CoreEvent {
    struct Traffic {
        TrafficMirrorBatch batch;
        static constexpr std::string_view name = "traffic";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Traffic::batch)}; }
    };
    struct BreakpointQueue {
        BreakpointQueueSnapshot snapshot;
        static constexpr std::string_view name = "breakpointQueue";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &BreakpointQueue::snapshot)}; }
    };
    struct MapLocalMatchCounts {
        MapLocalEngine::MatchCounts counts;  // [id, count, id, count, ...]
        static constexpr std::string_view name = "mapLocalMatchCounts";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &MapLocalMatchCounts::counts)}; }
    };
    struct ProxyListenerChanged {
        ProxyListener listener;
        static constexpr std::string_view name = "proxyListener";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &ProxyListenerChanged::listener)}; }
    };
    struct Recording {
        RecordingEvent event;
        static constexpr std::string_view name = "recording";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Recording::event)}; }
    };
    struct Probe {
        TrafficRow row;
        static constexpr std::string_view name = "probe";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Probe::row)}; }
    };
    struct ToolCall {
        CoreToolCall call;
        static constexpr std::string_view name = "toolCall";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &ToolCall::call)}; }
    };
    struct MCPClients {
        std::vector<ConnectedClient> clients;
        static constexpr std::string_view name = "mcpClients";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &MCPClients::clients)}; }
    };
    struct MCPActivity {
        std::vector<MCPActivityLog::Entry> entries;  // newest first
        static constexpr std::string_view name = "mcpActivity";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &MCPActivity::entries)}; }
    };
    struct Sync {
        SpacesSync state;
        static constexpr std::string_view name = "sync";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Sync::state)}; }
    };

    using Case = std::variant<Traffic, BreakpointQueue, MapLocalMatchCounts, ProxyListenerChanged, Recording, Probe, ToolCall,
                              MCPClients, MCPActivity, Sync>;

    Case value;
};

template <>
struct JSONCoding<CoreEvent> : wire::EnumerationCoding<CoreEvent> {};

}  // namespace vyre
