#pragma once

// Sending a request that uses request variables and carries capture rules:
// fill in the variables, send, and when the send succeeded read the response
// and evaluate the rules against it. Also the response the rules read, built
// from a captured transaction's bodies, and the wait for it. Functions of
// their arguments; the asynchronous ones run on the caller's executor.

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyreFoundation/Variables/RequestVariables.hpp"
#include "VyreFoundation/Variables/VariableCapture.hpp"

namespace vyre {

class CoreClient;

// Whether one capture rule found a value.
struct CaptureResult {
    std::string variable;  // trimmed
    bool found = false;
    friend bool operator==(const CaptureResult&, const CaptureResult&) = default;
};

// Keys "variable" and "found".
template <>
struct JSONCoding<CaptureResult> {
    static void write(JSONWriter& writer, const CaptureResult& result) {
        writer.beginObject().member("variable", result.variable).member("found", result.found).endObject();
    }
    static CaptureResult read(const JSONReader& reader) { return {reader.read<std::string>("variable"), reader.read<bool>("found")}; }
};

namespace VariableSend {

struct Outcome {
    std::optional<std::string> failure;  // the send's failure; the rest is then empty
    RequestVariableValues found;         // variable name to captured value
    std::vector<CaptureResult> results;  // one per valid rule, in rule order
    std::optional<std::string> storeFailure;  // filled in by whoever stores `found`
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The request with the variables filled in in; nothing on success, else the text to show.
using Send = std::function<Task<std::optional<std::string>>(RepeatableRequest)>;
// The response of the exchange just sent, once there is one.
using Response = std::function<Task<std::optional<CapturedResponse>>()>;
// The bodies of a captured transaction, when the core holds it.
using Bodies = std::function<Task<std::optional<TrafficBodies>>(UUID)>;

// Sends the filled-in request; reads the response only when the send
// succeeded and the request has valid capture rules.
Task<Outcome> send(RepeatableRequest request, RequestVariableValues variables, Send send, Response response);
// Every valid rule in order (invalid ones give no result); without a
// response every rule finds nothing. A later rule of the same variable
// replaces an earlier one's value.
Outcome evaluate(const std::vector<VariableCapture>& captures, const std::optional<CapturedResponse>& response);
// The response as the rules read it: after response rules, with its content
// codings undone; nothing while the exchange has neither completed nor failed.
std::optional<CapturedResponse> capturedResponse(const TrafficBodies& bodies);
// Asks for the bodies at once and then every 50 ms on the clock until a
// response is there or `timeout` has passed; nothing then, or when the
// waiting task is cancelled.
Task<std::optional<CapturedResponse>> capturedResponse(UUID transactionID, Bodies bodies, SleepClock::Duration timeout,
                                                       std::shared_ptr<SleepClock> clock = SleepClock::continuous());
// The same, asking the client for the bodies (main thread); the client must
// outlive the wait.
Task<std::optional<CapturedResponse>> capturedResponse(UUID transactionID, CoreClient& client, SleepClock::Duration timeout,
                                                       std::shared_ptr<SleepClock> clock = SleepClock::continuous());

}  // namespace VariableSend

}  // namespace vyre
