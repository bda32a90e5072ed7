#pragma once

// Builders for captured transactions and a driver for the main executor,
// shared by the traffic and filter tests.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

namespace vyre::testing {

inline MainExecutor& mainExecutor() {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    return main;
}

// Runs every job the store's ingest handed to the main thread.
inline void drainMain() { mainExecutor().drain(); }

inline UUID id(int n) {
    UUID::Bytes bytes{};
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

inline SharedBytes bytes(std::string text) { return SharedBytes(std::move(text)); }

// A request as a detector sees it: the fields a test needs, the rest typical.
struct RequestSpec {
    UUID id = UUID::random();
    double start = 1000;  // seconds since 2001
    std::string method = "GET";
    std::string url = "https://api.example.com/users";
    std::optional<std::string> host{};  // the URL's host by default
    HeaderPairs headers{};
    std::optional<SharedBytes> body{};
    std::optional<std::string> clientAddress = std::string("127.0.0.1");
    std::optional<TrafficClientApp> clientApp{};
    bool isSentByVyre = false;
    std::int64_t sequenceNumber = 1;
};

inline std::shared_ptr<HttpTransaction> makeTransaction(const RequestSpec& spec) {
    auto url = URL::parse(spec.url);
    std::string host = spec.host ? *spec.host : std::string(url->host().value_or(""));
    auto t = std::make_shared<HttpTransaction>(spec.id, spec.sequenceNumber, Date{spec.start}, spec.method, *url, host,
                                               spec.headers, spec.body, 0, url->scheme() == "https",
                                               ConnectionState::requestSent, spec.clientAddress, spec.clientApp);
    t->setIsSentByVyre(spec.isSentByVyre);
    return t;
}

// Hands a request to the store's ingest the way a capture handler does.
inline void capture(TrafficStore& store, const UUID& id, const std::string& url, std::string method = "GET",
                    HeaderPairs headers = {}, std::optional<SharedBytes> body = std::nullopt, bool isSentByVyre = false,
                    std::optional<std::string> clientAddress = std::string("127.0.0.1")) {
    auto parsed = *URL::parse(url);
    std::string host(parsed.host().value_or(""));
    const bool https = parsed.scheme() == "https";
    store.recordRequest(CapturedRequest{.id = id,
                                        .method = std::move(method),
                                        .url = std::move(parsed),
                                        .host = std::move(host),
                                        .headers = std::move(headers),
                                        .body = std::move(body),
                                        .isHTTPS = https,
                                        .startTime = Date::now(),
                                        .clientAddress = std::move(clientAddress),
                                        .isSentByVyre = isSentByVyre});
}

inline void respond(TrafficStore& store, const UUID& id, std::int64_t status = 200, HeaderPairs headers = {},
                    std::optional<SharedBytes> body = std::nullopt, bool complete = true) {
    store.recordResponse(id, status, "OK", std::move(headers), std::move(body), Date::now(), complete);
}

}  // namespace vyre::testing

namespace vyre::testing {

// Records every call the store makes on its recording observer.
struct RecordingLog final : TrafficRecordingObserver {
    struct Call {
        std::string name;
        UUID id;
        std::int64_t sortOrder = -1;
        std::vector<UUID> updated{};
    };
    std::vector<Call> calls;

    void didCaptureRequest(TrafficStore&, const HttpTransaction& t) override { calls.push_back({"request", t.id()}); }
    void didCaptureResponse(TrafficStore&, const HttpTransaction& t) override { calls.push_back({"response", t.id()}); }
    void didRecordFailure(TrafficStore&, const HttpTransaction& t) override { calls.push_back({"failure", t.id()}); }
    void didUpgradeToWebSocket(TrafficStore&, const HttpTransaction& t) override { calls.push_back({"upgrade", t.id()}); }
    void didAppendWebSocketMessage(TrafficStore&, const WebSocketMessage&, std::int64_t sortOrder, const HttpTransaction& t) override {
        calls.push_back({"message", t.id(), sortOrder});
    }
    void didApplyRule(TrafficStore&, const AppliedRule&, const UUID& id) override { calls.push_back({"rule", id}); }
    void didModifyResponse(TrafficStore&, const HttpTransaction& t) override { calls.push_back({"modified", t.id()}); }
    void didUpdateTransactions(TrafficStore&, const std::vector<const HttpTransaction*>& ts) override {
        Call call{"updated", UUID()};
        for (const auto* t : ts) call.updated.push_back(t->id());
        calls.push_back(std::move(call));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& call : calls) result.push_back(call.name);
        return result;
    }
};

// A probe watcher that claims the requests whose URL contains a marker.
struct ProbeWatcherFake final : TrafficVerificationObserver {
    std::string marker = "probe";
    std::atomic<int> asked{0};
    std::vector<UUID> updates;
    bool acceptsVerificationRequest(const TrafficVerificationRequest& request) override {
        ++asked;
        return request.url.absoluteString().find(marker) != std::string::npos;
    }
    bool isVerificationTransaction(TrafficStore&, const HttpTransaction& t) override {
        return t.url().absoluteString().find(marker) != std::string::npos;
    }
    void didUpdateVerificationTransaction(TrafficStore&, const HttpTransaction& t) override { updates.push_back(t.id()); }
};

}  // namespace vyre::testing
