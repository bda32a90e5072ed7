#pragma once

// Hand-made snapshots and a scripted snapshot provider for the traffic tool
// tests.

#include <cctype>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre::testing {

inline UUID id(int n) {
    UUID::Bytes bytes{};
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}
inline std::string idText(int n) { return id(n).uuidString(); }
inline std::string lowercaseID(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

inline SharedBytes bytes(std::string text) { return SharedBytes(std::move(text)); }

// 2024-05-01T10:00:00Z plus `seconds`.
inline Date at(double seconds) { return Date::fromUnixTime(1714557600.0 + seconds); }

// A completed GET with a JSON answer; tests change what they need.
inline TransactionSnapshot exchange(int n, std::string url = "https://api.example.com/v1/items", int status = 200) {
    TransactionSnapshot t;
    t.id = id(n);
    t.sequenceNumber = n;
    t.startTime = at(n);
    t.method = "GET";
    t.url = *URL::parse(url);
    t.host = std::string(t.url->host().value_or(""));
    t.isHTTPS = url.starts_with("https");
    t.requestHeaders = HeaderPairs{{"Accept", "application/json"}};
    t.statusCode = status;
    t.statusMessage = "OK";
    t.responseHeaders = HeaderPairs{{"Content-Type", "application/json; charset=utf-8"}};
    t.responseBody = bytes(R"({"ok":true})");
    t.responseSize = 11;
    t.requestSentTime = at(n + 0.010);
    t.firstByteTime = at(n + 0.100);
    t.completionTime = at(n + 0.125);
    t.connectionState = ConnectionState::completed;
    t.clientAddress = "127.0.0.1";
    return t;
}

inline TrafficSnapshot snapshotOf(std::vector<TransactionSnapshot> transactions, bool redact = true) {
    TrafficSnapshot s;
    s.status.appVersion = "1.4.0";
    s.redaction.isEnabled = redact;
    s.transactions = std::move(transactions);
    return s;
}

inline JSONValue parsed(const std::string& text) { return JSONValue::parse(text); }

// A provider that serves the snapshots a test sets, with a version that the
// test bumps; counts how many snapshots were taken.
class ScriptedProvider final : public TrafficSnapshotProvider {
public:
    void set(TrafficSnapshot snapshot) {
        std::lock_guard lock(mutex_);
        current_ = std::move(snapshot);
        ++version_;
    }
    int snapshotsTaken() const {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    Task<TrafficSnapshot> snapshot() override {
        std::lock_guard lock(mutex_);
        ++taken_;
        co_return current_;
    }
    Task<std::int64_t> trafficVersion() override {
        std::lock_guard lock(mutex_);
        co_return version_;
    }

private:
    mutable std::mutex mutex_;
    TrafficSnapshot current_;
    std::int64_t version_ = 0;
    int taken_ = 0;
};

}  // namespace vyre::testing
