#pragma once

// A stand-in proxy server whose start and stop a test holds, fails or lets
// through, and helpers that drive coordinator tasks and streams from the
// test's thread, which serves the main executor.

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <system_error>

#include "Platform/Foundation/Async.hpp"
#include "TrafficTestSupport.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"

namespace vyre::testing {

class FakeProxyServer final : public ProxyServerControlling {
public:
    struct Script {
        bool holdsStart = false;            // start waits for releaseStart()
        std::optional<std::string> startError;
        std::optional<std::string> stopError;
        bool reportsEndpoint = true;
        std::string boundHost = "127.0.0.1";
        std::int64_t port = 9090;
    };

    FakeProxyServer(Script script, ProxyConfiguration configuration)
        : script(std::move(script)), configuration(std::move(configuration)) {}

    std::optional<ProxyEndpoint> boundEndpoint() const override {
        if (!started || !script.reportsEndpoint) return std::nullopt;
        return ProxyEndpoint{script.boundHost, script.port};
    }
    std::shared_ptr<const CertificateAuthority> certificateAuthority() const override { return nullptr; }
    Task<void> start() override {
        ++startCalls;
        if (script.holdsStart) {
            auto self = this;
            auto hold = [self](Resumer<void> resumer) { self->held.emplace(std::move(resumer)); };
            co_await suspendUntilResumed<void>(std::move(hold));
        }
        if (script.startError) throw std::runtime_error(*script.startError);
        started = true;
    }
    Task<void> stop() override {
        ++stopCalls;
        if (script.stopError) throw std::runtime_error(*script.stopError);
        started = false;
        co_return;
    }
    void setInspectedHosts(const std::vector<std::string>& hosts) override { inspectedHosts = hosts; }

    void releaseStart() {
        if (held) std::exchange(held, std::nullopt)->resume();
    }

    Script script;
    ProxyConfiguration configuration;
    std::optional<Resumer<void>> held;
    bool started = false;
    int startCalls = 0;
    int stopCalls = 0;
    std::optional<std::vector<std::string>> inspectedHosts;
};

// Makes fake servers by a script a test may change between starts, and keeps them.
struct FakeServerFactory {
    std::shared_ptr<FakeProxyServer::Script> script = std::make_shared<FakeProxyServer::Script>();
    std::shared_ptr<std::vector<std::shared_ptr<FakeProxyServer>>> made =
        std::make_shared<std::vector<std::shared_ptr<FakeProxyServer>>>();

    ProxyCoordinator::ProxyServerFactory factory() const {
        return [script = script, made = made](const ProxyConfiguration& configuration, const ProxyCoordinator::ServerParts&) {
            auto server = std::make_shared<FakeProxyServer>(*script, configuration);
            made->push_back(server);
            return std::shared_ptr<ProxyServerControlling>(server);
        };
    }
};

inline ProxyConfiguration loopbackConfiguration(std::int64_t port = 9090) {
    auto configuration = ProxyConfiguration::coreDefault();
    configuration.port = port;
    configuration.bindAddress = "127.0.0.1";
    return configuration;
}

// A task started on the main executor whose outcome the test reads later.
template <class T>
struct Pending {
    struct State {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    bool done() const { return state->done; }
    // Serves the main executor until the task ended; its value or error.
    T get() {
        EXPECT_TRUE(mainExecutor().runUntil([&] { return state->done; }, std::chrono::seconds(30)));
        if (state->error) std::rethrow_exception(state->error);
        return *state->value;
    }
};

template <class F>
auto startOnMain(F function) {
    using Result = typename decltype(function())::value_type;
    using Value = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    Pending<Value> pending;
    spawnOnMain([state = pending.state, function = std::move(function)]() mutable -> Task<void> {
        try {
            if constexpr (std::is_void_v<Result>) {
                co_await function();
                state->value.emplace(true);
            } else {
                state->value.emplace(co_await function());
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    });
    return pending;
}

// Runs a task to its end; its value, or its error thrown.
template <class F>
auto await(F function) {
    return startOnMain(std::move(function)).get();
}

inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& system) {
        return system.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Closes a test's database and removes its files.
inline void closeAndRemove(std::shared_ptr<DatabasePool>& database) {
    if (!database) return;
    const auto path = database->path();
    database.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
}

// The next element of a stream, serving the main executor meanwhile;
// nothing when the stream ended (or nothing came in time).
template <class T>
std::optional<T> nextOf(AsyncStream<T>& stream) {
    if (auto ready = stream.tryNext()) return ready;
    bool done = false;
    std::optional<T> element;
    spawnOnMain([&]() -> Task<void> {
        element = co_await stream.next();
        done = true;
    });
    EXPECT_TRUE(mainExecutor().runUntil([&] { return done; }, std::chrono::seconds(30)));
    return element;
}

// What is buffered once every ready main-thread job has run.
template <class T>
std::optional<T> bufferedOf(AsyncStream<T>& stream) {
    mainExecutor().drain();
    return stream.tryNext();
}

}  // namespace vyre::testing
