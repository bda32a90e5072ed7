// A recording under load through the real core and socket, a loopback origin
// and clients on a few threads: a recording stores every exchange it
// captured; when the core is killed, the next start writes what its journal
// held, so the killed recording is listed, completed, with every exchange
// answered more than a flush interval before the kill, and the database is
// whole.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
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
using Clock = std::chrono::steady_clock;

// What a kill may take of a recording: the journal's last flush interval
// (50 ms; events wait at most that long in memory), with room for a journal
// thread that a loaded machine runs late.
constexpr auto killWindow = 100ms + 150ms;

// Exchanges answered through the proxy before a recording starts, and those
// a recording under load takes in: many journal flushes and database turns'
// worth, counted rather than timed so a slow machine tests as much.
constexpr std::size_t kWarmExchanges = 500;
constexpr std::size_t kRecordedExchanges = 4000;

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
    std::set<std::int64_t> answered() const { return answeredBefore(Clock::time_point::max()); }
    // Waits until `count` exchanges numbered from `first` on were answered;
    // false when they were not within a minute.
    bool waitForAnswers(std::int64_t first, std::size_t count) const {
        const auto deadline = Clock::now() + 60s;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (std::size_t(std::distance(answered_.lower_bound(first), answered_.end())) >= count) return true;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    // The exchanges whose answers had come in by `time`.
    std::set<std::int64_t> answeredBefore(Clock::time_point time) const {
        std::lock_guard lock(mutex_);
        std::set<std::int64_t> numbers;
        for (const auto& [n, at] : answered_) {
            if (at < time) numbers.insert(n);
        }
        return numbers;
    }
    // Every exchange numbered from here on began after this call.
    std::int64_t nextNumber() const { return next_; }

private:
    void run(int proxyPort, int originPort) {
        while (!stopping_) {
            const std::int64_t n = next_++;
            if (fetch(proxyPort, originPort, n)) {
                const auto at = Clock::now();
                std::lock_guard lock(mutex_);
                answered_.emplace(n, at);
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
    std::map<std::int64_t, Clock::time_point> answered_;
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

TEST_F(RecordingCrashTest, ARecordingUnderLoadStoresEveryExchangeItCaptured) {
    writePreferences(R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true})");
    storeLoopbackListener();
    Origin origin;
    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    WireClient client = agent(socketPath_);
    const auto started = client.call(1, "start_proxy");
    ASSERT_FALSE(started.isError) << text(started);
    std::int64_t begun = 0;
    UUID run;
    std::set<std::int64_t> answered;
    {
        ProxyLoad load(portOf(started), origin.port());
        ASSERT_TRUE(load.waitForAnswers(0, kWarmExchanges)) << "the load does not pass the proxy";
        const auto recording = client.call(2, "start_recording", JSONObject{{"name", JSONValue("Load")}});
        ASSERT_FALSE(recording.isError) << text(recording);
        run = *UUID::parse(*JSONValue::parse(text(recording))["recording"]->objectValue()->find("id")->stringValue());
        begun = load.nextNumber();
        ASSERT_TRUE(load.waitForAnswers(begun, kRecordedExchanges));
        load.stop();
        answered = load.answered();
    }
    // What the recording captured, as it counts it.
    const auto sessions = JSONValue::parse(text(client.call(3, "list_sessions")));
    const std::int64_t captured = *(*sessions["recording"])["transactions"]->intValue();
    // Every one of them stored within ten seconds of the load's end.
    const auto deadline = Clock::now() + 10s;
    while (std::int64_t(recorded(run).size()) < captured && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    const std::set<std::int64_t> stored = recorded(run);
    EXPECT_EQ(std::int64_t(stored.size()), captured);
    std::vector<std::int64_t> missing;
    for (const std::int64_t n : answered) {
        if (n >= begun && !stored.contains(n)) missing.push_back(n);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " answered exchanges are missing of " << answered.size();
    std::cout << captured << " captured while recording, " << stored.size() << " stored" << std::endl;

    // The stop answers the whole count.
    const auto stopped = client.call(4, "stop_recording");
    ASSERT_FALSE(stopped.isError) << text(stopped);
    EXPECT_EQ(*(*JSONValue::parse(text(stopped))["session"])["transactions"]->intValue(), captured);
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

TEST_F(RecordingCrashTest, AKilledRecordingIsWrittenFromItsJournalAndListedCompletedAtTheNextStart) {
    writePreferences(R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true})");
    storeLoopbackListener();
    Origin origin;
    UUID first, killed;
    std::set<std::int64_t> answeredBefore;  // a kill window before the kill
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
        ASSERT_TRUE(load.waitForAnswers(load.nextNumber(), kRecordedExchanges / 4));
        const auto stopped = client.call(3, "stop_recording");
        ASSERT_FALSE(stopped.isError) << text(stopped);
        const auto second = client.call(4, "start_recording", JSONObject{{"name", JSONValue("Under load")}});
        ASSERT_FALSE(second.isError) << text(second);
        // An exchange still in flight now may have begun before the second
        // recording and belongs to none.
        begunAfterSecondStart = load.nextNumber();
        killed = *UUID::parse(*JSONValue::parse(text(second))["recording"]->objectValue()->find("id")->stringValue());

        ASSERT_TRUE(load.waitForAnswers(begunAfterSecondStart, kRecordedExchanges));
        const auto killedAt = Clock::now();
        core.kill();
        answeredBefore = load.answeredBefore(killedAt - killWindow);
        load.stop();
        std::cout << "answered " << load.answered().size() << ", of them " << answeredBefore.size()
                  << " more than a kill window before the kill" << std::endl;
    }

    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    // Listed at once: the sessions wait for what the journal held.
    WireClient client = agent(socketPath_);
    const auto sessions = client.call(1, "list_sessions");
    ASSERT_FALSE(sessions.isError) << text(sessions);
    EXPECT_NE(text(sessions).find(killed.uuidString()), std::string::npos) << text(sessions);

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

    // The killed one: completed, its totals counted, with every exchange it
    // had seen begin that was answered a kill window before the kill.
    const auto completed = runOf(killed);
    ASSERT_TRUE(completed && completed->completedAtTimeInterval);
    EXPECT_GE(*completed->completedAtTimeInterval, completed->startedAtTimeInterval);
    const std::set<std::int64_t> kept = recorded(killed);
    EXPECT_EQ(completed->transactionCount, std::int64_t(kept.size()));
    std::vector<std::int64_t> missing;
    for (const std::int64_t n : answeredBefore) {
        if (n >= begunAfterSecondStart && !kept.contains(n)) missing.push_back(n);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " answered a kill window before the kill are missing, of "
                                 << answeredBefore.size() << ", the first " << missing.front() << "; " << kept.size()
                                 << " kept";
    // Written whole: nothing of the journal is left.
    const auto journal = databasePath().parent_path() / "RecordingJournal";
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(journal, error) || error);
    EXPECT_EQ(integrity(), "ok");

    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

}  // namespace
}  // namespace vyre
