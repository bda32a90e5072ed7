#pragma once

// One send of an AI client's request, raced against the request's own
// time-out: whichever ends first answers, once. A send that outlasts its
// time-out is not stopped; it finishes (and is captured) in the background
// and its result is dropped. Main thread.
//
//     const bool completed = co_await ReplaySend::run(request, ReplaySend::sender(*coordinator));

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Async.hpp"
#include "VyreFoundation/Requests/RepeatableRequest.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyreMCPServer/Control/ReplayValues.hpp"

namespace vyre {

class CoreClient;
class RewriteEngine;

namespace ReplaySend {

inline constexpr std::string_view failurePrefix = "Vyre couldn't send the request: ";

// Nothing when the request was sent and its exchange finished, else the
// sentence to show.
using Sender = std::function<Task<std::optional<std::string>>(ReplayRequest)>;

// True when the exchange finished in time, false when the time-out came
// first (the time is slept on `clock`). A failure the sender reports in time
// is thrown as ControlFailure with `failurePrefix`; nothing else is thrown.
Task<bool> run(ReplayRequest request, Sender sender, std::shared_ptr<SleepClock> clock = SleepClock::continuous());

// Sends through `client` (which must outlive the sends) under the request's
// transaction id.
Sender sender(CoreClient& client);

// The editable request of a replay request: its id is the transaction id, a
// new request named by the method and the URL's path, with no captures.
RepeatableRequest repeatableRequest(const ReplayRequest& request);

// The host the proxy sends `request` to: the URL's, or, when the request
// applies rules, the one its request-phase rewrites of `engine` aim it at
// (what an approval must name). Main thread.
std::string sentHost(const ReplayRequest& request, const RewriteEngine& engine);

}  // namespace ReplaySend

}  // namespace vyre
