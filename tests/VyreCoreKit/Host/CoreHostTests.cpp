// The core host in this process: over a real socket in a private folder, a
// real (temporary) database, stand-in proxy servers and a clock the tests
// move by hand.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "HostTestSupport.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreCoreKit/Host/CoreHost.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"
#include "VyreMCPProtocol/Socket/SocketLock.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyreMCPProtocol/Wire/WireFraming.hpp"
#include "VyreMCPServer/Server/Registry.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using testing::FakeServerFactory;
using testing::ManualSleepClock;
using testing::SocketAgent;

const UUID kWorkSpace = UUID::parse("6A3C1F0E-3B7D-4C55-9E2A-0D4F7B1C2E11").value();

// An app session the test ends and whose tool answers it scripts; with a
// wind-down, it stays attached after its frames end until that stream ends.
class FakeAppSession final : public CoreHost::AppSession {
public:
    FakeAppSession(std::optional<std::string> answer, std::shared_ptr<AsyncStream<int>> windDown)
        : answer_(std::move(answer)), windDown_(std::move(windDown)) {}
    Task<void> run(AsyncStream<WireFrame> frames) override {
        while (auto frame = co_await frames.next()) {
        }
        if (windDown_) {
            while (co_await windDown_->next()) {
            }
        }
    }
    Task<std::optional<ToolResult>> callTool(std::string tool, JSONValue, ToolClient) override {
        if (!answer_) co_return std::nullopt;
        co_return ToolResult{{*answer_ + " " + tool}};
    }

private:
    std::optional<std::string> answer_;
    std::shared_ptr<AsyncStream<int>> windDown_;
};

// The database file of a test: missing, without the configuration row, or
// with one naming `kWorkSpace` and the given configuration.
enum class DatabaseFile { none, withoutRow, withRow };

class CoreHostTest : public ::testing::Test {
protected:
    CoreHostTest() { testing::mainExecutor(); }
    ~CoreHostTest() override {
        if (host_ && host_->server()) host_->stop();
        testing::mainExecutor().drain();
    }

    void makeDatabase(DatabaseFile file, ProxyConfiguration configuration = ProxyConfiguration::coreDefault()) {
        databasePath_ = folder_.path() / "Vyre.sqlite";
        if (file == DatabaseFile::none) return;
        pool_ = VyreDatabase::openDatabase(*databasePath_);
        if (file == DatabaseFile::withRow) {
            pool_->write([&](Database& db) {
                ConfigurationStore::writeConfiguration(configuration, db);
                ConfigurationStore::writeActiveSpaceId(kWorkSpace, db);
            });
        }
    }

    std::shared_ptr<CoreHost>& makeHost() {
        CoreHost::Services services;
        services.socketPath = socketPath_;
        services.databasePath = databasePath_;
        services.appVersion = "2.1 (417)";
        services.idleTimeout = idleTimeout_;
        services.switches = MCPSwitches{[this] { return mcpEnabled_; }, [this] { return allowsControl_; },
                                         [this] { return false; }, {}};
        services.approvalDefaults = PreferenceDomain("com.vyre.CoreHostTests");
        if (canAsk_) {
            services.canAskForApproval = [answer = *canAsk_]() -> Task<bool> { co_return answer; };
        }
        if (writes_) {
            auto writer = *writes_ ? pool_ : nullptr;
            services.writes = [writer]() -> Task<std::shared_ptr<DatabasePool>> { co_return writer; };
        }
        if (accessOf_) {
            services.spaceAccess = CoreSpaceAccess{
                [accessOf = accessOf_](UUID space) -> Task<SpaceAccess> { co_return accessOf(space); },
                [](UUID) -> Task<WorkspaceMutationSettlement> {
                    co_return WorkspaceMutationSettlement::synchronized(SpaceAccess::personal);
                }};
        } else if (spaceAccess_) {
            services.spaceAccess = CoreSpaceAccess{
                [access = *spaceAccess_](UUID) -> Task<SpaceAccess> { co_return access; },
                [](UUID) -> Task<WorkspaceMutationSettlement> {
                    co_return WorkspaceMutationSettlement::synchronized(SpaceAccess::personal);
                }};
        }
        auto answers = appAnswers_;
        services.appSessions = [answers, windDown = windDown_](std::function<void(WireFrame)>) {
            auto answer = answers->empty() ? std::nullopt : answers->front();
            if (!answers->empty()) answers->erase(answers->begin());
            return std::make_shared<FakeAppSession>(answer, std::exchange(*windDown, nullptr));
        };
        services.appSignature = appSignature_;
        services.clock = clock_;
        auto coordinator = ProxyCoordinator::make(
            testing::loopbackConfiguration(), [](const std::string& host) { return host; }, servers_.factory());
        host_ = CoreHost::make(std::move(services), coordinator);
        host_->onIdle = [this] { ++idleCalls_; };
        return host_;
    }

    void start() { testing::await([host = host_]() -> Task<void> { co_await host->start(); }); }
    // The start refused as another core's place, before it did anything.
    void expectAlreadyServingBeforeAnythingHappens() {
        try {
            start();
            FAIL() << "the start went on";
        } catch (const CoreHost::StartFailure& failure) {
            EXPECT_EQ(failure.error, CoreHost::StartError::alreadyServing);
            EXPECT_STREQ(failure.what(), "alreadyServing");
        }
        EXPECT_EQ(host_->server(), nullptr);
        EXPECT_EQ(host_->database(), nullptr);
        EXPECT_TRUE(host_->coordinator()->isAttended());
        EXPECT_EQ(clock_->sleeperCount(), 0u);
    }

    // Attaches an app whose session answers tool calls with `answer` (none:
    // it serves none); finishing the continuation ends the connection.
    AsyncStream<WireFrame>::Continuation attachApp(std::optional<std::string> answer) {
        appAnswers_->push_back(std::move(answer));
        auto [frames, continuation] = AsyncStream<WireFrame>::make();
        const auto before = host_->appSessionCount();
        host_->runAppSession(std::move(frames), [](WireFrame) {});
        EXPECT_TRUE(testing::runMainUntil([&] { return host_->appSessionCount() == before + 1; }));
        return continuation;
    }
    void detachApp(AsyncStream<WireFrame>::Continuation& app) {
        const auto before = host_->appSessionCount();
        app.finish();
        EXPECT_TRUE(testing::runMainUntil([&] { return host_->appSessionCount() == before - 1; }));
    }

    bool runsInCore(const std::string& tool) {
        return testing::await([host = host_, tool]() { return host->runsInCore(tool); });
    }
    std::optional<ToolResult> forward(const std::string& tool) {
        return testing::await([host = host_, tool]() { return host->forwardToApp(tool, JSONObject{}, std::nullopt); });
    }

    // Moves the clock in steps no longer than the idle loop's interval, letting
    // every task that wakes run after each step.
    void pass(SleepClock::Duration duration) {
        const auto step = CoreHost::idleCheckInterval(idleTimeout_);
        while (duration > SleepClock::Duration::zero()) {
            const auto now = std::min(step, duration);
            clock_->advance(now);
            duration -= now;
            for (int turn = 0; turn < 4; ++turn) testing::mainExecutor().drain();
        }
    }

    test::ScratchFolder folder_;
    std::string socketPath_ = folder_.file("core.sock").string();
    std::optional<std::filesystem::path> databasePath_;
    std::shared_ptr<DatabasePool> pool_;  // the writable pool that made the file
    std::shared_ptr<ManualSleepClock> clock_ = std::make_shared<ManualSleepClock>();
    SleepClock::Duration idleTimeout_ = 600s;
    bool mcpEnabled_ = true;
    bool allowsControl_ = true;
    std::optional<bool> canAsk_;
    std::optional<bool> writes_;
    std::optional<SpaceAccess> spaceAccess_;
    std::function<SpaceAccess(UUID)> accessOf_;  // per Space, over spaceAccess_
    std::optional<PeerSignature> appSignature_;
    // The wind-down of the next app session; none: it ends with its frames.
    std::shared_ptr<std::shared_ptr<AsyncStream<int>>> windDown_ =
        std::make_shared<std::shared_ptr<AsyncStream<int>>>();
    std::shared_ptr<std::vector<std::optional<std::string>>> appAnswers_ =
        std::make_shared<std::vector<std::optional<std::string>>>();
    FakeServerFactory servers_;
    std::shared_ptr<CoreHost> host_;
    int idleCalls_ = 0;
};

// Which tools the core runs itself, by the state of the host. The names are
// written out here, not taken from the catalog's sets, so that a tool in the
// wrong set shows.
TEST_F(CoreHostTest, RoutingTable) {
    const std::set<std::string> core = {"start_proxy",           "stop_proxy", "set_capture_paused",
                                        "set_breakpoints_armed", "list_paused", "resolve_breakpoint"};
    const std::set<std::string> replay = {"replay_transaction"};
    const std::set<std::string> reads = {"list_transactions", "summarize_traffic", "get_transaction",
                                         "get_websocket_messages", "export_curl", "export_session_har",
                                         "list_rules", "export_rules", "list_sessions", "list_requests",
                                         "get_request"};
    const std::set<std::string> send = {"send_request"};
    const std::set<std::string> writes = {"create_rule",    "set_rule_enabled", "delete_rule",
                                          "create_folder",  "update_folder",    "move_item",
                                          "delete_folder",  "save_collection",  "move_collection_item",
                                          "delete_collection", "save_request", "delete_request",
                                          "save_snapshot",  "create_map_local_from_transaction",
                                          "import_rules",   "start_recording",  "stop_recording"};
    // inspect_host: wherever no app is attached and the core has the workspace writer.
    const std::set<std::string> inspect = {"inspect_host"};
    struct Expected {
        bool core, replay, reads, send, writes, inspect;
    };
    struct Case {
        const char* situation;
        bool app;
        std::optional<bool> canAsk;
        DatabaseFile database;
        std::optional<SpaceAccess> access;
        std::optional<bool> writes;  // none: no writes closure; else whether it yields a writer
        Expected expected;
    };
    const Case cases[] = {
        {"no database, nobody to ask", false, false, DatabaseFile::none, std::nullopt, true,
         {true, false, false, false, false, false}},
        {"no database file", false, true, DatabaseFile::none, std::nullopt, true,
         {true, true, false, false, false, false}},
        {"no configuration row", false, true, DatabaseFile::withoutRow, std::nullopt, true,
         {true, true, false, false, false, true}},
        {"everything, no app", false, true, DatabaseFile::withRow, std::nullopt, true,
         {true, true, true, true, true, true}},
        {"everything, app attached", true, true, DatabaseFile::withRow, std::nullopt, true,
         {true, true, true, false, false, false}},
        {"no can-ask closure", false, std::nullopt, DatabaseFile::withRow, std::nullopt, true,
         {true, false, true, false, true, true}},
        {"prompts not allowed", false, false, DatabaseFile::withRow, std::nullopt, true,
         {true, false, true, false, true, true}},
        {"active Space unavailable", false, true, DatabaseFile::withRow, SpaceAccess::unavailable, true,
         {true, true, false, false, false, true}},
        {"active Space read-only", false, true, DatabaseFile::withRow, SpaceAccess::viewer, true,
         {true, true, true, true, true, true}},
        {"personal Space", false, true, DatabaseFile::withRow, SpaceAccess::personal, true,
         {true, true, true, true, true, true}},
        {"core does not own the database", false, true, DatabaseFile::withRow, std::nullopt, false,
         {true, true, true, true, false, false}},
        {"no writes closure", false, true, DatabaseFile::withRow, std::nullopt, std::nullopt,
         {true, true, true, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        if (host_) {
            host_->stop();
            host_.reset();
        }
        pool_.reset();
        std::filesystem::remove_all(folder_.path());
        std::filesystem::create_directories(folder_.path());
        canAsk_ = c.canAsk;
        spaceAccess_ = c.access;
        writes_ = c.writes;
        makeDatabase(c.database);
        makeHost();
        start();
        std::optional<AsyncStream<WireFrame>::Continuation> app;
        if (c.app) app = attachApp("app");

        for (const auto& tool : VyreToolCatalog::tools(ToolAccess{true, true})) {
            SCOPED_TRACE(tool.name);
            bool expected = false;
            if (core.contains(tool.name)) expected = c.expected.core;
            if (replay.contains(tool.name)) expected = c.expected.replay;
            if (reads.contains(tool.name)) expected = c.expected.reads;
            if (send.contains(tool.name)) expected = c.expected.send;
            if (writes.contains(tool.name)) expected = c.expected.writes;
            if (inspect.contains(tool.name)) expected = c.expected.inspect;
            EXPECT_EQ(runsInCore(tool.name), expected);
        }
        EXPECT_FALSE(runsInCore("no_such_tool"));
        if (app) detachApp(*app);
    }
    // Every name of the table is a tool of the catalog.
    std::set<std::string> catalog;
    for (const auto& tool : VyreToolCatalog::tools(ToolAccess{true, true})) catalog.insert(tool.name);
    for (const auto* group : {&core, &replay, &reads, &send, &writes, &inspect}) {
        for (const auto& name : *group) EXPECT_TRUE(catalog.contains(name)) << name;
    }
}

TEST_F(CoreHostTest, ToolCallsGoToTheNewestLiveAppAndFallBackWhenItEnds) {
    makeHost();
    start();
    EXPECT_EQ(forward("list_rules"), std::nullopt);
    EXPECT_FALSE(host_->coordinator()->isAttended());

    auto older = attachApp("older");
    auto newer = attachApp("newer");
    EXPECT_TRUE(host_->coordinator()->isAttended());
    EXPECT_EQ(forward("list_rules"), (ToolResult{{"newer list_rules"}}));

    // The newer app goes first: the older one still runs and takes the calls.
    detachApp(newer);
    EXPECT_TRUE(host_->coordinator()->isAttended());
    EXPECT_EQ(forward("list_rules"), (ToolResult{{"older list_rules"}}));
    EXPECT_FALSE(runsInCore("create_rule"));

    detachApp(older);
    EXPECT_FALSE(host_->coordinator()->isAttended());
    EXPECT_EQ(forward("list_rules"), std::nullopt);

    // An app that serves no tool calls: the caller learns the tool needs the app.
    auto silent = attachApp(std::nullopt);
    const auto result = forward("save_request");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, ToolResult::appRequired("save_request"));
    EXPECT_EQ(result->texts, std::vector<std::string>{
                                 "save_request needs the Vyre app, which isn't open. Open Vyre, then try again."});
    detachApp(silent);
}

// An app that left stays attached while its session winds down, and a call
// may even come before the core read the end of its connection (a test
// program's run ends and an agent's call follows at once). Such an app takes
// no call: the call goes where it would go without it, never to "needs the
// Vyre app".
TEST_F(CoreHostTest, AnAppThatClosedItsConnectionTakesNoCallsWhileItsSessionWindsDown) {
    makeDatabase(DatabaseFile::withRow);
    writes_ = true;
    appSignature_ = PeerSignature{{std::filesystem::canonical("/proc/self/exe")}};
    makeHost();
    start();
    auto older = attachApp("older");

    // The newer app connects over the core socket and serves no tool calls.
    auto [windDown, windDownEnd] = AsyncStream<int>::make();
    *windDown_ = std::make_shared<AsyncStream<int>>(std::move(windDown));
    appAnswers_->push_back(std::nullopt);
    FileDescriptor newer(UnixSocket::connect(socketPath_));
    const auto hello = WireFraming::encode(
        MCPWire::Message(MCPWire::Hello{MCPWire::version, MCPWire::Role::app, "1.0", std::nullopt, 1}).frame());
    ASSERT_EQ(::write(newer.get(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    ASSERT_TRUE(testing::runMainUntil([&] { return host_->appSessionCount() == 2; }));
    EXPECT_EQ(forward("list_rules"), ToolResult::appRequired("list_rules"));

    // Closed: the older app, still connected, takes the calls again.
    newer.reset();
    EXPECT_EQ(forward("list_rules"), (ToolResult{{"older list_rules"}}));
    EXPECT_FALSE(runsInCore("create_rule"));

    // Without it the core runs what it runs without an app, and writes itself.
    detachApp(older);
    EXPECT_EQ(host_->appSessionCount(), 1);
    EXPECT_EQ(forward("list_rules"), std::nullopt);
    EXPECT_TRUE(runsInCore("create_rule"));
    EXPECT_TRUE(runsInCore("inspect_host"));
    EXPECT_NE(testing::await([host = host_] { return host->writesWithoutApp(); }), nullptr);

    windDownEnd.finish();
    EXPECT_TRUE(testing::runMainUntil([&] { return host_->appSessionCount() == 0; }));
}

TEST_F(CoreHostTest, ARecordingEndsWithTheAppThatWasCurrent) {
    makeHost();
    start();
    auto older = attachApp("older");
    auto newer = attachApp("newer");
    host_->coordinator()->recordingStateChanged(true);
    detachApp(older);
    EXPECT_TRUE(host_->coordinator()->isRecordingSession());
    detachApp(newer);
    EXPECT_FALSE(host_->coordinator()->isRecordingSession());
}

TEST_F(CoreHostTest, AnotherCoreOnTheSocketStopsTheStartBeforeAnythingHappens) {
    FileDescriptor listening(UnixSocket::listen(socketPath_));
    makeDatabase(DatabaseFile::withRow);
    makeHost();
    expectAlreadyServingBeforeAnythingHappens();
    EXPECT_TRUE(std::filesystem::exists(socketPath_));

    // A socket file nobody answers on does not stop the next start.
    listening.reset();
    start();
    EXPECT_NE(host_->server(), nullptr);
}

// A core that holds the socket's lock is still preparing (nothing answers
// there yet): a second one started beside it stops first, touching nothing.
TEST_F(CoreHostTest, ACoreHoldingTheSocketLockStopsTheStartBeforeAnythingHappens) {
    auto starting = SocketLock::tryAcquire(socketPath_, SocketLock::Kind::core);
    ASSERT_TRUE(starting);
    makeDatabase(DatabaseFile::withRow);
    makeHost();
    expectAlreadyServingBeforeAnythingHappens();
    EXPECT_FALSE(std::filesystem::exists(socketPath_));

    // Once that core has gone (however it ended), the lock is free.
    starting.reset();
    start();
    EXPECT_NE(host_->server(), nullptr);
    EXPECT_TRUE(SocketLock::isHeld(socketPath_, SocketLock::Kind::core));
}

TEST_F(CoreHostTest, StartLoadsTheActiveSpaceReadOnlyAndServesTheStoredConfiguration) {
    auto stored = testing::loopbackConfiguration(18080);
    stored.inspectedHosts = {"api.example.test"};
    makeDatabase(DatabaseFile::withRow, stored);
    makeHost();
    start();
    ASSERT_NE(host_->database(), nullptr);
    EXPECT_TRUE(host_->database()->configuration().readOnly);
    EXPECT_EQ(host_->coordinator()->ruleDatabase(), host_->database());
    EXPECT_EQ(host_->coordinator()->activeSpaceID(), kWorkSpace);
    EXPECT_FALSE(host_->coordinator()->isAttended());
    const auto configuration = testing::await([host = host_] { return host->storedConfiguration(); });
    EXPECT_EQ(configuration, stored);
    EXPECT_TRUE(std::filesystem::exists(socketPath_));
    EXPECT_EQ(std::filesystem::status(socketPath_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CoreHostTest, WithoutADatabaseNothingIsLoadedAndTheDefaultConfigurationServes) {
    makeDatabase(DatabaseFile::none);
    makeHost();
    start();
    EXPECT_EQ(host_->database(), nullptr);
    EXPECT_FALSE(host_->coordinator()->hasRuleDatabase());
    EXPECT_EQ(testing::await([host = host_] { return host->storedConfiguration(); }),
              ProxyConfiguration::coreDefault());
}

TEST_F(CoreHostTest, ADatabaseWithoutAConfigurationRowMakesTheDefaultSpaceActive) {
    makeDatabase(DatabaseFile::withoutRow);
    makeHost();
    start();
    EXPECT_EQ(host_->coordinator()->activeSpaceID(), Space::defaultID);
}

// The active Space is unavailable to the core's Space access. When sync took
// it away (its row is gone here), the first tool call that finds it so, or
// the reload after a synchronisation, makes the Default Space active and the
// proxy follows; the call then runs in the core. An account change's reseed
// makes the Default Space active itself; the reload after it has the proxy
// follow. Either way the core says so in one log line. A Space still here
// (only unusable for now, also one whose sync facts have not all arrived),
// or a core that does not write the workspace, keeps it.
TEST_F(CoreHostTest, AnActiveSpaceSyncTookAwayGivesWayToTheDefaultSpace) {
    enum class Row { gone, createdHere, noSyncFacts };
    struct Case {
        const char* situation;
        Row space;
        bool writes;
        bool throughReload;
        bool reseeded;  // the reseed wrote the Default Space active before the reload
        bool mended;
    };
    const Case cases[] = {
        {"taken away, a tool call", Row::gone, true, false, false, true},
        {"taken away, a synchronisation", Row::gone, true, true, false, true},
        {"here without its sync facts yet, a synchronisation", Row::noSyncFacts, true, true, false, false},
        {"dropped by a reseed, the synchronisation after it", Row::gone, true, true, true, true},
        {"still here", Row::createdHere, true, false, false, false},
        {"the core does not write the workspace", Row::gone, false, false, false, false},
    };
    std::mutex linesMutex;
    std::vector<std::string> lines;
    Logger::setSink([&](LogLevel, std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    struct RestoreSink {
        ~RestoreSink() { Logger::setSink(nullptr); }
    } restoreSink;
    const std::string fallBackLine = "The active Space " + kWorkSpace.uuidString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        if (host_) {
            host_->stop();
            host_.reset();
        }
        pool_.reset();
        std::filesystem::remove_all(folder_.path());
        std::filesystem::create_directories(folder_.path());
        makeDatabase(DatabaseFile::withRow);
        if (c.space != Row::gone) {
            pool_->write([&](Database& db) {
                insertRecord(db, SpaceRecord{kWorkSpace, "Checkout team", "#FF9500", 1, 0, false});
                if (c.space == Row::createdHere) insertRecord(db, LocalSpaceProvenanceRecord{kWorkSpace});
            });
        }
        writes_ = c.writes;
        accessOf_ = [](UUID space) { return space == Space::defaultID ? SpaceAccess::personal : SpaceAccess::unavailable; };
        makeHost();
        start();
        EXPECT_EQ(host_->coordinator()->activeSpaceID(), kWorkSpace);
        {
            std::lock_guard lock(linesMutex);
            lines.clear();
        }

        if (c.reseeded) {
            pool_->write([](Database& db) { ConfigurationStore::writeActiveSpaceId(Space::defaultID, db); });
        }
        if (c.throughReload) {
            testing::await([host = host_] { return host->reloadRules(); });
            const UUID expected = c.mended ? Space::defaultID : kWorkSpace;
            EXPECT_EQ(host_->coordinator()->activeSpaceID(), expected) << "the proxy follows the reload";
        }
        EXPECT_EQ(runsInCore("list_rules"), c.mended);
        const UUID expected = c.mended ? Space::defaultID : kWorkSpace;
        EXPECT_EQ(host_->coordinator()->activeSpaceID(), expected);
        const auto row = pool_->read([](Database& db) { return ConfigurationStore::row(db); });
        EXPECT_EQ(row->activeSpaceId, expected);
        EXPECT_EQ(row->configuration(), ProxyConfiguration::coreDefault()) << "only the active Space changes";
        std::lock_guard lock(linesMutex);
        const auto said = std::ranges::count_if(lines, [&](const std::string& line) {
            return line.find(fallBackLine) != std::string::npos;
        });
        EXPECT_EQ(said, c.mended ? 1 : 0);
    }
}

TEST(CoreHostIdle, TheCheckIntervalIsAQuarterOfTheTimeOutAtMostFifteenSeconds) {
    EXPECT_EQ(CoreHost::idleCheckInterval(600s), 15s);
    EXPECT_EQ(CoreHost::idleCheckInterval(60s), 15s);
    EXPECT_EQ(CoreHost::idleCheckInterval(20s), 5s);
    EXPECT_EQ(CoreHost::idleCheckInterval(2s), 500ms);
}

TEST_F(CoreHostTest, QuitsAfterTheIdleTimeOutWithNothingToDo) {
    idleTimeout_ = 20s;
    makeHost();
    start();
    pass(15s);
    EXPECT_EQ(idleCalls_, 0);
    EXPECT_NE(host_->server(), nullptr);
    pass(5s);
    EXPECT_EQ(idleCalls_, 1);
    EXPECT_EQ(host_->server(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(socketPath_));
    // The idle loop and the watchdog have ended.
    pass(60s);
    EXPECT_EQ(idleCalls_, 1);
    EXPECT_EQ(clock_->sleeperCount(), 0u);
}

TEST_F(CoreHostTest, AgentsAppsAndARunningProxyKeepTheCoreAlive) {
    idleTimeout_ = 20s;
    makeHost();
    start();

    // An agent connected: busy however long it stays.
    {
        SocketAgent agent(socketPath_);
        agent.hello();
        ASSERT_TRUE(testing::runMainUntil([&] { return host_->server()->clients().size() == 1; }));
        pass(60s);
        EXPECT_EQ(idleCalls_, 0);
    }
    ASSERT_TRUE(testing::runMainUntil([&] { return host_->server()->clients().empty(); }));
    // The disconnect restarted the idle clock.
    pass(15s);
    EXPECT_EQ(idleCalls_, 0);

    auto app = attachApp("app");
    pass(60s);
    EXPECT_EQ(idleCalls_, 0);
    detachApp(app);
    pass(15s);
    EXPECT_EQ(idleCalls_, 0);

    testing::await([coordinator = host_->coordinator()]() -> Task<void> { co_await coordinator->start(); });
    pass(60s);
    EXPECT_EQ(idleCalls_, 0);
    testing::await([coordinator = host_->coordinator()]() -> Task<void> { co_await coordinator->stop(); });

    host_->coordinator()->recordingStateChanged(true);
    pass(60s);
    EXPECT_EQ(idleCalls_, 0);
    host_->coordinator()->recordingStateChanged(false);

    pass(20s);
    EXPECT_EQ(idleCalls_, 1);
}

TEST_F(CoreHostTest, SwitchesReachTheServerOnlyWhileItRuns) {
    makeHost();
    // Before the start: nothing happens.
    mcpEnabled_ = false;
    host_->applySwitches();
    EXPECT_EQ(host_->server(), nullptr);

    mcpEnabled_ = true;
    allowsControl_ = false;
    start();
    SocketAgent agent(socketPath_);
    agent.hello();
    auto welcome = agent.next();
    ASSERT_TRUE(welcome);
    const auto* welcomed = welcome->as<MCPWire::Welcome>();
    ASSERT_TRUE(welcomed);
    EXPECT_EQ(welcomed->access, (ToolAccess{false, false}));
    EXPECT_EQ(welcomed->appVersion, "2.1 (417)");

    allowsControl_ = true;
    host_->applySwitches();
    auto access = agent.next();
    ASSERT_TRUE(access);
    const auto* changed = access->as<MCPWire::Access>();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->access, (ToolAccess{true, false}));

    // Switching MCP off closes the agent's connection.
    mcpEnabled_ = false;
    host_->applySwitches();
    EXPECT_FALSE(agent.next());
}

}  // namespace
}  // namespace vyre
