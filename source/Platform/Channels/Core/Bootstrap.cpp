#include "Platform/Channels/Core/Bootstrap.hpp"

#include <asio/ip/tcp.hpp>

#include <system_error>
#include <vector>

#include "Platform/Channels/Core/AsioErrors.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/NameResolver.hpp"
#include "Platform/Channels/Core/SocketChannel.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

const Logger& bootstrapLogger() {
    static const Logger logger("Bootstrap");
    return logger;
}

std::exception_ptr asError(const asio::error_code& error) { return systemErrorFrom(error); }

// Runs the initializer and makes the channel active; a throwing initializer
// closes the channel and its error is returned.
std::exception_ptr startChannel(const std::shared_ptr<SocketChannel>& channel, const ChannelInitializer& initializer) {
    try {
        if (initializer) initializer(channel);
    } catch (...) {
        auto error = std::current_exception();
        channel->close();
        return error;
    }
    channel->pipeline().fireChannelRegistered();
    channel->activate();
    return nullptr;
}

// Sits on a listening channel and turns accepted sockets into channels.
class ServerAcceptor final : public ChannelInboundHandler {
public:
    ServerAcceptor(EventLoopGroup& childGroup, ChannelOptions options, ChannelInitializer initializer)
        : childGroup_(childGroup), options_(options), initializer_(std::move(initializer)) {}

    void channelRead(ChannelHandlerContext&, AnyMessage data) override {
        auto accepted = data.take<AcceptedSocket>();
        auto loop = childGroup_.next().shared_from_this();
        auto descriptor = std::make_shared<FileDescriptor>(std::move(accepted.descriptor));
        loop->execute([loop, descriptor, isIPv6 = accepted.isIPv6, options = options_, initializer = initializer_] {
            asio::ip::tcp::socket socket(loop->ioContext());
            asio::error_code error;
            socket.assign(isIPv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), descriptor->get(), error);
            if (error) return;  // the descriptor closes with its owner
            descriptor->release();
            auto channel = SocketChannel::make(loop, std::move(socket), options);
            if (auto failure = startChannel(channel, initializer)) {
                if (bootstrapLogger().isEnabled(LogLevel::debug)) {
                    bootstrapLogger().debug("accepted connection closed: initializer failed: " + describeError(failure));
                }
            }
        });
    }

    void errorCaught(ChannelHandlerContext&, std::exception_ptr error) override {
        // Accept errors leave the listener running.
        bootstrapLogger().warning("accept failed: " + describeError(error));
    }

private:
    EventLoopGroup& childGroup_;
    ChannelOptions options_;
    ChannelInitializer initializer_;
};

}  // namespace

Future<ChannelPtr> ServerBootstrap::bind(const SocketAddress& address) {
    auto& loop = group_.next();
    auto promise = loop.makePromise<ChannelPtr>();
    loop.execute([loop = loop.shared_from_this(), promise, address, backlog = backlog_,
                  reuse = serverReuseAddress_, maxMessages = serverMaxMessagesPerRead_, &childGroup = childGroup_,
                  childOptions = childOptions_, initializer = childInitializer_] {
        asio::ip::tcp::acceptor acceptor(loop->ioContext());
        asio::error_code error;
        acceptor.open(address.endpoint().protocol(), error);
        if (!error && reuse) acceptor.set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor.bind(address.endpoint(), error);
        if (!error) acceptor.listen(backlog, error);
        if (error) {
            promise.fail(asError(error));
            return;
        }
        ChannelOptions options;
        options.maxMessagesPerRead = maxMessages;
        auto channel = ServerSocketChannel::make(loop, std::move(acceptor), options);
        channel->pipeline().addHandlerSync(std::make_shared<ServerAcceptor>(childGroup, childOptions, initializer),
                                           "acceptor");
        channel->pipeline().fireChannelRegistered();
        channel->activate();
        promise.succeed(channel);
    });
    return promise.future();
}

Future<ChannelPtr> ServerBootstrap::bind(const std::string& host, std::uint16_t port) {
    if (auto address = NameResolver::ipLiteral(host)) return bind(SocketAddress(asio::ip::tcp::endpoint(*address, port)));
    auto& loop = group_.next();
    auto promise = loop.makePromise<ChannelPtr>();
    auto self = *this;
    NameResolver::shared().resolve(loop, host, port, true).whenComplete(
        [promise, self](const Result<NameResolver::Endpoints>& result) mutable {
            if (!result.isSuccess()) {
                promise.fail(result.error());
                return;
            }
            self.bind(SocketAddress(result.value().front())).cascade(promise);
        });
    return promise.future();
}

// ClientBootstrap ---------------------------------------------------------------

namespace {

struct ConnectAttempt : std::enable_shared_from_this<ConnectAttempt> {
    ConnectAttempt(std::shared_ptr<EventLoop> owner, ChannelOptions channelOptions, ChannelInitializer init)
        : loop(std::move(owner)), options(channelOptions), initializer(std::move(init)) {}

    std::shared_ptr<EventLoop> loop;
    ChannelOptions options;
    ChannelInitializer initializer;
    Promise<ChannelPtr> promise;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::size_t next = 0;
    std::unique_ptr<asio::ip::tcp::socket> socket;
    ScheduledTask timeout;
    asio::error_code lastError;
    bool finished = false;

    void fail(std::exception_ptr error) {
        if (finished) return;
        finished = true;
        timeout.cancel();
        promise.fail(std::move(error));
    }

    void timedOut() {
        if (finished) return;
        if (socket) {
            asio::error_code ignored;
            socket->close(ignored);
        }
        fail(std::make_exception_ptr(ChannelError(ChannelError::Code::connectTimeout)));
    }

    void tryNext() {
        if (finished) return;
        if (next >= endpoints.size()) {
            fail(asError(lastError ? lastError : asio::error::host_not_found));
            return;
        }
        auto endpoint = endpoints[next++];
        socket = std::make_unique<asio::ip::tcp::socket>(loop->ioContext());
        asio::error_code error;
        socket->open(endpoint.protocol(), error);
        if (!error && options.reuseAddress) socket->set_option(asio::socket_base::reuse_address(true), error);
        if (error) {
            lastError = error;
            tryNext();
            return;
        }
        socket->async_connect(endpoint, [self = shared_from_this()](const asio::error_code& connectError) {
            if (self->finished) return;
            if (connectError) {
                self->lastError = connectError;
                self->tryNext();
                return;
            }
            self->connected();
        });
    }

    void connected() {
        finished = true;
        timeout.cancel();
        auto channel = SocketChannel::make(loop, std::move(*socket), options);
        socket.reset();
        if (auto error = startChannel(channel, initializer)) {
            promise.fail(error);
            return;
        }
        promise.succeed(channel);
    }
};

}  // namespace

Future<ChannelPtr> ClientBootstrap::connect(const SocketAddress& address) {
    auto attempt = std::make_shared<ConnectAttempt>(loop_, options_, initializer_);
    attempt->promise = loop_->makePromise<ChannelPtr>();
    attempt->endpoints.push_back(address.endpoint());
    loop_->execute([attempt, timeout = connectTimeout_] {
        std::weak_ptr<ConnectAttempt> weak = attempt;
        attempt->timeout = attempt->loop->scheduleTask(timeout, [weak] {
            if (auto strong = weak.lock()) strong->timedOut();
        });
        attempt->tryNext();
    });
    return attempt->promise.future();
}

Future<ChannelPtr> ClientBootstrap::connect(const std::string& host, std::uint16_t port) {
    if (auto address = NameResolver::ipLiteral(host)) return connect(SocketAddress(asio::ip::tcp::endpoint(*address, port)));
    auto attempt = std::make_shared<ConnectAttempt>(loop_, options_, initializer_);
    attempt->promise = loop_->makePromise<ChannelPtr>();
    loop_->execute([attempt, host, port, timeout = connectTimeout_] {
        std::weak_ptr<ConnectAttempt> weak = attempt;
        attempt->timeout = attempt->loop->scheduleTask(timeout, [weak] {
            if (auto strong = weak.lock()) strong->timedOut();
        });
        // A lookup that outlives the time-out finds the attempt finished.
        NameResolver::shared().resolve(*attempt->loop, host, port).whenComplete(
            [attempt](const Result<NameResolver::Endpoints>& result) {
                if (attempt->finished) return;
                if (!result.isSuccess()) {
                    attempt->fail(result.error());
                    return;
                }
                attempt->endpoints = result.value();
                attempt->tryNext();
            });
    });
    return attempt->promise.future();
}

}  // namespace vyre
