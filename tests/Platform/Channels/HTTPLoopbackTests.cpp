#include <gtest/gtest.h>

#include <sys/wait.h>

#include "ChannelTestSupport.hpp"
#include "HTTPTestServer.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class HTTPLoopbackTest : public ::testing::Test {
protected:
    std::shared_ptr<EventLoopGroup> group = EventLoopGroup::make(2);
    std::shared_ptr<EchoResponder::Stats> stats = std::make_shared<EchoResponder::Stats>();
    ChannelPtr server;
    std::vector<ChannelPtr> clients;

    void SetUp() override {
        ServerBootstrap bootstrap(*group);
        bootstrap.childChannelInitializer([stats = stats](const ChannelPtr& channel) { addHTTPServerHandlers(channel, stats); });
        server = waitFor(bootstrap.bind("127.0.0.1", 0));
    }
    void TearDown() override {
        for (auto& client : clients) client->close();
        server->close();
        group->syncShutdownGracefully();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server->localAddress()->port()) + path;
    }
    ChannelPtr connectRaw(std::shared_ptr<ByteCollector::State> received) {
        ClientBootstrap bootstrap(*group);
        bootstrap.channelInitializer(
            [received](const ChannelPtr& c) { c->pipeline().addHandlerSync(std::make_shared<ByteCollector>(received)); });
        auto client = waitFor(bootstrap.connect("127.0.0.1", server->localAddress()->port()));
        clients.push_back(client);
        return client;
    }
};

}  // namespace

TEST_F(HTTPLoopbackTest, CurlGetsAndPostsAChunkedBody) {
    auto get = runCommand("curl -sS --noproxy '*' --max-time 20 -H 'X-Echo: hi' -D - " + url("/hello?x=1"));
    ASSERT_EQ(get.exitCode, 0) << get.output;
    EXPECT_NE(get.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(get.output.find("X-Echoed: hi\r\n"), std::string::npos);
    EXPECT_NE(get.output.find("\r\n\r\nGET /hello?x=1 0"), std::string::npos);

    auto post = runCommand("head -c 300000 /dev/zero | curl -sS --noproxy '*' --max-time 20 -H 'Transfer-Encoding: chunked' "
                           "--data-binary @- " +
                           url("/upload"));
    ASSERT_EQ(post.exitCode, 0) << post.output;
    EXPECT_EQ(post.output, "POST /upload 300000");
}

TEST_F(HTTPLoopbackTest, PipelinedRequestsAreAnsweredInOrder) {
    auto received = std::make_shared<ByteCollector::State>();
    auto client = connectRaw(received);
    client->writeAndFlush(ByteBuffer(
        "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
        "GET /3 HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nGET /1 0"
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nPOST /2 3"
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nGET /3 0";
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->bytes.size() >= expected.size(); }));
    std::lock_guard lock(received->signal.mutex());
    EXPECT_EQ(received->bytes, expected);
}

TEST_F(HTTPLoopbackTest, ABadRequestClosesTheConnection) {
    auto received = std::make_shared<ByteCollector::State>();
    auto client = connectRaw(received);
    client->writeAndFlush(ByteBuffer("GET / HTTP/1.1\r\nHost: a\r\n\r\nNOT HTTP AT ALL\r\n\r\n"));
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->inactive; }));
    ASSERT_TRUE(stats->signal.waitUntil([&] { return stats->errors == 1; }));
    std::lock_guard lock(received->signal.mutex());
    // The good request before it was answered.
    EXPECT_NE(received->bytes.find("GET / 0"), std::string::npos);
}

TEST_F(HTTPLoopbackTest, AnEndlessHeadClosesTheConnection) {
    auto received = std::make_shared<ByteCollector::State>();
    auto client = connectRaw(received);
    client->writeAndFlush(ByteBuffer("GET / HTTP/1.1\r\n"));
    // Far more than the bound, in header lines that never end the head.
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'f') + "\r\n";
    client->writeAndFlush(ByteBuffer(lines));
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->inactive; }));
    std::lock_guard lock(stats->signal.mutex());
    EXPECT_EQ(stats->errors, 1);
    EXPECT_EQ(stats->requests, 0);
}
