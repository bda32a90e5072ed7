// A recording of real traffic: curl through the coordinator's listener,
// plain and intercepted, and a WebSocket exchange in an intercepted tunnel;
// the database then holds one run equal to what the traffic store held.

#include <gtest/gtest.h>

#include "ProxyEngine/Proxy/TestSite.hpp"
#include "Sending/SendingTestSupport.hpp"
#include "VyreCoreKit/Recording/CaptureRecorder.hpp"

namespace vyre::testing {
namespace {

class RecordingLoopbackTests : public CoordinatorFixture {};

TEST_F(RecordingLoopbackTests, ARecordedRunHoldsTheTransactionsBodiesAndMessagesTheStoreHeldInOrder) {
    auto& trust = OriginTrust::shared();
    TestSite site(trust.serverTLS, {{"/page", {"text/html", "<p>inspected</p>"}}});
    Origin origin;
    startCoordinator();
    makeDatabase();
    TemporaryPEMFile vyreRoot(coordinator->proxyListener().certificate->pem());
    const auto plain = "http://127.0.0.1:" + std::to_string(origin.port());
    const auto inspected = "https://localhost:" + std::to_string(site.port());

    ASSERT_EQ(runServingMain(curl(proxyOption() + plain + "/before")).exitCode, 0);
    settled(1);

    const std::filesystem::path journal = database->path().string() + ".journal";
    auto recorder = CaptureRecorder::make(CaptureStore(database), journal);
    recorder->setOnRecordingChange([&](bool recording) { coordinator->recordingStateChanged(recording); });
    CaptureMetadata metadata;
    metadata.name = "Loopback";
    recorder->start(metadata, Space::defaultID, std::nullopt,
                    [&] { return std::optional<RecordingSubscription>(coordinator->recordingEvents()); });
    EXPECT_TRUE(coordinator->isRecordingSession());

    ASSERT_EQ(runServingMain(curl(proxyOption() + "-d 'posted' " + plain + "/plain?a=1")).exitCode, 0);
    ASSERT_EQ(runServingMain(curl(proxyOption() + "--proxy-header 'X-Vyre-Inspect: 1' --cacert " +
                                  vyreRoot.path().string() + " " + inspected + "/page"))
                  .exitCode,
              0);
    {
        const auto root = TLSCertificate::fromPEM(coordinator->proxyListener().certificate->pem());
        TunnelClient client(proxyPort(), "localhost:" + std::to_string(site.port()), root);
        const std::vector<TestFrame> frames = {{true, false, 0x1, "hello"}, {true, false, 0x2, std::string("\x00\xff", 2)},
                                               {true, false, 0x1, std::string(5000, 'w')}};
        std::string upgrade = "GET /ws HTTP/1.1\r\nHost: localhost:" + std::to_string(site.port()) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
        client.send(upgrade);
        ASSERT_TRUE(client.waitUntilReceived("\r\n\r\n"));
        for (const auto& frame : frames) client.send(encodeTestFrame(frame, true));
        ASSERT_TRUE(client.received->signal.waitUntil([&] {
            auto bytes = client.received->bytes;
            bytes.erase(0, bytes.find("\r\n\r\n") + 4);
            return takeTestFrames(bytes).size() >= frames.size();
        }));
        auto& store = coordinator->trafficStore();
        ASSERT_TRUE(mainExecutor().runUntil([&] {
            const auto& all = store.transactions();
            return all.size() == 4 && all[3]->webSocketMessages().size() == 2 * frames.size();
        }, std::chrono::seconds(30)));
    }
    settled(3);

    // Stopped at once: whatever is still queued is written before it returns.
    const auto stopped = await([&] { return recorder->stop(); });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->failedWrites, 0);
    EXPECT_FALSE(coordinator->isRecordingSession());

    const CaptureStore captures(database);
    const auto runs = database->read([](Database& db) { return Query<CaptureRunRecord>().fetchAll(db); });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, stopped->id);
    EXPECT_EQ(runs[0].name, "Loopback");
    EXPECT_EQ(runs[0].transactionCount, 3);
    EXPECT_EQ(runs[0].webSocketMessageCount, 6);
    EXPECT_TRUE(runs[0].clientSummary);

    const auto& all = coordinator->trafficStore().transactions();
    const std::vector<TransactionPtr> live(all.begin() + 1, all.end());  // the one before the start is not in the run
    const auto records = captures.transactionRecords(stopped->id);
    ASSERT_EQ(records.size(), live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
        const auto& t = *live[i];
        SCOPED_TRACE(t.url().absoluteString());
        EXPECT_EQ(records[i], HttpTransactionRecord::fromTransaction(t, stopped->id));
        const auto stored = [&](HTTPBodyPhase phase) {
            auto payload = captures.payload(t.id(), phase);
            return payload ? std::optional<std::string>(std::string(payload->payloadData.view())) : std::nullopt;
        };
        const auto bytes = [](const std::optional<SharedBytes>& body) {
            return body ? std::optional<std::string>(std::string(body->view())) : std::nullopt;
        };
        EXPECT_EQ(stored(HTTPBodyPhase::request), bytes(t.requestBody()));
        EXPECT_EQ(stored(HTTPBodyPhase::response), bytes(t.responseBody()));

        const auto messages = captures.webSocketMessageRows(t.id(), 100, 0);
        ASSERT_EQ(messages.size(), t.webSocketMessages().size());
        for (std::size_t m = 0; m < messages.size(); ++m) {
            const auto& message = t.webSocketMessages()[m];
            EXPECT_EQ(messages[m].id, message.id);
            EXPECT_EQ(messages[m].sortOrder, std::int64_t(m));
            EXPECT_EQ(messages[m].directionRawValue, rawValue(message.direction));
            EXPECT_EQ(captures.webSocketPayload(message.id)->payloadData, message.payload);
        }
    }
    EXPECT_EQ(std::string(captures.payload(live[0]->id(), HTTPBodyPhase::request)->payloadData.view()), "posted");
    EXPECT_EQ(std::string(captures.payload(live[1]->id(), HTTPBodyPhase::response)->payloadData.view()), "<p>inspected</p>");
    // Written whole: the journal is gone.
    EXPECT_FALSE(CaptureRecorder::hasJournal(journal));
    std::error_code ignored;
    std::filesystem::remove_all(journal, ignored);
}

}  // namespace
}  // namespace vyre::testing
