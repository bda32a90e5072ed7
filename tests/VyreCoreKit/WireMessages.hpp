#pragma once

// Every request, reply and event case once, with realistic payloads, in
// declaration order, each in the envelope it travels in.

#include <string>
#include <vector>

#include "WireSamples.hpp"

namespace vyre::testing {

struct NamedEnvelope {
    std::string name;  // the case's JSON key, prefixed with its kind
    CoreEnvelope envelope;
};

inline std::vector<NamedEnvelope> allRequests() {
    using R = CoreRequest;
    const std::vector<CoreRequest> requests = {
        {R::Hello{13}},
        {R::StartProxy{sampleConfiguration()}},
        {R::StopProxy{}},
        {R::RefreshAdvertisedEndpoint{}},
        {R::SetInspectedHosts{{"api.example.com", "*.example.org"}}},
        {R::ClearTraffic{}},
        {R::SetCapturePaused{true}},
        {R::SetHighlightColor{HighlightColor::purple, kTransaction}},
        {R::DeleteTransactions{{kTransaction, kRule}}},
        {R::SetBreakpointsArmed{true}},
        {R::ResumeInterception{kInterception, sampleInterception()}},
        {R::ResumeInterceptionUnchanged{kInterception}},
        {R::DropInterception{kInterception}},
        {R::RulesChanged{kSpace}},
        {R::SubscribeMapLocalMatchCounts{}},
        {R::CurrentMapLocalMatchCounts{}},
        {R::ResetMapLocalMatchCounts{{kRule}}},
        {R::Bodies{kTransaction}},
        {R::SearchMatches{{TrafficSearchCondition{FilterProperty::body, FilterOperator::contains, "order/1"}}, {kTransaction}}},
        {R::CurrentBreakpointQueue{}},
        {R::SendRequest{sampleRepeatableRequest(), true, kTransaction}},
        {R::SubscribeTraffic{}},
        {R::SubscribeBreakpointQueue{}},
        {R::SubscribeProxyListener{}},
        {R::WatchProbe{CaptureProbeMatcher(kStart, url("http://example.com/vyre/verify/abc"),
                                           url("https://example.com/vyre/verify/abc"), true, "192.168.1.20")}},
        {R::SubscribeRecording{}},
        {R::Unsubscribe{22}},
        {R::CapturePage{CoreProtocol::firstCapturePageCursor}},
        {R::RecordingStateChanged{true}},
        {R::SubscribeMCPClients{}},
        {R::SubscribeMCPActivity{}},
        {R::ServeToolCalls{}},
        {R::ToolResult{3, CoreToolAnswer{{"Saved request “Create order”."}, false}}},
        {R::SyncAvailable{}},
        {R::SubscribeSync{}},
        {R::Sync{CoreSyncCommand{CoreSyncCommand::SetEnabled{true}}}},
        {R::SyncFollowed{true}},
        {R::SharingAvailable{}},
        {R::Sharing{CoreSharingCommand{CoreSharingCommand::AcceptShare{wireBytes("bplist00\x01metadata")}}}},
    };
    std::vector<NamedEnvelope> named;
    std::int64_t next = 1;
    for (const auto& request : requests)
        named.push_back({"request." + std::string(wire::caseName(request)), CoreEnvelope::makeRequest(next++, request)});
    return named;
}

inline std::vector<NamedEnvelope> allReplies() {
    using R = CoreReply;
    MapLocalEngine::MatchCounts counts{{kRule, MapLocalMatchCount{2, 5}}};
    const std::vector<CoreReply> replies = {
        {R::Done{}},
        {R::Hello{13}},
        {R::ProxyStarted{ProxyEndpoint{"192.168.1.20", 9090}, sampleListener()}},
        {R::Listener{sampleListener()}},
        {R::Failed{CoreFailure("Vyre couldn't start the proxy: port 9090 is in use.\n\nChoose another port.",
                               "vyre::ProxyStartError: address in use", false, true)}},
        {R::Bodies{sampleBodies()}},
        {R::SearchMatches{std::vector<TrafficSearchMatch>{
            {kTransaction, {TrafficSearchAnswer::met, TrafficSearchAnswer::unfinished}}}}},
        {R::BreakpointQueue{BreakpointQueueSnapshot{true, {sampleInterception()}}}},
        {R::MapLocalMatchCounts{counts}},
        {R::CapturePage{{sampleBodies()}, 42}},
        {R::SendResult{"Start Vyre’s proxy before sending requests."}},
        {R::Flag{true}},
        {R::SharingSpaceIDs{{kSpace}}},
        {R::SharingContext{CoreSharingContext{
            sampleSpaceRecord(),
            SpaceAccessProjection{false, true, true, false, true, true, true,
                                  SpaceAccessProjection::ParticipantPermission::readWrite, 3, true, true}}}},
        {R::Share{wireBytes("bplist00\x02share")}},
    };
    std::vector<NamedEnvelope> named;
    std::int64_t next = 1;
    for (const auto& reply : replies)
        named.push_back({"reply." + std::string(wire::caseName(reply)), CoreEnvelope::makeReply(next++, reply)});
    return named;
}

inline std::vector<NamedEnvelope> allEvents() {
    using E = CoreEvent;
    TrafficMirrorBatch batch{12, false, {sampleRow()}, {kRule}, false};
    SpacesSync sync;
    sync.accountStatus = SpacesSync::AccountStatus::failed("iCloud is restricted on this Mac.");
    sync.isConfigured = true;
    sync.isEnabled = true;
    sync.lastSyncActivityDate = Date{789012000.125};
    sync.accountChange = SpacesSync::AccountChange::switchedAccounts;
    sync.lastError = "Sign in to iCloud before sharing a Space.";
    const std::vector<CoreEvent> events = {
        {E::Traffic{batch}},
        {E::BreakpointQueue{BreakpointQueueSnapshot{true, {sampleInterception()}}}},
        {E::MapLocalMatchCounts{{{kRule, MapLocalMatchCount{1, 3}}}}},
        {E::ProxyListenerChanged{sampleListener()}},
        {E::Recording{
            RecordingEvent::webSocketMessage(sampleRow(), wireBytes("GET /socket"), sampleBodies().webSocketMessages[0], 4)}},
        {E::Probe{sampleRow()}},
        {E::ToolCall{CoreToolCall{1, "save_request",
                                  JSONObject{{"name", "Create order"}, {"url", "https://api.example.com/v1/orders"}},
                                  ClientIdentity{"claude-code", "2.1.0"}}}},
        {E::MCPClients{{ConnectedClient{kRule, ClientIdentity{"codex", "0.9"}, 4242, kStart, Date{789012400.0}}}}},
        {E::MCPActivity{{MCPActivityLog::Entry{kRule, kStart, "claude-code", "Start the proxy", std::nullopt},
                         MCPActivityLog::Entry{kSpace, kStart, "AI client", "Delete rule “Mock”", "No rule has that id."}}}},
        {E::Sync{sync}},
    };
    std::vector<NamedEnvelope> named;
    for (const auto& event : events) named.push_back({"event." + std::string(wire::caseName(event)), CoreEnvelope::makeEvent(7, event)});
    return named;
}

}  // namespace vyre::testing
