// A recording when the core is killed under load: after SIGKILL and a new
// start the database is whole, a recording stopped earlier is kept whole, and
// the killed one is there, completed once the next recording starts, with
// every exchange answered more than a moment before the kill.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreProcessSupport.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

// GET requests through the proxy on a few threads, one connection each, to
// "/load?n=<n>" of the origin; keeps the numbers that were answered.
class ProxyLoad {
public:
    ProxyLoad(int proxyPort, int originPort, int threadCount = 4) {
        for (int i = 0; i < threadCount; ++i) threads_.emplace_back([this, proxyPort, originPort] { run(proxyPort, originPort); });
    }
    ~ProxyLoad() { stop(); }
    void stop() {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    std::set<std::int64_t> answered() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    // Every exchange numbered from here on began after this call.
    std::int64_t nextNumber() const { return next_; }

private:
    void run(int proxyPort, int originPort) {
        while (!stopping_) {
            const std::int64_t n = next_++;
            if (fetch(proxyPort, originPort, n)) {
                std::lock_guard lock(mutex_);
                answered_.insert(n);
            }
        }
    }
    static bool fetch(int proxyPort, int originPort, std::int64_t n) {
        FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(proxyPort));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::this_thread::sleep_for(10ms);  // the core is gone
            return false;
        }
        const std::string host = "127.0.0.1:" + std::to_string(originPort);
        const std::string request = "GET http://" + host + "/load?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: close\r\n\r\n";
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::string answer;
        for (;;) {
            auto more = readSome(fd.get(), 5000ms);
            if (more.empty()) break;
            answer += more;
        }
        return answer.starts_with("HTTP/1.1 200") && answer.ends_with("hello");
    }

    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> next_{0};
    mutable std::mutex mutex_;
    std::set<std::int64_t> answered_;
    std::vector<std::thread> threads_;
};

std::int64_t numberIn(const std::string& url) {
    const auto at = url.rfind("n=");
    return at == std::string::npos ? -1 : std::stoll(url.substr(at + 2));
}

class RecordingCrashTest : public CoreProcessTest {
protected:
    // The numbers of the run's stored exchanges, read beside the core.
    std::set<std::int64_t> recorded(const UUID& run) const {
        DatabaseConfiguration configuration;
        configuration.readOnly = true;
        return DatabasePool::open(databasePath(), configuration)->read([&](Database& db) {
            std::set<std::int64_t> numbers;
            for (const auto& record : Query<HttpTransactionRecord>()
                                          .filter(HttpTransactionRecord::TableColumns::captureRunId.equals(run))
                                          .fetchAll(db))
                numbers.insert(numberIn(record.urlString));
            return numbers;
        });
    }
    static std::string text(const ToolResult& result) { return result.texts.empty() ? "" : result.texts[0]; }
    static WireClient agent(const std::string& socket) {
        WireClient client(socket);
        client.send(MCPWire::Hello{MCPWire::version, MCPWire::Role::mcp, "1.0", ClientIdentity{"Claude Code", "2.0"}, 1});
        if (!client.next()) throw std::runtime_error("no welcome");
        return client;
    }
    static int portOf(const ToolResult& started) {
        const auto answer = JSONValue::parse(text(started));
        const auto endpoint = *answer.objectValue()->find("endpoint")->stringValue();
        return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    }
};

TEST_F(RecordingCrashTest, AKilledCoreKeepsWhatWasRecordedAMomentBeforeAndTheNextRecordingCompletesIt) {
    writePreferences(R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true})");
    storeLoopbackListener();
    Origin origin;
    UUID first, killed;
    std::set<std::int64_t> answeredBefore;  // 1.5 s before the kill
    std::int64_t begunAfterSecondStart = 0;  // numbers from here began after the second recording started
    {
        CoreProcess core(environment());
        ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
        WireClient client = agent(socketPath_);
        const auto started = client.call(1, "start_proxy");
        ASSERT_FALSE(started.isError) << text(started);
        ProxyLoad load(portOf(started), origin.port());

        // A recording stopped under load, then a second one, killed under load.
        const auto recording = client.call(2, "start_recording", JSONObject{{"name", JSONValue("Stopped")}});
        ASSERT_FALSE(recording.isError) << text(recording);
        first = *UUID::parse(*JSONValue::parse(text(recording))["recording"]->objectValue()->find("id")->stringValue());
        std::this_thread::sleep_for(500ms);
        const auto stopped = client.call(3, "stop_recording");
        ASSERT_FALSE(stopped.isError) << text(stopped);
        const auto second = client.call(4, "start_recording", JSONObject{{"name", JSONValue("Under load")}});
        ASSERT_FALSE(second.isError) << text(second);
        // An exchange still in flight now may have begun before the second
        // recording and belongs to none.
        begunAfterSecondStart = load.nextNumber();
        killed = *UUID::parse(*JSONValue::parse(text(second))["recording"]->objectValue()->find("id")->stringValue());

        std::this_thread::sleep_for(1500ms);
        answeredBefore = load.answered();
        std::this_thread::sleep_for(1500ms);
        core.kill();
        load.stop();
        std::cout << "answered " << load.answered().size() << ", of them " << answeredBefore.size()
                  << " 1.5 s before the kill" << std::endl;
    }

    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    DatabaseConfiguration readOnly;
    readOnly.readOnly = true;
    const auto database = DatabasePool::open(databasePath(), readOnly);
    const auto integrity = [&] {
        return database->read([](Database& db) { return db.fetchValue<std::string>("PRAGMA integrity_check"); });
    };
    EXPECT_EQ(integrity(), "ok");
    const auto runOf = [&](const UUID& id) { return database->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, id); }); };

    // The stopped recording holds what was answered before its stop, and
    // only exchanges that began before it (a few more may end after).
    const std::set<std::int64_t> stoppedRows = recorded(first);
    ASSERT_FALSE(stoppedRows.empty());
    const auto stoppedRun = runOf(first);
    ASSERT_TRUE(stoppedRun && stoppedRun->completedAtTimeInterval);
    EXPECT_EQ(stoppedRun->transactionCount, std::int64_t(stoppedRows.size()));

    // The killed one: its row is there, still open, with every exchange
    // answered 1.5 s before the kill that it had seen begin.
    const auto open = runOf(killed);
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->completedAtTimeInterval);
    const std::set<std::int64_t> kept = recorded(killed);
    std::vector<std::int64_t> missing;
    for (const std::int64_t n : answeredBefore) {
        if (n >= begunAfterSecondStart && !kept.contains(n)) missing.push_back(n);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " answered 1.5 s before the kill are missing, of "
                                 << answeredBefore.size() << ", the first " << missing.front() << "; " << kept.size()
                                 << " kept";

    // The next recording completes the run left open, its totals recounted.
    WireClient client = agent(socketPath_);
    ASSERT_FALSE(client.call(1, "start_proxy").isError);
    const auto next = client.call(2, "start_recording");
    ASSERT_FALSE(next.isError) << text(next);
    const auto stopped = client.call(3, "stop_recording");
    ASSERT_FALSE(stopped.isError) << text(stopped);
    const auto completed = runOf(killed);
    ASSERT_TRUE(completed && completed->completedAtTimeInterval);
    EXPECT_GE(*completed->completedAtTimeInterval, completed->startedAtTimeInterval);
    EXPECT_EQ(completed->transactionCount, std::int64_t(kept.size()));
    const auto sessions = client.call(4, "list_sessions");
    EXPECT_NE(text(sessions).find(killed.uuidString()), std::string::npos) << text(sessions);
    EXPECT_EQ(integrity(), "ok");

    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

}  // namespace
}  // namespace vyre
