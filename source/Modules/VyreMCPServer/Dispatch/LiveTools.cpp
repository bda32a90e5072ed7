#include "VyreMCPServer/Dispatch/LiveTools.hpp"

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Proxy/InspectedHosts.hpp"
#include "VyreMCPServer/Control/ControlGate.hpp"

namespace vyre::LiveTools {

namespace {

constexpr std::string_view kStartNote =
    "Only the Vyre listener started; the Mac's system proxy is unchanged. Clients that already point at this endpoint "
    "(simulators, devices, curl -x, apps configured for it) are captured now. Ask the user to turn on the system proxy "
    "in Vyre for everything else.";
constexpr std::string_view kConnectionNote =
    "Applies to new connections. A connection the client already has open stays as it was.";
constexpr std::string_view kHostRequired =
    "`host` is required: a host name without scheme, port or path, like api.example.com, or *.example.com for a "
    "domain and all its subdomains.";

using Switch = Task<void> (VyreControlProvider::*)(bool, ToolClient);

// A tool that sets one switch of the core: the argument must be given
// (absent or null fails with the required text, another type with the
// reader's); the answer repeats the value under `answerKey`.
Task<JSONValue> setSwitch(const ToolArguments& arguments, std::string_view key, std::string_view answerKey,
                          const std::shared_ptr<VyreControlProvider>& control, Switch operation, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    if (!arguments.has(key)) throw ToolFailure("`" + std::string(key) + "` is required: true or false.");
    const bool value = arguments.boolean(key, false);
    co_await ControlGate::requireAllowed(port);
    co_await (port.*operation)(value, std::move(client));
    co_return JSONObject{{std::string(answerKey), value}};
}

}  // namespace

Task<JSONValue> setBreakpointsArmed(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control,
                                    ToolClient client) {
    co_return co_await setSwitch(arguments, "armed", "breakpoints_armed", control,
                                 &VyreControlProvider::setBreakpointsArmed, std::move(client));
}

Task<JSONValue> startProxy(std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    co_await ControlGate::requireAllowed(port);
    const ProxyStarted started = co_await port.startProxy(client);
    JSONObject answer{{"endpoint", started.endpoint}, {"note", kStartNote}, {"running", true}};
    if (started.takenPort) answer.set("port_note", takenPortNote(*started.takenPort, started.endpoint));
    co_return answer;
}

Task<JSONValue> stopProxy(std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    co_await ControlGate::requireAllowed(port);
    co_await port.stopProxy(client);
    co_return JSONObject{{"running", false}};
}

Task<JSONValue> setCapturePaused(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control,
                                 ToolClient client) {
    co_return co_await setSwitch(arguments, "paused", "capture_paused", control, &VyreControlProvider::setCapturePaused,
                                 std::move(client));
}

Task<JSONValue> inspectHost(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const auto given = arguments.string("host");
    const std::string host = given ? lowercased(trimWhitespace(*given)) : std::string();
    if (host.empty() || !InspectedHosts::isValidHost(host)) throw ToolFailure(std::string(kHostRequired));
    co_await ControlGate::requireAllowed(port);
    const auto hosts = co_await port.inspectHost(host, client);
    JSONArray listed;
    for (auto& entry : InspectedHosts::normalizedHosts(hosts)) listed.emplace_back(std::move(entry));
    co_return JSONObject{{"inspected_hosts", std::move(listed)}, {"note", kConnectionNote}};
}

}  // namespace vyre::LiveTools
