#include <gtest/gtest.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "CertificateTestSupport.hpp"
#include "Platform/Foundation/Async.hpp"
#include "ProxyEngine/Certificates/CertificateStore.hpp"

using namespace vyre;
using namespace vyre::support;

namespace {

class CertificateStoreTest : public ::testing::Test {
protected:
    TemporaryDataHome home;
    std::shared_ptr<const CertificateAuthority> authority = std::make_shared<CertificateAuthority>();

    std::shared_ptr<CertificateStore> makeStore(int maxSize) {
        return std::make_shared<CertificateStore>(authority, maxSize);
    }
};

// Tells a cached leaf from a newly minted one by object identity. It keeps a
// reference to every leaf it saw, so no address is reused for a new one.
struct Probe {
    CertificateStore& store;
    std::map<std::string, LeafCredentials> seen;

    // Whether `host` came from the cache.
    bool isHit(const std::string& host) {
        auto leaf = store.certificate(host);
        auto found = seen.find(host);
        bool hit = found != seen.end() && found->second.certificate.get() == leaf.certificate.get();
        EXPECT_EQ(hit, found != seen.end() && found->second.privateKey.get() == leaf.privateKey.get());
        seen[host] = std::move(leaf);
        return hit;
    }
};

}  // namespace

TEST_F(CertificateStoreTest, LeastRecentlyUsedEviction) {
    struct Step {
        std::string host;
        bool hit;
    };
    struct Case {
        const char* name;
        int maxSize;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"asking again refreshes A, so D evicts B",
         3,
         {{"A", false}, {"B", false}, {"C", false}, {"A", true}, {"D", false}, {"A", true}, {"C", true},
          {"D", true}, {"B", false}}},
        {"letter case makes two hosts", 4, {{"a.example", false}, {"A.example", false}, {"a.example", true}}},
        {"capacity 0 keeps the latest leaf",
         0,
         {{"A", false}, {"A", true}, {"B", false}, {"B", true}, {"A", false}}},
        {"negative capacity keeps the latest leaf", -5, {{"A", false}, {"A", true}, {"B", false}, {"A", false}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto store = makeStore(test.maxSize);
        Probe probe{*store, {}};
        for (std::size_t i = 0; i < test.steps.size(); ++i) {
            EXPECT_EQ(probe.isHit(test.steps[i].host), test.steps[i].hit) << "step " << i << " " << test.steps[i].host;
        }
    }
}

TEST_F(CertificateStoreTest, TwoHundredLeavesStayAndTheOldestIsMintedAgain) {
    auto store = makeStore(200);
    Probe probe{*store, {}};
    auto host = [](int i) { return "host" + std::to_string(i) + ".example"; };
    for (int i = 0; i <= 200; ++i) ASSERT_FALSE(probe.isHit(host(i)));
    for (int i = 1; i <= 200; ++i) EXPECT_TRUE(probe.isHit(host(i))) << i;
    EXPECT_FALSE(probe.isHit(host(0)));
}

TEST_F(CertificateStoreTest, SameHostGivesTheSameObjectsAndAMatchingPair) {
    auto store = makeStore(200);
    auto first = store->certificate("example.com");
    auto second = store->certificate("example.com");
    EXPECT_EQ(first.certificate.get(), second.certificate.get());
    EXPECT_EQ(first.privateKey.get(), second.privateKey.get());

    bssl::UniquePtr<X509> x509(X509_parse_from_buffer(first.certificate.get()));
    ASSERT_TRUE(x509);
    EXPECT_EQ(X509_check_private_key(x509.get(), first.privateKey.get()), 1);
    EXPECT_EQ(X509_check_host(x509.get(), "example.com", 11, 0, nullptr), 1);
}

TEST_F(CertificateStoreTest, FailedMintLeavesTheCacheAsItWas) {
    auto store = makeStore(2);
    Probe probe{*store, {}};
    probe.isHit("A");
    probe.isHit("B");
    EXPECT_THROW(store->certificate("caf\xC3\xA9.example"), std::invalid_argument);
    EXPECT_THROW(store->certificate("caf\xC3\xA9.example"), std::invalid_argument);
    // Order is still A (oldest), B: C evicts A.
    EXPECT_FALSE(probe.isHit("C"));
    EXPECT_TRUE(probe.isHit("B"));
    EXPECT_FALSE(probe.isHit("A"));
}

TEST_F(CertificateStoreTest, RootIsConvertedOnceAndOutlivesClearCache) {
    auto store = makeStore(200);
    auto root = store->caCertificate();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(CRYPTO_BUFFER_data(root.get())), CRYPTO_BUFFER_len(root.get())),
              authority->caCertificateDER());
    Probe probe{*store, {}};
    probe.isHit("example.com");
    store->clearCache();
    EXPECT_EQ(store->caCertificate().get(), root.get());
    EXPECT_FALSE(probe.isHit("example.com"));
}

TEST_F(CertificateStoreTest, ConcurrentMissesForOneHostMintOnce) {
    auto store = makeStore(200);
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::vector<std::future<LeafCredentials>> results;
    for (int i = 0; i < 8; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            go.wait();
            return store->certificate("shared.example");
        }));
    }
    start.set_value();
    std::vector<LeafCredentials> leaves;
    for (auto& result : results) leaves.push_back(result.get());
    for (const auto& leaf : leaves) EXPECT_EQ(leaf.certificate.get(), leaves[0].certificate.get());
}

// Different hosts mint side by side; each host is still minted once, so
// every caller of a host gets the same leaf.
TEST_F(CertificateStoreTest, ParallelMintsOfManyHostsMintEachHostOnce) {
    auto store = makeStore(200);
    constexpr int kHosts = 16;
    constexpr int kThreads = 8;
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::vector<std::future<std::vector<LeafCredentials>>> results;
    for (int t = 0; t < kThreads; ++t) {
        results.push_back(std::async(std::launch::async, [&, t] {
            go.wait();
            std::vector<LeafCredentials> leaves(kHosts);
            // Each thread walks the hosts from another starting point.
            for (int i = 0; i < kHosts; ++i) {
                const int host = (i + t * 5) % kHosts;
                leaves[host] = store->certificate("host" + std::to_string(host) + ".example");
            }
            return leaves;
        }));
    }
    start.set_value();
    std::vector<std::vector<LeafCredentials>> byThread;
    for (auto& result : results) byThread.push_back(result.get());
    std::set<const CRYPTO_BUFFER*> distinct;
    for (int host = 0; host < kHosts; ++host) {
        for (const auto& leaves : byThread) {
            EXPECT_EQ(leaves[host].certificate.get(), byThread[0][host].certificate.get()) << host;
            EXPECT_EQ(leaves[host].privateKey.get(), byThread[0][host].privateKey.get()) << host;
        }
        distinct.insert(byThread[0][host].certificate.get());
    }
    EXPECT_EQ(distinct.size(), std::size_t{kHosts});
}

TEST_F(CertificateStoreTest, AsyncCallResumesOnTheCallersLoop) {
    auto store = makeStore(200);
    asio::io_context loop;
    std::thread::id loopThread;
    std::vector<LeafCredentials> leaves;
    std::vector<std::thread::id> resumedOn;
    std::string failure;
    asio::co_spawn(
        loop,
        [&]() -> Task<void> {
            loopThread = std::this_thread::get_id();
            for (int i = 0; i < 2; ++i) {  // a miss, then a hit
                auto leaf = co_await store->certificateAsync("async.example");
                leaves.push_back(std::move(leaf));
                resumedOn.push_back(std::this_thread::get_id());
            }
            try {
                co_await store->certificateAsync("\xFF");
            } catch (const std::invalid_argument& error) {
                failure = error.what();
            }
        },
        asio::detached);
    loop.run();
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_EQ(leaves[0].certificate.get(), leaves[1].certificate.get());
    EXPECT_EQ(resumedOn[0], loopThread);
    EXPECT_EQ(resumedOn[1], loopThread);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(store->certificate("async.example").certificate.get(), leaves[0].certificate.get());
}

// The forms the store hands out complete a TLS handshake that a client
// trusting only the root verifies for the host name.
TEST_F(CertificateStoreTest, LeafServesAVerifiedTLSHandshake) {
    auto store = makeStore(200);
    auto leaf = store->certificate("tls.example");
    auto root = store->caCertificate();

    bssl::UniquePtr<SSL_CTX> serverContext(SSL_CTX_new(TLS_method()));
    CRYPTO_BUFFER* chain[] = {leaf.certificate.get(), root.get()};
    ASSERT_TRUE(SSL_CTX_set_chain_and_key(serverContext.get(), chain, 2, leaf.privateKey.get(), nullptr));
    SSL_CTX_set_min_proto_version(serverContext.get(), TLS1_2_VERSION);

    bssl::UniquePtr<SSL_CTX> clientContext(SSL_CTX_new(TLS_method()));
    bssl::UniquePtr<X509> rootX509(X509_parse_from_buffer(root.get()));
    ASSERT_TRUE(X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext.get()), rootX509.get()));
    SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);

    bssl::UniquePtr<SSL> server(SSL_new(serverContext.get()));
    bssl::UniquePtr<SSL> client(SSL_new(clientContext.get()));
    ASSERT_TRUE(SSL_set1_host(client.get(), "tls.example"));
    SSL_set_tlsext_host_name(client.get(), "tls.example");
    BIO *clientEnd = nullptr, *serverEnd = nullptr;
    ASSERT_TRUE(BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0));
    SSL_set_bio(client.get(), clientEnd, clientEnd);
    SSL_set_bio(server.get(), serverEnd, serverEnd);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    bool clientDone = false, serverDone = false;
    for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
        if (!clientDone) {
            int r = SSL_do_handshake(client.get());
            clientDone = r == 1;
            ASSERT_TRUE(clientDone || SSL_get_error(client.get(), r) == SSL_ERROR_WANT_READ)
                << "client: " << X509_verify_cert_error_string(SSL_get_verify_result(client.get()));
        }
        if (!serverDone) {
            int r = SSL_do_handshake(server.get());
            serverDone = r == 1;
            ASSERT_TRUE(serverDone || SSL_get_error(server.get(), r) == SSL_ERROR_WANT_READ);
        }
    }
    EXPECT_TRUE(clientDone && serverDone);
    EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
}
