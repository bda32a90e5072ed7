#pragma once

// The 39 requests the app sends the core on its connection, in declaration
// order. Each is answered by one CoreReply under its envelope's id, except
// toolResult, which is never answered; a subscribing request's id is the id
// of its events until it is unsubscribed or the connection ends.
//
//     CoreRequest request{CoreRequest::SetCapturePaused{true}};
//     if (auto* paused = std::get_if<CoreRequest::SetCapturePaused>(&request.value)) ...
//     wire::caseName(request)                  // "setCapturePaused"
//
// JSON: {"<case>":{...}}, unlabelled values under "_0" and "_1".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Filter/TrafficSearch.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Rules/BreakpointInterception.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"
#include "VyreCoreKit/Wire/CoreSyncAndSharing.hpp"
#include "VyreCoreKit/Wire/CoreToolCall.hpp"
#include "Platform/JSON/FieldCoding.hpp"
#include "VyreFoundation/Capture/CaptureProbeMatcher.hpp"
#include "VyreFoundation/Requests/RepeatableRequest.hpp"

namespace vyre {

struct CoreRequest {
    // The app's revision; answered hello with the core's, whatever it names.
    struct Hello {
        std::int64_t revision = 0;
        static constexpr std::string_view name = "hello";
        static constexpr auto fields() { return std::tuple{wire::field("revision", &Hello::revision)}; }
    };
    // Makes the configuration the proxy's and starts it: proxyStarted or failed.
    struct StartProxy {
        ProxyConfiguration configuration;  // "_0"
        static constexpr std::string_view name = "startProxy";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &StartProxy::configuration)}; }
    };
    VYRE_WIRE_EMPTY_CASE(StopProxy, "stopProxy");                                   // listener or failed
    VYRE_WIRE_EMPTY_CASE(RefreshAdvertisedEndpoint, "refreshAdvertisedEndpoint");  // listener
    struct SetInspectedHosts {
        std::vector<std::string> hosts;  // "_0"
        static constexpr std::string_view name = "setInspectedHosts";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SetInspectedHosts::hosts)}; }
    };
    VYRE_WIRE_EMPTY_CASE(ClearTraffic, "clearTraffic");
    struct SetCapturePaused {
        bool paused = false;  // "_0"
        static constexpr std::string_view name = "setCapturePaused";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SetCapturePaused::paused)}; }
    };
    // An absent colour, or the one the transaction has, clears it.
    struct SetHighlightColor {
        std::optional<HighlightColor> color;  // "_0"
        UUID transaction;
        static constexpr std::string_view name = "setHighlightColor";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &SetHighlightColor::color),
                              wire::field("transaction", &SetHighlightColor::transaction)};
        }
    };
    struct DeleteTransactions {
        std::vector<UUID> ids;  // "_0"
        static constexpr std::string_view name = "deleteTransactions";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &DeleteTransactions::ids)}; }
    };
    struct SetBreakpointsArmed {
        bool armed = false;  // "_0"
        static constexpr std::string_view name = "setBreakpointsArmed";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SetBreakpointsArmed::armed)}; }
    };
    struct ResumeInterception {
        UUID interception;               // "_0"
        BreakpointInterception edited;  // "with"
        static constexpr std::string_view name = "resumeInterception";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &ResumeInterception::interception),
                              wire::field("with", &ResumeInterception::edited)};
        }
    };
    struct ResumeInterceptionUnchanged {
        UUID interception;  // "_0"
        static constexpr std::string_view name = "resumeInterceptionUnchanged";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &ResumeInterceptionUnchanged::interception)}; }
    };
    struct DropInterception {
        UUID interception;  // "_0"
        static constexpr std::string_view name = "dropInterception";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &DropInterception::interception)}; }
    };
    // The app changed that Space's rules: it becomes the active Space.
    struct RulesChanged {
        UUID space;
        static constexpr std::string_view name = "rulesChanged";
        static constexpr auto fields() { return std::tuple{wire::field("space", &RulesChanged::space)}; }
    };
    VYRE_WIRE_EMPTY_CASE(SubscribeMapLocalMatchCounts, "subscribeMapLocalMatchCounts");
    VYRE_WIRE_EMPTY_CASE(CurrentMapLocalMatchCounts, "currentMapLocalMatchCounts");
    struct ResetMapLocalMatchCounts {
        std::vector<UUID> rules;  // "_0"
        static constexpr std::string_view name = "resetMapLocalMatchCounts";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &ResetMapLocalMatchCounts::rules)}; }
    };
    struct Bodies {
        UUID transaction;
        static constexpr std::string_view name = "bodies";
        static constexpr auto fields() { return std::tuple{wire::field("transaction", &Bodies::transaction)}; }
    };
    struct SearchMatches {
        std::vector<TrafficSearchCondition> conditions;  // "_0"
        std::vector<UUID> ids;
        static constexpr std::string_view name = "searchMatches";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &SearchMatches::conditions), wire::field("ids", &SearchMatches::ids)};
        }
    };
    VYRE_WIRE_EMPTY_CASE(CurrentBreakpointQueue, "currentBreakpointQueue");
    // Sends through the core's own proxy; its capture takes transactionID.
    struct SendRequest {
        RepeatableRequest request;  // "_0"
        bool appliesRules = false;
        UUID transactionID;
        static constexpr std::string_view name = "sendRequest";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &SendRequest::request), wire::field("appliesRules", &SendRequest::appliesRules),
                              wire::field("transactionID", &SendRequest::transactionID)};
        }
    };
    VYRE_WIRE_EMPTY_CASE(SubscribeTraffic, "subscribeTraffic");
    VYRE_WIRE_EMPTY_CASE(SubscribeBreakpointQueue, "subscribeBreakpointQueue");
    VYRE_WIRE_EMPTY_CASE(SubscribeProxyListener, "subscribeProxyListener");
    struct WatchProbe {
        CaptureProbeMatcher matcher;  // "_0"
        static constexpr std::string_view name = "watchProbe";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &WatchProbe::matcher)}; }
    };
    VYRE_WIRE_EMPTY_CASE(SubscribeRecording, "subscribeRecording");
    // Ends the subscription opened by the request with this id.
    struct Unsubscribe {
        std::int64_t subscription = 0;  // "_0"
        static constexpr std::string_view name = "unsubscribe";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Unsubscribe::subscription)}; }
    };
    // The page after this sequence number (CoreProtocol::firstCapturePageCursor first).
    struct CapturePage {
        std::int64_t after = 0;
        static constexpr std::string_view name = "capturePage";
        static constexpr auto fields() { return std::tuple{wire::field("after", &CapturePage::after)}; }
    };
    struct RecordingStateChanged {
        bool isRecording = false;  // "_0"
        static constexpr std::string_view name = "recordingStateChanged";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &RecordingStateChanged::isRecording)}; }
    };
    VYRE_WIRE_EMPTY_CASE(SubscribeMCPClients, "subscribeMCPClients");
    VYRE_WIRE_EMPTY_CASE(SubscribeMCPActivity, "subscribeMCPActivity");
    VYRE_WIRE_EMPTY_CASE(ServeToolCalls, "serveToolCalls");
    // The answer to tool call number `call`; never answered itself.
    struct ToolResult {
        std::int64_t call = 0;
        CoreToolAnswer answer;  // "_1"
        static constexpr std::string_view name = "toolResult";
        static constexpr auto fields() {
            return std::tuple{wire::field("call", &ToolResult::call), wire::field("_1", &ToolResult::answer)};
        }
    };
    VYRE_WIRE_EMPTY_CASE(SyncAvailable, "syncAvailable");
    VYRE_WIRE_EMPTY_CASE(SubscribeSync, "subscribeSync");
    struct Sync {
        CoreSyncCommand command;  // "_0"
        static constexpr std::string_view name = "sync";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Sync::command)}; }
    };
    struct SyncFollowed {
        bool follows = false;  // "_0"
        static constexpr std::string_view name = "syncFollowed";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SyncFollowed::follows)}; }
    };
    VYRE_WIRE_EMPTY_CASE(SharingAvailable, "sharingAvailable");
    struct Sharing {
        CoreSharingCommand command;  // "_0"
        static constexpr std::string_view name = "sharing";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Sharing::command)}; }
    };

    using Case = std::variant<Hello, StartProxy, StopProxy, RefreshAdvertisedEndpoint, SetInspectedHosts, ClearTraffic,
                              SetCapturePaused, SetHighlightColor, DeleteTransactions, SetBreakpointsArmed,
                              ResumeInterception, ResumeInterceptionUnchanged, DropInterception, RulesChanged,
                              SubscribeMapLocalMatchCounts, CurrentMapLocalMatchCounts, ResetMapLocalMatchCounts, Bodies,
                              SearchMatches, CurrentBreakpointQueue, SendRequest, SubscribeTraffic, SubscribeBreakpointQueue,
                              SubscribeProxyListener, WatchProbe, SubscribeRecording, Unsubscribe, CapturePage,
                              RecordingStateChanged, SubscribeMCPClients, SubscribeMCPActivity, ServeToolCalls, ToolResult,
                              SyncAvailable, SubscribeSync, Sync, SyncFollowed, SharingAvailable, Sharing>;

    Case value;
};

template <>
struct JSONCoding<CoreRequest> : wire::EnumerationCoding<CoreRequest> {};

}  // namespace vyre
