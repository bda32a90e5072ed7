#pragma once

// A proxy server with its traffic store on the test's main thread, local
// origins (plain and TLS) that answer as EchoResponder does, and the helpers
// the loopback tests share.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Channels/ChannelTestSupport.hpp"
#include "Platform/Channels/HTTPTestServer.hpp"
#include "Platform/Channels/TestCertificates.hpp"
#include "Platform/Foundation/Async.hpp"
#include "ProxyEngine/Proxy/ProxyServer.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"
#include "Certificates/CertificateTestSupport.hpp"
#include "TrafficTestSupport.hpp"

namespace vyre::testing {

// The data folder of a test: the certificate authority is made there and
// nowhere else.
using TemporaryDataFolder = support::TemporaryDataHome;

// Runs a coroutine on the main executor to its end; its error is thrown.
inline void runOnMain(std::function<Task<void>()> body, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    bool done = false;
    std::exception_ptr error;
    spawnOnMain([&]() -> Task<void> {
        try {
            co_await body();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    if (!mainExecutor().runUntil([&] { return done; }, timeout)) throw std::runtime_error("timed out on the main executor");
    if (error) std::rethrow_exception(error);
}

// An origin on its own loops: plain HTTP, or TLS for "localhost" and 127.0.0.1.
class Origin {
public:
    explicit Origin(std::shared_ptr<TLSContext> tls = nullptr) {
        ServerBootstrap bootstrap(*group_);
        bootstrap.childChannelInitializer([tls, stats = stats, connections = connections](const ChannelPtr& channel) {
            connections->update([&] { ++connections->count; });
            if (tls) channel->pipeline().addHandlerSync(std::make_shared<TLSServerHandler>(tls));
            addHTTPServerHandlers(channel, stats);
        });
        server_ = waitFor(bootstrap.bind("127.0.0.1", 0));
    }
    ~Origin() {
        server_->close();
        group_->syncShutdownGracefully();
    }
    int port() const { return server_->localAddress()->port(); }

    struct Connections : Signal {
        int count = 0;
    };
    std::shared_ptr<EchoResponder::Stats> stats = std::make_shared<EchoResponder::Stats>();
    std::shared_ptr<Connections> connections = std::make_shared<Connections>();

private:
    std::shared_ptr<EventLoopGroup> group_ = EventLoopGroup::make(2);
    ChannelPtr server_;
};

// A port nothing listens on (bound, then released).
inline int unusedPort() {
    auto group = EventLoopGroup::make(1);
    auto listener = waitFor(ServerBootstrap(*group).bind("127.0.0.1", 0));
    const int port = listener->localAddress()->port();
    listener->close();
    group->syncShutdownGracefully();
    return port;
}

// The proxy on 127.0.0.1, its store on the main thread.
class ProxyFixture : public ::testing::Test {
protected:
    TemporaryDataFolder dataFolder;
    TrafficStore store;
    std::unique_ptr<ProxyServer> server;

    void startProxy(ProxyConfiguration configuration) {
        mainExecutor();
        server = std::make_unique<ProxyServer>(std::move(configuration), store.ingest());
        runOnMain([this]() -> Task<void> { co_await server->start(); });
    }
    void startProxy(std::vector<std::string> inspectedHosts = {"127.0.0.1", "localhost"}) {
        auto configuration = ProxyConfiguration::coreDefault();
        configuration.port = 0;
        configuration.bindAddress = "127.0.0.1";
        configuration.inspectedHosts = std::move(inspectedHosts);
        startProxy(std::move(configuration));
    }
    void TearDown() override {
        if (server) {
            runOnMain([this]() -> Task<void> { co_await server->stop(); });
            server.reset();
        }
        drainMain();
    }

    int proxyPort() const { return int(server->boundEndpoint()->port); }
    std::string proxyOption() const { return " -x 127.0.0.1:" + std::to_string(proxyPort()) + " "; }

    // Runs the main executor until the store holds `count` transactions that
    // are done (completed or failed), or time runs out.
    std::vector<TransactionPtr> settled(std::size_t count) {
        auto finished = [this] {
            std::size_t done = 0;
            for (const auto& t : store.transactions()) {
                const auto state = t->connectionState();
                done += state == ConnectionState::completed || state == ConnectionState::failed;
            }
            return done;
        };
        mainExecutor().runUntil([&] { return finished() >= count; }, std::chrono::seconds(30));
        return store.transactions();
    }
};

inline std::string curl(const std::string& arguments) {
    return "curl -sS --max-time 60 " + arguments;
}

}  // namespace vyre::testing
