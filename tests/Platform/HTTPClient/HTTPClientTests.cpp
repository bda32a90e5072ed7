#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "HTTPSStandIn.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/HTTPTestServer.hpp"

using namespace vyre;
using namespace vyre::testing;
using namespace std::chrono_literals;

namespace {

class HTTPClientTest : public ::testing::Test {
protected:
    void TearDown() override { group->syncShutdownGracefully(); }

    HTTPClientResponse send(const HTTPClient& client, HTTPClientRequest request) {
        return waitFor(client.execute(std::move(request)));
    }
    std::exception_ptr failure(const HTTPClient& client, HTTPClientRequest request) {
        return waitForFailure(client.execute(std::move(request)));
    }

    std::shared_ptr<EventLoopGroup> group = EventLoopGroup::make(2);
    HTTPSStandIn server{*group};
    HTTPClient client{*group, server.clientConfiguration()};
};

std::string errorText(const std::exception_ptr& error) { return describeError(error); }

}  // namespace

TEST_F(HTTPClientTest, PostsOverVerifiedTLSAndHandsBackEveryStatusWithoutFollowingRedirects) {
    server.script({{200, "accepted"}, {400, ""}, {503, "busy"}, {302, ""}});
    HTTPClientRequest request{"POST", server.url("/2/httpapi?x=1"), {{"Content-Type", "application/json"}},
                              R"({"events":[]})", std::nullopt};
    const std::vector<std::pair<int, std::string>> expected = {{200, "accepted"}, {400, ""}, {503, "busy"}, {302, ""}};
    for (const auto& [status, body] : expected) {
        SCOPED_TRACE(status);
        auto response = send(client, request);
        EXPECT_EQ(response.statusCode(), status);
        EXPECT_EQ(response.body, body);
    }
    ASSERT_EQ(server.requests().size(), 4u);  // the 302 was not followed
    const auto seen = server.requests().front();
    EXPECT_EQ(seen.head.method, "POST");
    EXPECT_EQ(seen.head.uri, "/2/httpapi?x=1");
    EXPECT_EQ(seen.body, R"({"events":[]})");
    const HTTPHeaders expectedHeaders{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                      {"Content-Type", "application/json"},
                                      {"Content-Length", "13"},
                                      {"Connection", "close"}};
    EXPECT_EQ(seen.head.headers, expectedHeaders);
}

TEST_F(HTTPClientTest, FailuresArriveAsTheirOwnErrors) {
    // A port that was free a moment ago refuses connections.
    ServerBootstrap bootstrap(*group);
    auto closed = waitFor(bootstrap.bind("127.0.0.1", 0));
    const auto closedPort = closed->localAddress()->port();
    waitFor(closed->closeFuture().eventLoop().submit([closed] { closed->close(); }));
    waitFor(closed->closeFuture());

    HTTPClient untrusting(*group);  // the system's roots only
    HTTPClient::Configuration small = server.clientConfiguration();
    small.maximumResponseBodySize = 4;
    HTTPClient smallClient(*group, small);

    auto expectClientError = [](HTTPClientError::Code code) {
        return [code](const std::exception_ptr& error) { return errorHasCode<HTTPClientError>(error, code); };
    };
    struct Case {
        std::string label;
        std::function<void()> arrange;
        const HTTPClient* client;
        HTTPClientRequest request;
        std::function<bool(const std::exception_ptr&)> matches;
    };
    HTTPClientRequest get{"GET", server.url("/"), {}, {}, std::nullopt};
    auto quick = get;
    quick.timeout = 300ms;
    const std::vector<Case> cases = {
        {"untrusted root", [] {}, &untrusting, get,
         [](const std::exception_ptr& e) { return errorHasCode<TLSError>(e, TLSError::Code::certificateVerificationFailed); }},
        {"refused connection", [] {}, &client, {"GET", "https://127.0.0.1:" + std::to_string(closedPort) + "/", {}, {}, {}},
         [](const std::exception_ptr& e) {
             try {
                 std::rethrow_exception(e);
             } catch (const std::system_error& error) {
                 return error.code().value() == ECONNREFUSED;
             } catch (...) {
                 return false;
             }
         }},
        {"no answer in time", [&] { server.hold(); }, &client, quick, expectClientError(HTTPClientError::Code::timedOut)},
        {"closed without an answer", [&] { server.script({{200, "", true}}); }, &client, get,
         expectClientError(HTTPClientError::Code::connectionClosed)},
        {"answer past the bound", [&] { server.script({{200, "12345"}}); }, &smallClient, get,
         expectClientError(HTTPClientError::Code::responseTooLarge)},
        {"not http", [] {}, &client, {"GET", "ftp://127.0.0.1/", {}, {}, {}},
         expectClientError(HTTPClientError::Code::invalidRequest)},
        {"no host", [] {}, &client, {"GET", "https:///path", {}, {}, {}},
         expectClientError(HTTPClientError::Code::invalidRequest)},
        {"credentials in the URL", [] {}, &client, {"GET", "https://user:secret@127.0.0.1/", {}, {}, {}},
         expectClientError(HTTPClientError::Code::invalidRequest)},
        {"header that cannot be sent", [] {}, &client, {"GET", server.url("/"), {{"X-A", "a\r\nb"}}, {}, {}},
         expectClientError(HTTPClientError::Code::invalidRequest)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        item.arrange();
        auto error = failure(*item.client, item.request);
        ASSERT_TRUE(error);
        EXPECT_TRUE(item.matches(error)) << errorText(error);
        server.release();
    }
}

TEST_F(HTTPClientTest, ReadsAnAnswerFromOpenSSLsServerAndIgnoresProxySettings) {
    const auto leaf = server.authority().issue("localhost", "DNS:localhost,IP:127.0.0.1");
    TemporaryPEMFile certificate(leaf.certificate.pem());
    bssl::UniquePtr<BIO> keyBIO(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(PEM_write_bio_PrivateKey(keyBIO.get(), leaf.key.native(), nullptr, nullptr, 0, nullptr, nullptr));
    const std::uint8_t* keyBytes = nullptr;
    std::size_t keyLength = 0;
    ASSERT_TRUE(BIO_mem_contents(keyBIO.get(), &keyBytes, &keyLength));
    TemporaryPEMFile key(std::string(reinterpret_cast<const char*>(keyBytes), keyLength));

    FILE* process = ::popen(("timeout 30 openssl s_server -www -naccept 1 -accept 127.0.0.1:0 -cert " +
                             certificate.path().string() + " -key " + key.path().string() + " 2>&1")
                                .c_str(),
                            "r");
    ASSERT_TRUE(process);
    std::string port;
    char line[512];
    while (port.empty() && std::fgets(line, sizeof line, process)) {
        std::string text(line);
        if (text.rfind("ACCEPT ", 0) == 0) port = text.substr(text.rfind(':') + 1, text.find_last_not_of("\r\n") - text.rfind(':'));
    }
    ASSERT_FALSE(port.empty());

    // A proxy the environment names is never used.
    ::setenv("https_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
    auto response = send(client, {"GET", "https://localhost:" + port + "/", {}, {}, std::nullopt});
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::pclose(process);
    EXPECT_EQ(response.statusCode(), 200);
    EXPECT_EQ(response.head.version, HTTPVersion::http1_0());
    EXPECT_NE(response.body.find("s_server -www"), std::string::npos) << response.body;
}
