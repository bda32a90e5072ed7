#include "VyreCoreKit/Sending/ReplaySend.hpp"

#include "ProxyEngine/Proxy/ClientPipeline.hpp"
#include "ProxyEngine/Proxy/ProxyRequestClient.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"
#include "ProxyEngine/Rules/RewriteEngine.hpp"
#include "VyreFoundation/Client/CoreClient.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre::ReplaySend {

namespace {

// The first of several main-thread results to arrive; later ones are
// dropped. Resumed with nothing when the time-out came first.
template <class Value>
class FirstResult {
public:
    using Continuation = Resumer<std::optional<Value>>;

    void store(Continuation continuation) { continuation_.emplace(std::move(continuation)); }
    void resume(std::optional<Value> value) {
        if (!continuation_) return;
        auto continuation = std::move(*continuation_);
        continuation_.reset();
        continuation.resume(std::move(value));
    }

private:
    std::optional<Continuation> continuation_;
};

using SendResult = std::optional<std::string>;

}  // namespace

Task<bool> run(ReplayRequest request, Sender sender, std::shared_ptr<SleepClock> clock) {
    auto box = std::make_shared<FirstResult<SendResult>>();
    auto begin = [box, request = std::move(request), sender = std::move(sender),
                  clock = std::move(clock)](FirstResult<SendResult>::Continuation continuation) mutable {
        box->store(std::move(continuation));
        const auto timeout = request.timeout;
        auto timeoutTask = spawnOnMain([box, clock, timeout]() -> Task<void> {
            try {
                co_await clock->sleep(clock->now() + std::chrono::duration_cast<SleepClock::Duration>(timeout));
            } catch (const std::system_error&) {
                // Cancelled because the send ended first: the box is empty by now.
            }
            box->resume(std::nullopt);
        });
        spawnOnMain([box, timeoutTask, sender = std::move(sender), request = std::move(request)]() mutable -> Task<void> {
            SendResult result;
            try {
                result = co_await sender(std::move(request));
            } catch (...) {
                // Senders answer with a text; one that throws still fails the send.
                result = catalogMessage(std::current_exception());
            }
            timeoutTask.cancel();
            box->resume(std::optional<SendResult>(std::move(result)));
        });
    };
    const std::optional<SendResult> outcome = co_await suspendUntilResumed<std::optional<SendResult>>(std::move(begin));
    if (!outcome) co_return false;
    if (*outcome) throw ControlFailure(std::string(failurePrefix) + **outcome);
    co_return true;
}

RepeatableRequest repeatableRequest(const ReplayRequest& request) {
    RepeatableRequest editable;
    editable.id = request.transactionID;
    editable.source = RepeatableRequest::Source::fresh();
    editable.name = request.method + " " + request.url.path();
    editable.method = request.method;
    editable.urlString = request.url.absoluteString();
    for (const auto& header : request.headers) editable.headers.push_back({header.name, header.value});
    if (request.body) editable.body = SharedBytes(*request.body);
    return editable;
}

Sender sender(CoreClient& client) {
    return [&client](ReplayRequest request) -> Task<std::optional<std::string>> {
        auto editable = repeatableRequest(request);
        auto failure = co_await client.sendRequest(std::move(editable), request.appliesRules, request.transactionID);
        co_return failure;
    };
}

std::string sentHost(const ReplayRequest& request, const RewriteEngine& engine) {
    std::string host(request.url.percentEncodedHost().value_or(""));
    if (!request.appliesRules) return host;
    // The request as the proxy's rule stage receives it: origin-form inside
    // the forced interception of an https send, absolute-form otherwise.
    ProxyRequestClient::PreparedRequest prepared;
    try {
        prepared = ProxyRequestClient::prepare(request.url, request.method, request.headers, request.body, true,
                                               request.transactionID, true);
    } catch (const std::exception&) {
        return host;  // the send itself refuses it
    }
    const auto target = prepared.isSecure ? ClientPipelineTarget::intercepted(prepared.serverName, prepared.port)
                                          : ClientPipelineTarget::plain(prepared.serverName, prepared.port);
    const auto rules =
        engine.matchingRules(PatternMatcher::matchTarget(target.targetHost, prepared.head.uri), prepared.head.method);
    std::vector<RewriteAction> actions;
    for (const auto& rule : rules) {
        for (const auto& action : rule.actions) {
            if (action.phase == RewritePhase::request) actions.push_back(action);
        }
    }
    if (actions.empty()) return host;
    std::optional<ByteBuffer> body;
    if (request.body && !request.body->empty()) body = ByteBuffer(*request.body);
    const auto rewritten =
        RewriteEngine::applyRequestActions(actions, {prepared.head, std::move(body)}, target.origin);
    const auto url = URL::parse(rewritten.head.uri);
    if (!url || !url->percentEncodedHost()) return host;  // still aimed at the connection's host
    return std::string(*url->percentEncodedHost());
}

}  // namespace vyre::ReplaySend
