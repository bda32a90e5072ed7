// The origin of the relay and interception benchmarks: HTTP/1.1 keep-alive on
// 127.0.0.1 with a port the system picks (printed on the first line),
// answering "/small" with 100 bytes and "/64k" with 64 KiB, each with a
// Content-Length; over TLS when given a certificate (chain) and its key in
// PEM files. Runs until SIGINT or SIGTERM.
//
//   proxy-relay-origin [CERT.pem KEY.pem]

#include <signal.h>

#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "Platform/Channels/Channels.hpp"

using namespace vyre;

namespace {

class FixedAnswers final : public ChannelInboundHandler {
public:
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        auto part = data.take<HTTPServerRequestPart>();
        if (part.isHead()) {
            large_ = part.head().uri.ends_with("/64k");
            return;
        }
        if (!part.isEnd()) return;
        static const ByteBuffer small(std::string(100, 's'));
        static const ByteBuffer large(std::string(64 * 1024, 'l'));
        const auto& body = large_ ? large : small;
        context.write(HTTPServerResponsePart(HTTPResponseHead{
            HTTPVersion::http1_1(), 200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.readableBytes())}}}));
        context.write(HTTPServerResponsePart(body));
        context.write(HTTPServerResponsePart(HTTPEnd{}));
    }
    void channelReadComplete(ChannelHandlerContext& context) override { context.flush(); }
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr) override { context.close(); }

private:
    bool large_ = false;
};

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::shared_ptr<TLSContext> tls;
    if (argc == 3) {
        tls = TLSContext::makeServer(
            TLSConfiguration::server(TLSCertificate::allFromPEM(readFile(argv[1])), TLSPrivateKey::fromPEM(readFile(argv[2]))));
    } else if (argc != 1) {
        std::cerr << "usage: proxy-relay-origin [CERT.pem KEY.pem]\n";
        return 2;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // the loops' threads inherit it
    auto group = EventLoopGroup::make(2);
    ServerBootstrap bootstrap(*group);
    bootstrap.childChannelInitializer([tls](const ChannelPtr& channel) {
        if (tls) channel->pipeline().addHandlerSync(std::make_shared<TLSServerHandler>(tls));
        channel->pipeline().addHandlersSync({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(),
                                             std::make_shared<HTTPServerPipelineHandler>(), std::make_shared<FixedAnswers>()});
    });
    auto server = bootstrap.bind("127.0.0.1", 0);
    std::promise<ChannelPtr> bound;
    server.whenComplete([&bound](const Result<ChannelPtr>& result) {
        if (result.isSuccess()) {
            bound.set_value(result.value());
        } else {
            bound.set_exception(result.error());
        }
    });
    auto channel = bound.get_future().get();
    std::cout << channel->localAddress()->port() << std::endl;
    int signal = 0;
    sigwait(&stops, &signal);
    channel->close();
    group->syncShutdownGracefully();
    return 0;
}
