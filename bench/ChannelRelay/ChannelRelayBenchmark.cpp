// Relays bytes through a pass-through pipeline on loopback (source -> relay
// channel -> pass-through handlers -> glue -> upstream channel -> sink) and
// compares the throughput with the same source writing straight to a sink.
// The counter "ratio" is relay throughput / direct throughput in the same run.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Channels/Core/Bootstrap.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"

using namespace vyre;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kBytesPerIteration = 64 * 1024 * 1024;

// A handler that only passes everything on (the default behaviour).
class PassThrough final : public ChannelDuplexHandler {};

// Joins two channels on one loop, with back-pressure on the partner's
// writability.
class Glue final : public ChannelDuplexHandler {
public:
    explicit Glue(ChannelPtr partner) : partner_(std::move(partner)) {}
    void channelRead(ChannelHandlerContext&, AnyMessage data) override { partner_->write(std::move(data)); }
    void channelReadComplete(ChannelHandlerContext&) override { partner_->flush(); }
    void channelInactive(ChannelHandlerContext& context) override {
        partner_->close();
        context.fireChannelInactive();
    }
    void channelWritabilityChanged(ChannelHandlerContext& context) override {
        if (context.channel().isWritable()) partner_->read();
        context.fireChannelWritabilityChanged();
    }
    void read(ChannelHandlerContext& context) override {
        if (partner_->isWritable()) context.read();
    }

private:
    ChannelPtr partner_;
};

FileDescriptor listenOnLoopback(std::uint16_t& port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd.get(), 16);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

FileDescriptor connectToLoopback(std::uint16_t port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// Reads everything one accepted connection sends and counts it.
class Sink {
public:
    Sink() : listener_(listenOnLoopback(port_)) {
        thread_ = std::thread([this] {
            FileDescriptor connection(::accept(listener_.get(), nullptr, nullptr));
            std::vector<char> buffer(kChunk);
            for (;;) {
                const ssize_t count = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
                if (count <= 0) break;
                {
                    std::lock_guard lock(mutex_);
                    received_ += std::size_t(count);
                }
                condition_.notify_all();
            }
        });
    }
    ~Sink() { thread_.join(); }
    std::uint16_t port() const { return port_; }
    void waitFor(std::size_t total) {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] { return received_ >= total; });
    }

private:
    std::uint16_t port_ = 0;
    FileDescriptor listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::size_t received_ = 0;
};

void sendAll(int fd, const std::vector<char>& chunk, std::size_t total) {
    for (std::size_t sent = 0; sent < total;) {
        const ssize_t count = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (count <= 0) return;
        sent += std::size_t(count);
    }
}

double transfer(int source, Sink& sink, std::size_t& total, const std::vector<char>& chunk) {
    const auto start = std::chrono::steady_clock::now();
    sendAll(source, chunk, kBytesPerIteration);
    total += kBytesPerIteration;
    sink.waitFor(total);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RelayVersusDirectSocket(benchmark::State& state) {
    auto group = EventLoopGroup::make(1);
    std::vector<char> chunk(kChunk, 'x');

    Sink directSink;
    auto direct = connectToLoopback(directSink.port());

    Sink relaySink;
    ChannelOptions options;
    options.autoRead = false;  // nothing is read until the upstream leg exists
    options.maxMessagesPerRead = 16;
    ServerBootstrap bootstrap(*group);
    bootstrap.childOptions(options).childChannelInitializer([port = relaySink.port()](const ChannelPtr& inbound) {
        inbound->pipeline().addHandlersSync({std::make_shared<PassThrough>(), std::make_shared<PassThrough>()});
        ClientBootstrap upstream(inbound->eventLoop());
        upstream.connect("127.0.0.1", port).whenSuccess([inbound](const ChannelPtr& outbound) {
            inbound->pipeline().addHandlerSync(std::make_shared<Glue>(outbound));
            outbound->pipeline().addHandlerSync(std::make_shared<Glue>(inbound));
            inbound->setAutoRead(true);
        });
    });
    std::promise<ChannelPtr> bound;
    bootstrap.bind("127.0.0.1", 0).whenSuccess([&](const ChannelPtr& channel) { bound.set_value(channel); });
    auto listener = bound.get_future().get();
    auto relayed = connectToLoopback(listener->localAddress()->port());

    std::size_t directTotal = 0;
    std::size_t relayTotal = 0;
    double directSeconds = 0;
    double relaySeconds = 0;
    for (auto _ : state) {
        directSeconds += transfer(direct.get(), directSink, directTotal, chunk);
        const double seconds = transfer(relayed.get(), relaySink, relayTotal, chunk);
        relaySeconds += seconds;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(std::int64_t(relayTotal));
    const double directRate = double(directTotal) / directSeconds;
    const double relayRate = double(relayTotal) / relaySeconds;
    state.counters["direct_MiBps"] = directRate / (1024 * 1024);
    state.counters["relay_MiBps"] = relayRate / (1024 * 1024);
    state.counters["ratio"] = relayRate / directRate;

    direct.reset();
    relayed.reset();
    listener->close();
    group->syncShutdownGracefully();
}

}  // namespace

BENCHMARK(BM_RelayVersusDirectSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
