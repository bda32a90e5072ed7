#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Channels/Core/Future.hpp"
#include "ProxyEngine/Proxy/ClientProcessResolver.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

namespace vyre {

class Channel;
class HTTPHeaders;

// The body length a head announces (a Content-Length of digits only), to
// reserve room for its capture at once; absent when it announces none.
std::optional<std::size_t> announcedBodyLength(const HTTPHeaders& headers);

// A request still arriving that request capture records at its end: the
// store drops a response to a request it has not been given, so a response
// (or the proxy's own answer) that comes first has it recorded at once, with
// what it has so far.
class ArrivingRequest {
public:
    virtual void recordNow() = 0;

protected:
    ~ArrivingRequest() = default;
};

// The traffic store as the handlers of one client connection reach it (both
// legs, and the tunnel or interception that follows a CONNECT), with the
// application behind the connection, looked up once per connection off the
// event loop and filled into the requests it records. Confined to the
// connection's event loop.
class ConnectionCapture : public std::enable_shared_from_this<ConnectionCapture> {
public:
    // How long a connection waits for the lookup before it goes on without.
    static constexpr auto lookupWait = std::chrono::seconds(1);

    // `resolver` absent: no lookups (requests go without an application).
    ConnectionCapture(TrafficStore::Ingest ingest, std::shared_ptr<ClientProcessResolver> resolver,
                      std::shared_ptr<EventLoop> loop)
        : ingest_(std::move(ingest)), resolver_(std::move(resolver)), loop_(std::move(loop)) {}

    // Looks the application behind `channel` up unless it is known (or known
    // to be none); a lookup that was deferred is asked again. The future
    // completes when the answer is in, or after `lookupWait` (the answer then
    // still counts for later requests); at once when there is nothing to do.
    Future<void> resolveClientApp(const Channel& channel);
    const std::optional<TrafficClientApp>& clientApp() const { return *clientApp_; }

    // A request not sent by the system itself gets the connection's application.
    void recordRequest(CapturedRequest request) const;
    const TrafficStore::Ingest& ingest() const { return ingest_; }
    // The request `id` is arriving (one at a time), and has been recorded.
    void requestArriving(UUID id, std::weak_ptr<ArrivingRequest> request) { arriving_ = {id, std::move(request)}; }
    void requestRecorded(UUID id) {
        if (arriving_ && arriving_->id == id) arriving_.reset();
    }
    // The other ingest operations, for handlers that hold this capture.
    void recordResponse(UUID id, std::int64_t statusCode, std::string statusMessage,
                        Shared<std::optional<HeaderPairs>> headers, std::optional<SharedBytes> body,
                        std::optional<Date> firstByteTime, bool isComplete) {
        if (arriving_ && arriving_->id == id) recordArrivingRequest();
        ingest_.recordResponse(id, statusCode, std::move(statusMessage), std::move(headers), std::move(body),
                               firstByteTime, isComplete);
    }
    void markFailed(UUID id) const { ingest_.markFailed(id); }
    void addNotice(std::string text, UUID id) const { ingest_.addNotice(std::move(text), id); }
    void markWebSocket(UUID id) const { ingest_.markWebSocket(id); }
    void appendWebSocketMessage(WebSocketMessage message, UUID id) const {
        ingest_.appendWebSocketMessage(std::move(message), id);
    }

private:
    struct Arriving {
        UUID id;
        std::weak_ptr<ArrivingRequest> request;
    };

    void finishWaiting();
    void recordArrivingRequest();

    TrafficStore::Ingest ingest_;
    std::shared_ptr<ClientProcessResolver> resolver_;
    std::shared_ptr<EventLoop> loop_;
    Shared<std::optional<TrafficClientApp>> clientApp_;  // one value for all of the connection's requests
    bool resolved_ = false;
    bool looking_ = false;
    std::vector<Promise<void>> waiting_;
    ScheduledTask waitLimit_;
    std::optional<Arriving> arriving_;
};

}  // namespace vyre
