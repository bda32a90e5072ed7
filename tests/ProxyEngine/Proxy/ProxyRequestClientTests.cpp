#include <gtest/gtest.h>

#include <system_error>

#include "Platform/Foundation/URLError.hpp"
#include "ProxyEngine/Proxy/ProxyRequestClient.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

HTTPHeaders fields(std::initializer_list<HTTPHeaders::Field> list) { return HTTPHeaders(list); }

// A stand-in for the listener: once a request head is in, it does what the
// test says with the connection.
class ScriptedProxy {
public:
    using Script = std::function<void(ChannelHandlerContext&)>;
    explicit ScriptedProxy(Script script) {
        ServerBootstrap bootstrap(*group_);
        bootstrap.childChannelInitializer([script, heads = heads](const ChannelPtr& channel) {
            channel->pipeline().addHandlerSync(std::make_shared<Handler>(script, heads));
        });
        server_ = waitFor(bootstrap.bind("127.0.0.1", 0));
    }
    ~ScriptedProxy() {
        server_->close();
        group_->syncShutdownGracefully();
    }
    ProxyEndpoint endpoint() const { return {"127.0.0.1", server_->localAddress()->port()}; }

    struct Heads : Signal {
        std::vector<std::string> received;
        int closed = 0;
    };
    std::shared_ptr<Heads> heads = std::make_shared<Heads>();

private:
    class Handler final : public ChannelInboundHandler {
    public:
        Handler(Script script, std::shared_ptr<Heads> heads) : script_(std::move(script)), heads_(std::move(heads)) {}
        void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
            bytes_ += data.take<ByteBuffer>().toString();
            if (done_ || bytes_.find("\r\n\r\n") == std::string::npos) return;
            done_ = true;
            heads_->update([&] { heads_->received.push_back(bytes_); });
            script_(context);
        }
        void channelInactive(ChannelHandlerContext& context) override {
            heads_->update([&] { ++heads_->closed; });
            context.fireChannelInactive();
        }

    private:
        Script script_;
        std::shared_ptr<Heads> heads_;
        std::string bytes_;
        bool done_ = false;
    };
    std::shared_ptr<EventLoopGroup> group_ = EventLoopGroup::make(1);
    ChannelPtr server_;
};

class ProxyRequestClientTest : public InterceptingProxyFixture {
protected:
    // One send, run to its end on the main executor.
    void send(const std::string& url, const std::string& method, HeaderPairs headers, std::optional<std::string> body,
              ProxyEndpoint endpoint, bool withRoot, bool appliesRules, std::optional<UUID> id) {
        std::optional<std::string> root;
        if (withRoot) root = server->certificateAuthority()->caCertificateDER();
        runOnMain([&]() -> Task<void> {
            co_await ProxyRequestClient::send(*URL::parse(url), method, headers, body, endpoint, root, appliesRules, id,
                                              true);
        });
    }
    ProxyEndpoint endpoint() const { return {"127.0.0.1", proxyPort()}; }
};

template <class E>
std::optional<E> failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
    }
    return std::nullopt;
}

}  // namespace

TEST(ProxyRequestClientPrepareTest, TheRequestCarriesItsHostItsControlHeadersAndNothingThatFramesOrRoutesIt) {
    const auto id = UUID::random();
    const HeaderPairs callerHeaders = {{"host", "elsewhere"},
                                       {"Content-Length", "99"},
                                       {"TRANSFER-ENCODING", "chunked"},
                                       {"Connection", "keep-alive"},
                                       {"Proxy-Connection", "keep-alive"},
                                       {"X-Custom", "1"},
                                       {"x-vyre-transaction-id", "caller"},
                                       {"X-Vyre-Bypass-Rules", "0"},
                                       {"X-Vyre-Inspect", "0"},
                                       {"X-Vyre-Client-Token", "forged"}};
    const auto token = ControlHeaders::ownClientToken();
    struct Case {
        std::string url;
        std::optional<std::string> body;
        bool appliesRules;
        std::optional<UUID> id;
        // What goes out:
        bool isSecure;
        std::string serverName;
        std::int64_t port;
        std::string authority;
        std::string target;
        HTTPHeaders headers;
        HTTPHeaders connectHeaders;
    };
    const std::vector<Case> cases = {
        {"https://[::1]:8443/a%20b?q=1#frag", std::string(), false, id, true, "::1", 8443, "[::1]:8443", "/a%20b?q=1",
         fields({{"X-Custom", "1"},
                 {"Host", "[::1]:8443"},
                 {"Connection", "close"},
                 {"X-Vyre-Bypass-Rules", "1"},
                 {"X-Vyre-Transaction-ID", id.uuidString()},
                 {"Content-Length", "0"}}),
         fields({{"X-Vyre-Inspect", "1"}, {"X-Vyre-Client-Token", token}})},
        {"http://Shop.example/p?x#f", std::nullopt, true, std::nullopt, false, "Shop.example", 80, "Shop.example:80",
         "http://Shop.example/p?x",
         fields({{"X-Custom", "1"}, {"Host", "Shop.example:80"}, {"Connection", "close"}, {"X-Vyre-Inspect", "1"}}),
         {}},
        {"http://127.0.0.1:8080", std::string("abc"), true, id, false, "127.0.0.1", 8080, "127.0.0.1:8080",
         "http://127.0.0.1:8080",
         fields({{"X-Custom", "1"},
                 {"Host", "127.0.0.1:8080"},
                 {"Connection", "close"},
                 {"X-Vyre-Inspect", "1"},
                 {"X-Vyre-Transaction-ID", id.uuidString()},
                 {"X-Vyre-Client-Token", token},
                 {"Content-Length", "3"}}),
         {}},
        {"https://[fe80::1%25en0]:9", std::nullopt, true, std::nullopt, true, "fe80::1%en0", 9, "[fe80::1%25en0]:9", "/",
         fields({{"X-Custom", "1"}, {"Host", "[fe80::1%25en0]:9"}, {"Connection", "close"}}),
         fields({{"X-Vyre-Inspect", "1"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto request =
            ProxyRequestClient::prepare(*URL::parse(c.url), "GET", callerHeaders, c.body, c.appliesRules, c.id, true);
        EXPECT_EQ(request.isSecure, c.isSecure);
        EXPECT_EQ(request.serverName, c.serverName);
        EXPECT_EQ(request.port, c.port);
        EXPECT_EQ(request.authority, c.authority);
        EXPECT_EQ(request.head.uri, c.target);
        EXPECT_EQ(request.head.method, "GET");
        EXPECT_EQ(request.head.headers, c.headers);
        EXPECT_EQ(request.connectHeaders, c.connectHeaders);
    }
}

TEST(ProxyRequestClientPrepareTest, AURLItCannotSendOrAMethodHTTPDoesNotAllowFailsBeforeAnyConnection) {
    for (const std::string url : {"file:///etc/hosts", "ftp://example.com/x", "/relative/path", "mailto:someone@example.com"}) {
        SCOPED_TRACE(url);
        const auto error = failureOf<URLError>([&] {
            ProxyRequestClient::prepare(*URL::parse(url), "GET", {}, std::nullopt, true, std::nullopt, true);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), URLError::Code::badURL);
    }
    for (const std::string method : {"", "GE T", "GET\r\n", "G\"T"}) {
        SCOPED_TRACE(method);
        const auto error = failureOf<ProxyRequestClientError>([&] {
            ProxyRequestClient::prepare(*URL::parse("http://example.com/"), method, {}, std::nullopt, true,
                                        std::nullopt, true);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->value(), ProxyRequestClientError::Case::invalidMethod);
        EXPECT_STREQ(error->what(),
                     "The method is empty or has a space or another character HTTP doesn\u2019t allow, so Vyre "
                     "didn\u2019t send the request.");
    }
}

TEST_F(ProxyRequestClientTest, PlainAndSecureSendsAreCapturedUnderTheirIdsWithoutTheirControlHeaders) {
    Origin plain;
    Origin secure(originTLS);
    startIntercepting();  // nothing inspected: the sends force it
    const auto plainId = UUID::random();
    const auto secureId = UUID::random();
    const auto addressId = UUID::random();
    send("http://127.0.0.1:" + std::to_string(plain.port()) + "/headers?a=1", "GET", {{"X-Custom", "1"}}, std::nullopt,
         endpoint(), false, false, plainId);
    send("https://localhost:" + std::to_string(secure.port()) + "/headers", "PATCH", {{"X-Custom", "2"}},
         std::string("hello"), endpoint(), true, true, secureId);
    // An address: no server name on either leg, certificates checked against it.
    send("https://127.0.0.1:" + std::to_string(secure.port()) + "/headers", "GET", {}, std::nullopt, endpoint(), true,
         true, addressId);
    const auto transactions = settled(3);
    ASSERT_EQ(transactions.size(), 3u);  // the tunnels are intercepted, so not recorded themselves
    struct Expected {
        UUID id;
        std::string method;
        bool isHTTPS;
        std::string originSaw;
    };
    for (const auto& [id, method, isHTTPS, originSaw] :
         {Expected{plainId, "GET", false, "X-Custom,Host,Connection"},
          Expected{secureId, "PATCH", true, "X-Custom,Host,Connection,Content-Length"},
          Expected{addressId, "GET", true, "Host,Connection"}}) {
        SCOPED_TRACE(method);
        const auto t = store.transaction(id);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->method(), method);
        EXPECT_TRUE(t->isSentByVyre());
        EXPECT_FALSE(t->clientApp());
        EXPECT_EQ(t->isHTTPS(), isHTTPS);
        EXPECT_EQ(t->connectionState(), ConnectionState::completed);
        ASSERT_TRUE(t->responseBody());
        EXPECT_EQ(t->responseBody()->view(), originSaw);
    }
    EXPECT_EQ(store.transaction(secureId)->requestBody()->view(), "hello");
}

TEST_F(ProxyRequestClientTest, EachWayASendCanFailEndsItWithItsError) {
    Origin secure(originTLS);
    startIntercepting();
    const auto secureURL = "https://localhost:" + std::to_string(secure.port()) + "/x";
    const auto plainURL = "http://127.0.0.1:" + std::to_string(secure.port()) + "/x";
    ScriptedProxy refusing([](ChannelHandlerContext& context) {
        context.writeAndFlush(ByteBuffer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    });
    ScriptedProxy hangingUp([](ChannelHandlerContext& context) { context.close(); });
    struct Case {
        std::string label;
        std::function<void()> send;
        std::function<bool(std::exception_ptr)> expected;
    };
    auto urlError = [](URLError::Code code) {
        return [code](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const URLError& e) {
                return e.code() == code;
            } catch (...) {
                return false;
            }
        };
    };
    auto invalidHeader = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const ProxyRequestClientError& e) {
            return e.value() == ProxyRequestClientError::Case::invalidHeader;
        } catch (...) {
            return false;
        }
    };
    const HeaderPairs badHeader = {{"X-Bad", "one\r\nX-Injected: two"}};
    const std::vector<Case> cases = {
        {"a header with a line break, plain", [&] { send(plainURL, "GET", badHeader, std::nullopt, endpoint(), false, true, std::nullopt); },
         invalidHeader},
        {"a header with a line break, inside the tunnel",
         [&] { send(secureURL, "GET", badHeader, std::nullopt, endpoint(), true, true, std::nullopt); }, invalidHeader},
        {"nothing listens", [&] { send(plainURL, "GET", {}, std::nullopt, {"127.0.0.1", unusedPort()}, false, true, std::nullopt); },
         [](std::exception_ptr error) {
             try {
                 std::rethrow_exception(error);
             } catch (const std::system_error& e) {
                 return e.code() == std::errc::connection_refused;
             } catch (...) {
                 return false;
             }
         }},
        {"the CONNECT refused", [&] { send(secureURL, "GET", {}, std::nullopt, refusing.endpoint(), true, true, std::nullopt); },
         urlError(URLError::Code::cannotConnectToHost)},
        {"the connection ends first", [&] { send(plainURL, "GET", {}, std::nullopt, hangingUp.endpoint(), false, true, std::nullopt); },
         urlError(URLError::Code::networkConnectionLost)},
        {"the proxy's root not trusted", [&] { send(secureURL, "GET", {}, std::nullopt, endpoint(), false, true, std::nullopt); },
         [](std::exception_ptr error) {
             try {
                 std::rethrow_exception(error);
             } catch (const TLSError& e) {
                 return e.code() == TLSError::Code::certificateVerificationFailed;
             } catch (...) {
                 return false;
             }
         }},
    };
    for (const auto& [label, attempt, expected] : cases) {
        SCOPED_TRACE(label);
        std::exception_ptr error;
        try {
            attempt();
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        EXPECT_TRUE(expected(error)) << describeError(error);
    }
    // No header line was ever injected into what reached the origin.
    EXPECT_EQ(secure.stats->requests, 0);
}

TEST_F(ProxyRequestClientTest, CancellingTheSendingTaskWhileItWaitsClosesItsConnection) {
    startIntercepting();
    ScriptedProxy silent([](ChannelHandlerContext&) {});
    std::exception_ptr error;
    bool done = false;
    auto task = spawnOnMain([&]() -> Task<void> {
        try {
            co_await ProxyRequestClient::send(*URL::parse("http://example.test/"), "GET", {}, std::nullopt,
                                              silent.endpoint(), std::nullopt, true, std::nullopt, true);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    ASSERT_TRUE(mainExecutor().runUntil([&] {
        std::lock_guard lock(silent.heads->mutex());
        return !silent.heads->received.empty();
    }));
    {
        std::lock_guard lock(silent.heads->mutex());
        EXPECT_TRUE(silent.heads->received[0].starts_with("GET http://example.test/ HTTP/1.1\r\n"));
    }
    task.cancel();
    ASSERT_TRUE(mainExecutor().runUntil([&] { return done; }));
    ASSERT_TRUE(error);
    // The cancel can land before the task has begun waiting for the answer
    // (the cancellation error) or while it waits (the connection was lost).
    try {
        std::rethrow_exception(error);
    } catch (const URLError& e) {
        EXPECT_EQ(e.code(), URLError::Code::networkConnectionLost);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
        ADD_FAILURE() << describeError(error);
    }
    ASSERT_TRUE(mainExecutor().runUntil([&] {
        std::lock_guard lock(silent.heads->mutex());
        return silent.heads->closed == 1;
    }));
}
