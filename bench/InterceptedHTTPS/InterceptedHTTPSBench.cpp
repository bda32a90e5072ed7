// The load of the interception benchmark (its origin is nginx over TLS).
//
//   intercepted-https-bench load HOST:PORT --ca FILE [--proxy HOST:PORT] [--connections N]
//                                [--seconds S] [--new-connections] [--resume]
//     GET requests to https://HOST:PORT/small from N connections at once (32),
//     each sent when the answer to the one before has ended, for S seconds (10)
//     after a one-second warm-up; prints the answers per second and the
//     answers of the whole run, warm-up included (for CPU per answer). Through a
//     proxy each connection opens a CONNECT tunnel first. --new-connections
//     sends one request per connection (every request pays a handshake);
//     --resume offers the TLS session of an earlier connection. The server's
//     chain must verify against the roots in FILE (PEM) alone, and its
//     certificate must name HOST: a run against the origin trusts the
//     origin's CA, a run through an intercepting proxy the proxy's root, so a
//     tunnel cannot pass for an interception nor the reverse. A connection
//     that fails counts as a failure and is reported.

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Channels/Channels.hpp"

using namespace vyre;

namespace {

// --- load ---------------------------------------------------------------------

struct LoadSettings {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::pair<std::string, std::uint16_t>> proxy;
    std::string trustedRoots;  // PEM
    int connections = 32;
    int seconds = 10;
    bool newConnections = false;
    bool resume = false;
};

struct LoadState {
    LoadSettings settings;
    std::shared_ptr<TLSContext> tls;
    std::shared_ptr<EventLoopGroup> group;
    std::atomic<bool> counting{false};
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> answers{0};
    std::atomic<std::uint64_t> allAnswers{0};  // the warm-up's too
    std::atomic<std::uint64_t> failures{0};
    std::atomic<bool> errorReported{false};
};

void openConnection(const std::shared_ptr<LoadState>& state, EventLoop& loop);

// Sends GET /small and the next one after each answer's end; with new
// connections, closes after the first and opens the next connection.
class Requester final : public ChannelInboundHandler {
public:
    explicit Requester(std::shared_ptr<LoadState> state) : state_(std::move(state)) {}

    void start(ChannelHandlerContext& context) {
        HTTPRequestHead head{HTTPVersion::http1_1(), "GET", "/small", {{"Host", state_->settings.host}}};
        if (state_->settings.newConnections) head.headers.add("Connection", "close");
        context.write(HTTPClientRequestPart(std::move(head)));
        context.writeAndFlush(HTTPClientRequestPart(HTTPEnd{}));
    }
    void handlerAdded(ChannelHandlerContext& context) override {
        if (context.channel().isActive()) start(context);
    }
    void channelActive(ChannelHandlerContext& context) override {
        start(context);
        context.fireChannelActive();
    }
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        auto part = data.take<HTTPClientResponsePart>();
        if (!part.isEnd()) return;
        answered_ = true;
        ++state_->allAnswers;
        if (state_->counting) ++state_->answers;
        if (state_->stopping) {
            context.close();
        } else if (state_->settings.newConnections) {
            context.close();
        } else {
            start(context);
        }
    }
    void channelInactive(ChannelHandlerContext& context) override {
        if (!answered_ && state_->counting) ++state_->failures;
        if (!state_->stopping && (state_->settings.newConnections || !answered_)) openConnection(state_, context.eventLoop());
        context.fireChannelInactive();
    }
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override {
        if (!state_->errorReported.exchange(true)) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::cerr << "first connection error: " << e.what() << "\n";
            } catch (...) {
                std::cerr << "first connection error: unknown\n";
            }
        }
        context.close();
    }

private:
    std::shared_ptr<LoadState> state_;
    bool answered_ = false;
};

void addTLSAndHTTP(const std::shared_ptr<LoadState>& state, ChannelPipeline& pipeline) {
    auto tls = std::make_shared<TLSClientHandler>(state->tls, state->settings.host);
    if (state->settings.resume) tls->resumeSessionsUnder(state->settings.host + ":" + std::to_string(state->settings.port));
    pipeline.addHandlersSync({tls, std::make_shared<HTTPRequestEncoder>(), std::make_shared<HTTPResponseDecoder>(),
                              std::make_shared<Requester>(state)});
}

// Opens the tunnel, then puts TLS and HTTP in its place.
class TunnelOpener final : public ChannelInboundHandler {
public:
    explicit TunnelOpener(std::shared_ptr<LoadState> state) : state_(std::move(state)) {}
    void channelActive(ChannelHandlerContext& context) override {
        const auto authority = state_->settings.host + ":" + std::to_string(state_->settings.port);
        context.writeAndFlush(ByteBuffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        context.fireChannelActive();
    }
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        answer_ += data.take<ByteBuffer>().toString();
        if (answer_.find("\r\n\r\n") == std::string::npos) return;
        if (!answer_.starts_with("HTTP/1.1 200")) {
            context.close();
            return;
        }
        auto& pipeline = context.pipeline();
        auto state = state_;
        pipeline.removeHandler(context.shared_from_this()).whenSuccess([state, channel = context.channelPtr()] {
            addTLSAndHTTP(state, channel->pipeline());
        });
    }
    void channelInactive(ChannelHandlerContext& context) override {
        if (!state_->stopping) {
            if (state_->counting) ++state_->failures;
            openConnection(state_, context.eventLoop());
        }
        context.fireChannelInactive();
    }

private:
    std::shared_ptr<LoadState> state_;
    std::string answer_;
};

void openConnection(const std::shared_ptr<LoadState>& state, EventLoop& loop) {
    ClientBootstrap bootstrap(loop);
    const auto& settings = state->settings;
    bootstrap.channelInitializer([state](const ChannelPtr& channel) {
        if (state->settings.proxy) {
            channel->pipeline().addHandlerSync(std::make_shared<TunnelOpener>(state));
        } else {
            addTLSAndHTTP(state, channel->pipeline());
        }
    });
    const auto& [host, port] = settings.proxy ? *settings.proxy : std::pair(settings.host, settings.port);
    bootstrap.connect(host, port).whenFailure([state, &loop](std::exception_ptr) {
        if (state->counting) ++state->failures;
        if (!state->stopping) openConnection(state, loop);
    });
}

std::optional<std::pair<std::string, std::uint16_t>> hostAndPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned port = 0;
    const auto digits = text.substr(colon + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc() || port > 65535) {
        return std::nullopt;
    }
    return std::pair(std::string(text.substr(0, colon)), std::uint16_t(port));
}

int runLoad(int argc, char** argv) {
    LoadSettings settings;
    const auto target = hostAndPort(argv[2]);
    if (!target) return 2;
    std::tie(settings.host, settings.port) = *target;
    for (int i = 3; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--proxy" && i + 1 < argc) {
            settings.proxy = hostAndPort(argv[++i]);
        } else if (option == "--connections" && i + 1 < argc) {
            settings.connections = std::stoi(argv[++i]);
        } else if (option == "--seconds" && i + 1 < argc) {
            settings.seconds = std::stoi(argv[++i]);
        } else if (option == "--new-connections") {
            settings.newConnections = true;
        } else if (option == "--resume") {
            settings.resume = true;
        } else if (option == "--ca" && i + 1 < argc) {
            std::ifstream file(argv[++i]);
            std::stringstream text;
            text << file.rdbuf();
            settings.trustedRoots = text.str();
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    auto state = std::make_shared<LoadState>();
    state->settings = settings;
    if (settings.trustedRoots.empty()) {
        std::cerr << "--ca names no PEM certificates\n";
        return 2;
    }
    auto configuration = TLSConfiguration::clientDefault();
    configuration.certificateVerification = CertificateVerification::fullVerification;
    configuration.trustSystemRoots = false;
    configuration.additionalTrustRoots = TLSCertificate::allFromPEM(settings.trustedRoots);
    configuration.cachesClientSessions = settings.resume;
    state->tls = TLSContext::makeClient(configuration);
    state->group = EventLoopGroup::make(4);
    for (int i = 0; i < settings.connections; ++i) openConnection(state, state->group->next());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state->counting = true;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(settings.seconds));
    const std::uint64_t answers = state->answers;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state->stopping = true;
    state->counting = false;
    std::cout << std::uint64_t(double(answers) / elapsed) << " " << state->allAnswers << std::endl;
    if (state->failures) std::cerr << "failed connections: " << state->failures << "\n";
    state->group->syncShutdownGracefully();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "load" && argc >= 3) return runLoad(argc, argv);
    std::cerr << "usage: intercepted-https-bench load HOST:PORT --ca FILE [--proxy HOST:PORT] "
                 "[--connections N] [--seconds S] [--new-connections] [--resume]\n";
    return 2;
}
