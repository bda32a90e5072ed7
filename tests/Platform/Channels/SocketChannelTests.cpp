#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string_view>
#include <system_error>

#include "ChannelTestSupport.hpp"
#include "Platform/Channels/Core/ByteToMessageHandler.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/NameResolver.hpp"
#include "Platform/Channels/Core/SocketChannel.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Echoes what it reads; stops reading while its own channel cannot take more.
class BackPressuredEcho final : public ChannelDuplexHandler {
public:
    explicit BackPressuredEcho(std::shared_ptr<std::atomic<std::size_t>> maxBuffered,
                               std::shared_ptr<std::atomic<int>> unwritableEvents)
        : maxBuffered_(std::move(maxBuffered)), unwritableEvents_(std::move(unwritableEvents)) {}

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        context.write(std::move(data));
        auto* socket = dynamic_cast<SocketChannel*>(&context.channel());
        auto buffered = socket->bufferedOutboundBytes();
        if (buffered > maxBuffered_->load()) maxBuffered_->store(buffered);
    }
    void channelReadComplete(ChannelHandlerContext& context) override { context.flush(); }
    void channelWritabilityChanged(ChannelHandlerContext& context) override {
        if (context.channel().isWritable()) {
            context.read();
        } else {
            ++*unwritableEvents_;
        }
    }
    void read(ChannelHandlerContext& context) override {
        if (context.channel().isWritable()) context.read();
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> maxBuffered_;
    std::shared_ptr<std::atomic<int>> unwritableEvents_;
};

class SocketChannelTest : public ::testing::Test {
protected:
    std::shared_ptr<EventLoopGroup> group = EventLoopGroup::make(2);
    std::vector<ChannelPtr> toClose;

    void TearDown() override {
        for (auto& channel : toClose) channel->close();
        group->syncShutdownGracefully();
    }

    ChannelPtr bind(ChannelInitializer initializer, ChannelOptions childOptions = {}, std::string host = "127.0.0.1") {
        ServerBootstrap bootstrap(*group);
        bootstrap.childOptions(childOptions).childChannelInitializer(std::move(initializer));
        auto server = waitFor(bootstrap.bind(host, 0));
        toClose.push_back(server);
        return server;
    }

    ChannelPtr connect(const ChannelPtr& server, ChannelInitializer initializer, ChannelOptions options = {},
                       std::string host = "") {
        ClientBootstrap bootstrap(*group);
        bootstrap.options(options).channelInitializer(std::move(initializer));
        auto address = *server->localAddress();
        auto channel = waitFor(bootstrap.connect(host.empty() ? address.ipAddress() : host, address.port()));
        toClose.push_back(channel);
        return channel;
    }

    // A server whose accepted channel collects what it reads, behind `first`
    // when one is given.
    struct CollectingServer {
        ChannelPtr server;
        std::shared_ptr<ByteCollector::State> received;
        std::future<ChannelPtr> accepted;
    };
    CollectingServer bindCollecting(ChannelOptions options = {}, std::shared_ptr<ChannelHandler> first = nullptr) {
        auto received = std::make_shared<ByteCollector::State>();
        auto accepted = std::make_shared<std::promise<ChannelPtr>>();
        auto future = accepted->get_future();
        auto server = bind(
            [=](const ChannelPtr& channel) {
                if (first) channel->pipeline().addHandlerSync(first);
                channel->pipeline().addHandlerSync(std::make_shared<ByteCollector>(received));
                accepted->set_value(channel);
            },
            options);
        return {server, received, std::move(future)};
    }
};

}  // namespace

TEST_F(SocketChannelTest, EchoWithASlowReaderKeepsTheWriterBounded) {
    auto maxBuffered = std::make_shared<std::atomic<std::size_t>>(0);
    auto unwritableEvents = std::make_shared<std::atomic<int>>(0);
    ChannelOptions serverOptions;
    serverOptions.maxMessagesPerRead = 4;
    auto server = bind(
        [=](const ChannelPtr& channel) {
            channel->pipeline().addHandlerSync(std::make_shared<BackPressuredEcho>(maxBuffered, unwritableEvents));
        },
        serverOptions);

    auto received = std::make_shared<ByteCollector::State>();
    ChannelOptions clientOptions;
    clientOptions.autoRead = false;  // the client reads only when its timer says so
    auto client = connect(
        server, [=](const ChannelPtr& c) { c->pipeline().addHandlerSync(std::make_shared<ByteCollector>(received)); },
        clientOptions);

    // A slow reader: one read request per millisecond.
    auto reading = std::make_shared<std::atomic<bool>>(true);
    std::weak_ptr<Channel> weakClient = client;
    std::function<void()> slowRead = [weakClient, reading, &slowRead] {
        auto channel = weakClient.lock();
        if (!channel || !channel->isOpen() || !*reading) return;
        channel->read();
        channel->eventLoop().scheduleTask(std::chrono::milliseconds(1), [&slowRead, reading] {
            if (*reading) slowRead();
        });
    };
    client->eventLoop().execute([&slowRead] { slowRead(); });

    const auto payload = patternBytes(8 * 1024 * 1024);
    client->writeAndFlush(ByteBuffer(payload));
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->bytes.size() >= payload.size(); }));
    *reading = false;
    waitFor(client->eventLoop().submit([] {}));
    {
        std::lock_guard lock(received->signal.mutex());
        EXPECT_TRUE(received->bytes == payload);
    }
    // The echo stopped reading while unwritable: it never held more than the
    // high-water mark plus one read batch.
    EXPECT_GT(unwritableEvents->load(), 0);
    EXPECT_LE(maxBuffered->load(), 64u * 1024 + 4 * 64 * 1024);
}

TEST_F(SocketChannelTest, HandlersAddedAndRemovedMidStreamLoseNoBytes) {
    // The line decoder leaves after the first line; the handler that sees the
    // line adds a counter in front of the collector at that moment.
    class FirstLine final : public ByteToMessageHandler {
    protected:
        DecodingState decode(ChannelHandlerContext& context, ByteBuffer& buffer) override {
            auto end = buffer.readableView().find('\n');
            if (end == std::string_view::npos) return DecodingState::needMoreData;
            context.fireChannelRead(buffer.readString(end + 1));
            context.pipeline().removeHandler(*this);
            return DecodingState::continueDecoding;
        }
    };
    struct Counted {
        std::atomic<std::size_t> bytes{0};
    };
    class Counter final : public ChannelInboundHandler {
    public:
        explicit Counter(std::shared_ptr<Counted> counted) : counted_(std::move(counted)) {}
        void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
            counted_->bytes += data.get<ByteBuffer>().readableBytes();
            context.fireChannelRead(std::move(data));
        }

    private:
        std::shared_ptr<Counted> counted_;
    };
    class Installer final : public ChannelInboundHandler {
    public:
        Installer(std::shared_ptr<Counted> counted, std::shared_ptr<std::string> line)
            : counted_(std::move(counted)), line_(std::move(line)) {}
        void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
            if (auto* text = data.getIf<std::string>()) {
                *line_ = *text;
                context.pipeline().addHandlerSync(std::make_shared<Counter>(counted_), "counter",
                                                  ChannelPipeline::Position::after(*this));
                return;
            }
            context.fireChannelRead(std::move(data));
        }

    private:
        std::shared_ptr<Counted> counted_;
        std::shared_ptr<std::string> line_;
    };

    auto counted = std::make_shared<Counted>();
    auto line = std::make_shared<std::string>();
    auto received = std::make_shared<ByteCollector::State>();
    auto server = bind([=](const ChannelPtr& channel) {
        channel->pipeline().addHandlersSync({std::make_shared<FirstLine>(), std::make_shared<Installer>(counted, line),
                                             std::make_shared<ByteCollector>(received)});
    });
    auto client = connect(server, nullptr);
    const auto first = patternBytes(1024 * 1024, 2);
    const auto second = patternBytes(1024 * 1024, 3);
    client->writeAndFlush(ByteBuffer("hello\n" + first));
    client->writeAndFlush(ByteBuffer(second));
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->bytes.size() >= first.size() + second.size(); }));
    std::lock_guard lock(received->signal.mutex());
    EXPECT_TRUE(received->bytes == first + second);
    EXPECT_EQ(*line, "hello\n");
    EXPECT_EQ(counted->bytes.load(), first.size() + second.size());
}

TEST_F(SocketChannelTest, AutoReadOffReadsOnlyWhenAsked) {
    ChannelOptions options;
    options.autoRead = false;
    auto [server, received, accepted] = bindCollecting(options);
    auto client = connect(server, nullptr);
    auto serverChannel = accepted.get();
    auto written = client->eventLoop().makePromise<void>();
    client->writeAndFlush(ByteBuffer("abc"), written);
    waitFor(written.future());
    // Nothing was asked for, so nothing was read, even though the bytes wait.
    auto readsBefore = waitFor(serverChannel->eventLoop().submit([received] {
        std::lock_guard lock(received->signal.mutex());
        return received->reads;
    }));
    EXPECT_EQ(readsBefore, 0u);
    serverChannel->read();
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->bytes == "abc"; }));
}

TEST_F(SocketChannelTest, RemoteHalfClosureIsAnEventWhenAllowedAndACloseOtherwise) {
    for (bool allowed : {true, false}) {
        auto serverSide = std::make_shared<ByteCollector::State>();
        class Responder final : public ChannelInboundHandler {
        public:
            void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) override {
                if (event.is<ChannelEvent>() && event.get<ChannelEvent>() == ChannelEvent::inputClosed) {
                    context.writeAndFlush(ByteBuffer("response"));
                    context.close();
                }
                context.fireUserInboundEventTriggered(std::move(event));
            }
        };
        ChannelOptions options;
        options.allowRemoteHalfClosure = allowed;
        auto server = bind(
            [=](const ChannelPtr& channel) {
                channel->pipeline().addHandlersSync(
                    {std::make_shared<ByteCollector>(serverSide), std::make_shared<Responder>()});
            },
            options);
        auto clientSide = std::make_shared<ByteCollector::State>();
        auto client = connect(server, [=](const ChannelPtr& channel) {
            channel->pipeline().addHandlerSync(std::make_shared<ByteCollector>(clientSide));
        });
        client->writeAndFlush(ByteBuffer("request"));
        client->close(CloseMode::output);
        ASSERT_TRUE(clientSide->signal.waitUntil([&] { return clientSide->inactive; }));
        ASSERT_TRUE(serverSide->signal.waitUntil([&] { return serverSide->inactive; }));
        std::scoped_lock lock(serverSide->signal.mutex(), clientSide->signal.mutex());
        EXPECT_EQ(serverSide->bytes, "request");
        if (allowed) {
            EXPECT_EQ(serverSide->events, std::vector<ChannelEvent>{ChannelEvent::inputClosed});
            EXPECT_EQ(clientSide->bytes, "response");
        } else {
            EXPECT_TRUE(serverSide->events.empty());
            EXPECT_EQ(clientSide->bytes, "");
        }
        EXPECT_EQ(clientSide->events, std::vector<ChannelEvent>{ChannelEvent::outputClosed});
    }
}

TEST_F(SocketChannelTest, ClosingOutputSendsWhatWasQueuedFirstAndClosingAllDiscardsIt) {
    auto received = std::make_shared<ByteCollector::State>();
    ChannelOptions options;
    options.allowRemoteHalfClosure = true;
    auto server = bind([=](const ChannelPtr& c) { c->pipeline().addHandlerSync(std::make_shared<ByteCollector>(received)); },
                       options);
    auto client = connect(server, nullptr);
    const auto payload = patternBytes(2 * 1024 * 1024, 4);
    client->writeAndFlush(ByteBuffer(payload));
    auto closed = client->eventLoop().makePromise<void>();
    client->close(CloseMode::output, closed);
    waitFor(closed.future());
    ASSERT_TRUE(received->signal.waitUntil([&] { return !received->events.empty(); }));
    {
        std::lock_guard lock(received->signal.mutex());
        EXPECT_TRUE(received->bytes == payload);
    }

    auto other = connect(server, nullptr);
    auto unflushed = other->eventLoop().makePromise<void>();
    other->eventLoop().execute([other, unflushed] {
        other->write(ByteBuffer("never flushed"), unflushed);
        other->close();
    });
    auto error = waitForFailure(unflushed.future());
    EXPECT_TRUE(isChannelError(error, ChannelError::Code::ioOnClosedChannel));
    EXPECT_NO_THROW(waitFor(other->closeFuture()));
}

TEST_F(SocketChannelTest, ConnectFailuresAndBindConflictsAreSystemErrors) {
    auto server = bind(nullptr);
    const auto port = server->localAddress()->port();

    ServerBootstrap second(*group);
    auto conflict = waitForFailure(second.bind("127.0.0.1", port));
    try {
        std::rethrow_exception(conflict);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
    }

    waitFor(server->eventLoop().submit([server] { server->close(); }));
    waitFor(server->closeFuture());
    ClientBootstrap client(*group);
    auto refused = waitForFailure(client.connect("127.0.0.1", port));
    try {
        std::rethrow_exception(refused);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::connection_refused);
    }
}

TEST_F(SocketChannelTest, AConnectThatIsNotAnsweredEndsWithTheTimeOut) {
    // A listener that never accepts and whose queue is full drops new SYNs,
    // so the next connect stays pending.
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);

    std::vector<ChannelPtr> queued;
    ClientBootstrap bootstrap(group->next());
    bootstrap.connectTimeout(std::chrono::milliseconds(300));
    std::exception_ptr error;
    // The first connections fill the accept queue; one of the next ones times out.
    for (int attempt = 0; attempt < 8 && !error; ++attempt) {
        try {
            queued.push_back(waitFor(bootstrap.connect("127.0.0.1", port)));
        } catch (...) {
            error = std::current_exception();
        }
    }
    for (auto& channel : queued) channel->close();
    EXPECT_TRUE(isChannelError(error, ChannelError::Code::connectTimeout)) << describeError(error);
}

TEST_F(SocketChannelTest, IPv6LoopbackAndNameResolutionFallBackAcrossAddresses) {
    auto received = std::make_shared<ByteCollector::State>();
    auto v6 = bind([=](const ChannelPtr& c) { c->pipeline().addHandlerSync(std::make_shared<ByteCollector>(received)); },
                   {}, "::1");
    auto client = connect(v6, nullptr);
    EXPECT_TRUE(client->remoteAddress()->isIPv6());
    EXPECT_EQ(client->remoteAddress()->description(), "[::1]:" + std::to_string(v6->localAddress()->port()));
    client->writeAndFlush(ByteBuffer("over v6"));
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->bytes == "over v6"; }));

    // "localhost" may resolve to ::1 first; the IPv4-only listener is still reached.
    auto v4 = bind(nullptr);
    auto byName = connect(v4, nullptr, {}, "localhost");
    EXPECT_EQ(byName->remoteAddress()->ipAddress(), "127.0.0.1");
}

TEST_F(SocketChannelTest, ShuttingTheGroupDownClosesOpenChannels) {
    auto server = bind(nullptr);
    auto client = connect(server, nullptr);
    group->syncShutdownGracefully();
    EXPECT_FALSE(client->isOpen());
    EXPECT_FALSE(server->isOpen());
}

TEST_F(SocketChannelTest, ANameThatDoesNotAnswerHoldsUpNoOtherConnectOnItsLoop) {
    auto single = EventLoopGroup::make(1);
    auto server = bind(nullptr);
    const auto port = server->localAddress()->port();
    // "dead.test" stays unanswered until released; "alive.test" is loopback.
    struct Gate {
        Signal signal;
        bool released = false;
        std::vector<std::string> looked;
    };
    auto gate = std::make_shared<Gate>();
    NameResolver::shared().setLookupForTesting([gate](const std::string& host, std::uint16_t lookupPort, bool) {
        gate->signal.update([&] { gate->looked.push_back(host); });
        if (host == "dead.test") gate->signal.waitUntil([&] { return gate->released; }, std::chrono::seconds(30));
        return NameResolver::Endpoints{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), lookupPort)};
    });
    ClientBootstrap bootstrap(*single);
    auto dead = bootstrap.connect("dead.test", port);
    ASSERT_TRUE(gate->signal.waitUntil([&] { return gate->looked.size() == 1; }));
    std::vector<ChannelPtr> channels;
    for (std::string host : {"alive.test", "127.0.0.1", "[::1]", "::1"}) {
        SCOPED_TRACE(host);
        if (host.find(':') != std::string::npos) {
            // Literals need no lookup; these reach an IPv6 listener.
            auto v6 = bind(nullptr, {}, "::1");
            channels.push_back(waitFor(ClientBootstrap(*single).connect(host, v6->localAddress()->port())));
        } else {
            channels.push_back(waitFor(ClientBootstrap(*single).connect(host, port)));
        }
    }
    {
        std::lock_guard lock(gate->signal.mutex());
        EXPECT_EQ(gate->looked, (std::vector<std::string>{"dead.test", "alive.test"}));
    }
    gate->signal.update([&] { gate->released = true; });
    channels.push_back(waitFor(dead));
    NameResolver::shared().setLookupForTesting({});
    for (auto& channel : channels) channel->close();
    single->syncShutdownGracefully();
}

TEST_F(SocketChannelTest, AnEndOfInputWithoutHalfClosureSendsWhatWasQueuedBeforeClosing) {
    // Answers its first read with far more than the socket takes at once.
    class LargeAnswer final : public ChannelInboundHandler {
    public:
        void channelRead(ChannelHandlerContext& context, AnyMessage) override {
            if (answered_) return;
            answered_ = true;
            const ByteBuffer slice(patternBytes(64 * 1024, 9));
            for (int i = 0; i < 512; ++i) context.write(slice);
            context.flush();
        }

    private:
        bool answered_ = false;
    };
    auto server = bind([](const ChannelPtr& c) { c->pipeline().addHandlerSync(std::make_shared<LargeAnswer>()); });
    auto received = std::make_shared<ByteCollector::State>();
    ChannelOptions options;
    options.allowRemoteHalfClosure = true;
    auto client = connect(
        server, [=](const ChannelPtr& c) { c->pipeline().addHandlerSync(std::make_shared<ByteCollector>(received)); },
        options);
    client->writeAndFlush(ByteBuffer("request"));
    client->close(CloseMode::output);
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->inactive; }));
    std::lock_guard lock(received->signal.mutex());
    EXPECT_EQ(received->bytes.size(), 512u * 64 * 1024);
}

TEST_F(SocketChannelTest, AnInitializerSeesBothAddressesOfTheConnection) {
    struct Seen {
        Signal signal;
        std::optional<SocketAddress> local;
        std::optional<SocketAddress> remote;
    };
    auto seen = std::make_shared<Seen>();
    auto server = bind([seen](const ChannelPtr& channel) {
        seen->signal.update([&] {
            seen->local = channel->localAddress();
            seen->remote = channel->remoteAddress();
        });
    });
    auto client = connect(server, nullptr);
    ASSERT_TRUE(seen->signal.waitUntil([&] { return seen->local.has_value(); }));
    std::lock_guard lock(seen->signal.mutex());
    EXPECT_EQ(seen->local->port(), server->localAddress()->port());
    ASSERT_TRUE(seen->remote);
    EXPECT_EQ(seen->remote->port(), client->localAddress()->port());
}

namespace {

// A blocking peer outside the loops: what it sends reaches the channel's
// socket before the call returns (loopback), so a test decides what waits
// there together.
class RawPeer {
public:
    explicit RawPeer(const ChannelPtr& server) : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->localAddress()->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(descriptor_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::system_error(errno, std::system_category(), "connect");
        }
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t count = ::send(descriptor_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count < 0) throw std::system_error(errno, std::system_category(), "send");
            bytes.remove_prefix(std::size_t(count));
        }
    }
    // False once the connection refuses them (a reset, a closed socket).
    bool trySend(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t count = ::send(descriptor_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count < 0) return false;
            bytes.remove_prefix(std::size_t(count));
        }
        return true;
    }
    // Everything up to the end of the connection, and whether it ended
    // orderly (an end of input, not a reset).
    std::pair<std::string, bool> receiveAll() {
        std::string bytes;
        char chunk[65536];
        for (;;) {
            const ssize_t count = ::recv(descriptor_.get(), chunk, sizeof chunk, 0);
            if (count == 0) return {bytes, true};
            if (count < 0) return {bytes, false};
            bytes.append(chunk, std::size_t(count));
        }
    }
    void shutdownOutput() { ::shutdown(descriptor_.get(), SHUT_WR); }
    // Closes with a reset instead of an end of input.
    void reset() {
        linger option{1, 0};
        ::setsockopt(descriptor_.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
        descriptor_.reset();
    }

private:
    FileDescriptor descriptor_;
};

// Holds a loop's thread until released, so what arrives meanwhile is found
// together by the loop's next wait.
class LoopHold {
public:
    explicit LoopHold(EventLoop& loop) {
        loop.execute([released = released_] { released->get_future().wait(); });
    }
    ~LoopHold() { release(); }
    void release() {
        if (!done_) released_->set_value();
        done_ = true;
    }

private:
    std::shared_ptr<std::promise<void>> released_ = std::make_shared<std::promise<void>>();
    bool done_ = false;
};

}  // namespace

TEST_F(SocketChannelTest, BytesAndTheEndOfInputThatArriveTogetherAreBothRead) {
    // The peer's last bytes and its end of input are found by one wait; the
    // read that takes the bytes is short, and no later arrival wakes the loop.
    for (bool halfClosureAllowed : {false, true}) {
        SCOPED_TRACE(halfClosureAllowed ? "half-closure allowed" : "no half-closure");
        ChannelOptions options;
        options.allowRemoteHalfClosure = halfClosureAllowed;
        auto [server, received, accepted] = bindCollecting(options);
        RawPeer peer(server);
        auto channel = accepted.get();
        {
            LoopHold hold(channel->eventLoop());
            peer.send("last bytes");
            peer.shutdownOutput();
        }
        ASSERT_TRUE(received->signal.waitUntil([&] {
            return halfClosureAllowed ? !received->events.empty() : received->inactive;
        }));
        std::lock_guard lock(received->signal.mutex());
        EXPECT_EQ(received->bytes, "last bytes");
        if (halfClosureAllowed) {
            EXPECT_EQ(received->events, std::vector<ChannelEvent>{ChannelEvent::inputClosed});
        }
    }
}

TEST_F(SocketChannelTest, BytesAndAResetThatArriveTogetherAreReadAndTheResetIsAnError) {
    // The reset's readiness is spent on the wait that reads the bytes, and a
    // reset leaves the count of what is left at zero, unlike an end of input:
    // nothing but the read itself can tell the channel its peer is gone.
    for (std::size_t size : {std::size_t(10), std::size_t(48 * 1024)}) {
        SCOPED_TRACE(std::to_string(size) + " bytes before the reset");
        const auto bytes = patternBytes(size, 3);
        auto [server, received, accepted] = bindCollecting();
        RawPeer peer(server);
        auto channel = accepted.get();
        {
            LoopHold hold(channel->eventLoop());
            peer.send(bytes);
            peer.reset();
        }
        ASSERT_TRUE(received->signal.waitUntil([&] { return received->inactive; })) << "the reset went unnoticed";
        std::lock_guard lock(received->signal.mutex());
        EXPECT_TRUE(received->bytes == bytes) << received->bytes.size() << " bytes arrived";
        ASSERT_EQ(received->errors.size(), 1u);
        EXPECT_NE(received->errors[0].find(std::error_code(ECONNRESET, std::system_category()).message()),
                  std::string::npos)
            << received->errors[0];
    }
}

TEST_F(SocketChannelTest, AResetThatComesAfterTheBytesWereReadIsAnErrorToo) {
    // The read that drained the socket found no error waiting; the reset that
    // follows brings a readiness of its own.
    auto [server, received, accepted] = bindCollecting();
    RawPeer peer(server);
    auto channel = accepted.get();
    peer.send("bytes");
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->bytes == "bytes"; }));
    peer.reset();
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->inactive; })) << "the reset went unnoticed";
    std::lock_guard lock(received->signal.mutex());
    ASSERT_EQ(received->errors.size(), 1u);
    EXPECT_NE(received->errors[0].find(std::error_code(ECONNRESET, std::system_category()).message()),
              std::string::npos)
        << received->errors[0];
}

TEST_F(SocketChannelTest, WhatAHandlerKeepsOfAReadStaysAsItCameWhileLaterReadsArrive) {
    // A channel reads again into a storage no handler kept any of: what one
    // did keep, the buffer itself or a slice of it, must never be read into.
    enum class Keeps { nothing, buffers, slices, everyOtherBuffer };
    struct State {
        Signal signal;
        std::vector<std::string> seen;
        std::vector<std::pair<std::size_t, ByteBuffer>> kept;  // by the read they came from
    };
    class Keeper final : public ChannelInboundHandler {
    public:
        Keeper(std::shared_ptr<State> state, Keeps keeps) : state_(std::move(state)), keeps_(keeps) {}
        void channelRead(ChannelHandlerContext&, AnyMessage data) override {
            auto buffer = data.take<ByteBuffer>();
            state_->signal.update([&] {
                const std::size_t read = state_->seen.size();
                state_->seen.push_back(buffer.toString());
                if (keeps_ == Keeps::buffers || (keeps_ == Keeps::everyOtherBuffer && read % 2 == 0)) {
                    state_->kept.emplace_back(read, buffer);
                } else if (keeps_ == Keeps::slices) {
                    state_->kept.emplace_back(read, buffer.slice(1, buffer.readableBytes() - 1));
                }
            });
        }

    private:
        std::shared_ptr<State> state_;
        Keeps keeps_;
    };
    struct Case {
        const char* name;
        Keeps keeps;
    };
    for (auto [name, keeps] : {Case{"nothing kept", Keeps::nothing}, Case{"every buffer kept", Keeps::buffers},
                               Case{"a slice of every read kept", Keeps::slices},
                               Case{"every other buffer kept", Keeps::everyOtherBuffer}}) {
        SCOPED_TRACE(name);
        auto state = std::make_shared<State>();
        auto accepted = std::make_shared<std::promise<ChannelPtr>>();
        auto server = bind([=](const ChannelPtr& channel) {
            channel->pipeline().addHandlerSync(std::make_shared<Keeper>(state, keeps));
            accepted->set_value(channel);
        });
        RawPeer peer(server);
        accepted->get_future().get();
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < 6; ++i) {
            // Each its own read: the next goes once the last has arrived.
            sent.push_back("read " + std::to_string(i) + std::string(i * 100, char('a' + i)));
            peer.send(sent.back());
            ASSERT_TRUE(state->signal.waitUntil([&] { return state->seen.size() == i + 1; }));
        }
        std::lock_guard lock(state->signal.mutex());
        EXPECT_EQ(state->seen, sent);
        for (const auto& [read, bytes] : state->kept) {
            EXPECT_EQ(bytes.toString(), keeps == Keeps::slices ? sent[read].substr(1) : sent[read]) << "read " << read;
        }
    }
}

TEST_F(SocketChannelTest, BytesLeftByTheReadBudgetOrAPausedReaderAreReadWithoutNewArrivals) {
    // Switches auto-read off after its first read; the test switches it on again.
    class PausesOnce final : public ChannelInboundHandler {
    public:
        void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
            if (!paused_) {
                paused_ = true;
                (void)context.channel().setAutoRead(false);
            }
            context.fireChannelRead(std::move(data));
        }

    private:
        bool paused_ = false;
    };
    // Several reads' worth, still within what the socket takes while the loop is held.
    const auto bytes = patternBytes(48 * 1024, 5);
    for (bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "a reader that pauses" : "one read per turn");
        ChannelOptions options;
        options.maxMessagesPerRead = 1;
        auto [server, received, accepted] = bindCollecting(options, pause ? std::make_shared<PausesOnce>() : nullptr);
        RawPeer peer(server);
        auto channel = accepted.get();
        {
            LoopHold hold(channel->eventLoop());
            peer.send(bytes);
        }
        if (pause) {
            ASSERT_TRUE(received->signal.waitUntil([&] { return received->reads > 0; }));
            // Nothing more arrives from here on: the rest is read once asked for.
            waitFor(channel->setAutoRead(true));
        }
        ASSERT_TRUE(received->signal.waitUntil([&] { return received->bytes.size() == bytes.size(); }));
        std::lock_guard lock(received->signal.mutex());
        EXPECT_TRUE(received->bytes == bytes);
    }
}

TEST_F(SocketChannelTest, APeerThatResetsWhileItIsWrittenToHasWhatItSentFirstReadBeforeTheError) {
    // A server that answers what it will not take and resets (an early 413):
    // the channel had not read the answer yet when its write fails.
    ChannelOptions options;
    options.autoRead = false;
    auto [server, received, accepted] = bindCollecting(options);
    RawPeer peer(server);
    auto channel = accepted.get();
    peer.send("last words");
    peer.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    channel->writeAndFlush(ByteBuffer(patternBytes(64 * 1024, 5)));
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->inactive; })) << "the reset went unnoticed";
    std::lock_guard lock(received->signal.mutex());
    EXPECT_EQ(received->bytes, "last words");
    EXPECT_EQ(received->errors.size(), 1u);
}

namespace {

// Answers the first bytes it reads with "answer" and closes in `mode`.
class AnswersAndCloses final : public ChannelInboundHandler {
public:
    explicit AnswersAndCloses(CloseMode mode) : mode_(mode) {}
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        if (!answered_) {
            answered_ = true;
            context.writeAndFlush(ByteBuffer("answer"));
            context.close(mode_);
            // A close of every direction meanwhile waits for the lingering.
            if (mode_ == CloseMode::lingering) context.close();
        }
        context.fireChannelRead(std::move(data));
    }

private:
    CloseMode mode_;
    bool answered_ = false;
};

}  // namespace

TEST_F(SocketChannelTest, ALingeringCloseLetsAPeerStillSendingReadTheAnswerAndEndsWithItsEnd) {
    // A client uploading when the server answers (a 502 for an origin that
    // went away): the rest of what it sends is taken and dropped, so no reset
    // overtakes the answer, and the connection ends with the client's end.
    auto [server, received, accepted] = bindCollecting({}, std::make_shared<AnswersAndCloses>(CloseMode::lingering));
    RawPeer peer(server);
    peer.send(patternBytes(256 * 1024, 7));
    auto channel = accepted.get();
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->reads > 0; }));
    EXPECT_TRUE(peer.trySend(patternBytes(8 * 1024 * 1024, 8))) << "the rest of the upload was refused";
    peer.shutdownOutput();
    const auto [bytes, orderly] = peer.receiveAll();
    EXPECT_EQ(bytes, "answer");
    EXPECT_TRUE(orderly) << "the connection was reset";
    EXPECT_NO_THROW(waitFor(channel->closeFuture()));
    // The handlers saw nothing of what came after the answer.
    EXPECT_LE(received->bytes.size(), 256u * 1024);
}

TEST_F(SocketChannelTest, ALingeringCloseEndsByItselfAtEachOfItsBounds) {
    struct Case {
        std::string label;
        LingerLimits limits;
        bool peerSends;  // the peer goes on sending (in bursts) and never ends
    };
    const std::vector<Case> cases = {
        {"a peer that goes quiet", {std::chrono::milliseconds(100), std::chrono::seconds(60), 1u << 30}, false},
        {"a peer that sends too much", {std::chrono::seconds(60), std::chrono::seconds(60), 1u << 20}, true},
        {"a peer that never stops", {std::chrono::seconds(60), std::chrono::milliseconds(300), 1u << 30}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ChannelOptions options;
        options.lingering = c.limits;
        auto [server, received, accepted] =
            bindCollecting(options, std::make_shared<AnswersAndCloses>(CloseMode::lingering));
        RawPeer peer(server);
        peer.send("request");
        auto channel = accepted.get();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            const auto burst = patternBytes(64 * 1024, 9);
            while (c.peerSends && !stop && peer.trySend(burst)) std::this_thread::yield();
        });
        EXPECT_NO_THROW(waitFor(channel->closeFuture())) << "the lingering never ended";
        stop = true;
        sender.join();
    }
}

TEST_F(SocketChannelTest, ShuttingTheGroupDownEndsALingeringCloseAtOnce) {
    auto [server, received, accepted] = bindCollecting({}, std::make_shared<AnswersAndCloses>(CloseMode::lingering));
    RawPeer peer(server);
    peer.send("request");
    auto channel = accepted.get();
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->reads > 0; }));
    // The peer neither sends nor ends: only the shutdown ends the lingering.
    group->syncShutdownGracefully();
    EXPECT_FALSE(channel->isOpen());
}
