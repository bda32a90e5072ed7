// The core connection against a scripted core on a real socket, with a clock
// the tests move by hand: nothing here waits for real time to pass.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "FakeCore.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyreMCPBridge/Connection/VyreAppConnection.hpp"

using namespace vyre;
using namespace vyre::testing;
using namespace std::chrono_literals;

namespace {

using Connection = VyreAppConnection;

struct Fixture {
    TemporaryFolder folder;
    std::string socketPath = folder.file("core.sock");
    std::shared_ptr<ManualSleepClock> clock = std::make_shared<ManualSleepClock>();
    int launches = 0;
    int appOpens = 0;
    std::function<bool()> isMCPEnabled;
    std::function<std::optional<std::string>()> coreLog;

    std::shared_ptr<Connection> connection(Connection::LaunchClosure launch = {}, Connection::LaunchClosure open = {},
                                           MCPWire::Role role = MCPWire::Role::mcp) {
        Connection::Options options;
        options.socketPath = socketPath;
        options.role = role;
        options.bridgeVersion = "1.0 (1)";
        options.launchApp = std::move(launch);
        options.openApp = std::move(open);
        options.isMCPEnabled = isMCPEnabled;
        options.coreLog = coreLog;
        return Connection::make(std::move(options), mainExecutor().executor(), clock);
    }
    // A launch closure that counts and answers `answer`.
    Connection::LaunchClosure counting(int& counter, bool answer) {
        return [&counter, answer]() -> Task<bool> {
            ++counter;
            co_return answer;
        };
    }
    void advance(SleepClock::Duration duration) {
        clock->advance(duration);
        mainExecutor().drain();
    }
    // Moves the clock in small steps until `done` holds, letting the socket
    // deliver between steps.
    bool advanceUntil(const std::function<bool()>& done, SleepClock::Duration step = 100ms) {
        for (int i = 0; i < 1000; ++i) {
            if (runMainUntil(done, 10ms)) return true;
            advance(step);
        }
        return done();
    }
};

std::shared_ptr<Outcome<ToolResult>> call(const std::shared_ptr<Connection>& connection, std::string tool,
                                          JSONValue arguments = JSONObject()) {
    return start<ToolResult>([connection, tool, arguments] { return connection->call(tool, arguments); });
}

ToolResult error(std::string_view text) { return ToolResult::error(std::string(text)); }

// Every access delivered to one subscriber. The subscription outlives the
// test (its task holds the connection), so what it writes to is shared.
struct AccessLog {
    struct Delivered {
        std::vector<ToolAccess> values;
        bool subscribed = false;
    };
    std::shared_ptr<Delivered> delivered = std::make_shared<Delivered>();
    std::vector<ToolAccess>& values = delivered->values;
    explicit AccessLog(const std::shared_ptr<Connection>& connection) {
        keep = start<bool>([connection, delivered = delivered]() -> Task<bool> {
            auto updates = co_await connection->accessUpdates();
            delivered->subscribed = true;
            while (auto access = co_await updates.next()) delivered->values.push_back(*access);
            co_return true;
        });
        runMainUntil([this] { return delivered->subscribed; });
    }
    std::shared_ptr<Outcome<bool>> keep;
};

}  // namespace

TEST(CoreConnection, SaysHelloAndMatchesResultsByIdInAnyOrder) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();
    spawnOnMain(connection->setClient(ClientIdentity{"Claude Code", "2.1"}));
    AccessLog log(connection);

    auto first = call(connection, "get_status");
    auto peer = core.accept();
    auto hello = peer->expect<MCPWire::Hello>();
    EXPECT_EQ(hello.wire, 4);
    EXPECT_EQ(hello.role, MCPWire::Role::mcp);
    EXPECT_EQ(hello.bridgeVersion, "1.0 (1)");
    EXPECT_EQ(hello.client, (ClientIdentity{"Claude Code", "2.1"}));
    EXPECT_EQ(hello.pid, ::getpid());
    peer->welcome(ToolAccess{true, false});

    auto call1 = peer->expect<MCPWire::Call>();
    EXPECT_EQ(call1.id, 1);
    EXPECT_EQ(call1.tool, "get_status");
    auto second = call(connection, "list_transactions", JSONObject{{"limit", JSONValue(5)}});
    auto call2 = peer->expect<MCPWire::Call>();
    EXPECT_EQ(call2.id, 2);
    EXPECT_EQ(call2.arguments, JSONValue(JSONObject{{"limit", JSONValue(5)}}));

    peer->answer(2, "second");
    EXPECT_EQ(second->wait().texts, std::vector<std::string>{"second"});
    EXPECT_FALSE(first->done());
    peer->answer(1, "first");
    EXPECT_EQ(first->wait().texts, std::vector<std::string>{"first"});

    // Access changes reach subscribers, repeated equal ones too.
    peer->send(MCPWire::Access{ToolAccess{true, true}});
    peer->send(MCPWire::Access{ToolAccess{true, true}});
    EXPECT_TRUE(runMainUntil([&] { return log.values.size() == 3; }));
    EXPECT_EQ(log.values, (std::vector<ToolAccess>{{true, false}, {true, true}, {true, true}}));
    EXPECT_EQ(start<ToolAccess>([connection] { return connection->access(); })->wait(), (ToolAccess{true, true}));
}

TEST(CoreConnection, NoCoreLaunchesAtMostOnceEveryThirtySeconds) {
    Fixture f;
    auto connection = f.connection(f.counting(f.launches, false));

    auto answer = call(connection, "get_status")->wait();
    EXPECT_EQ(answer, error(Connection::unreachableText));
    EXPECT_EQ(f.launches, 1);

    f.advance(29s);
    EXPECT_EQ(call(connection, "get_status")->wait(), error(Connection::unreachableText));
    EXPECT_EQ(f.launches, 1) << "throttled";

    f.advance(1s);
    EXPECT_EQ(call(connection, "get_status")->wait(), error(Connection::unreachableText));
    EXPECT_EQ(f.launches, 2);
}

// The core killed twice within the launch throttle while a client is
// connected: the second time nothing starts it yet, and the answer says so,
// when the next try is and where the core logs, rather than blaming the MCP
// switch, which is on. With the switch off the switch is named.
TEST(CoreConnection, ARelaunchHeldBackSaysWhenTheNextTryIsAndWhereTheCoreLogs) {
    Fixture f;
    bool switchOn = true;
    std::optional<std::string> log = "/home/user/.local/state/Vyre/core.log";
    f.isMCPEnabled = [&] { return switchOn; };
    f.coreLog = [&] { return log; };
    auto core = std::make_unique<FakeCore>(f.socketPath);
    auto connection = f.connection([&]() -> Task<bool> {
        ++f.launches;
        core = std::make_unique<FakeCore>(f.socketPath);
        co_return true;
    });
    // One call answered by the core, which is then killed.
    const auto servedThenKilled = [&](std::int64_t id) {
        auto pending = call(connection, "get_status");
        auto peer = core->acceptWelcomed();
        EXPECT_EQ(peer->expect<MCPWire::Call>().id, id);
        peer->answer(id, "up");
        EXPECT_EQ(pending->wait().texts, std::vector<std::string>{"up"});
        peer->close();
        core.reset();
        EXPECT_TRUE(runMainUntil([&] { return !start<bool>([connection] { return connection->isReachable(); })->wait(); }));
    };
    servedThenKilled(1);

    // Killed once: the next call starts the core again, which answers.
    f.advance(10s);
    auto relaunched = call(connection, "get_status");
    EXPECT_TRUE(runMainUntil([&] { return f.clock->sleeperCount() >= 1 && core; }));
    f.advance(250ms);
    auto peer = core->acceptWelcomed();
    peer->answer(peer->expect<MCPWire::Call>().id, "again");
    EXPECT_EQ(relaunched->wait().texts, std::vector<std::string>{"again"});
    EXPECT_EQ(f.launches, 1);
    peer->close();
    core.reset();
    EXPECT_TRUE(runMainUntil([&] { return !start<bool>([connection] { return connection->isReachable(); })->wait(); }));

    // Killed again 12 seconds later: held back for 17.75 more seconds.
    f.advance(12s);
    EXPECT_EQ(call(connection, "get_status")->wait(),
              error("Vyre's core was started moments ago and did not answer. The next try to start it is in 18 "
                    "seconds: retry this tool call then. The core's log may say why: "
                    "/home/user/.local/state/Vyre/core.log"));
    EXPECT_EQ(f.launches, 1);
    f.advance(17s);
    log.reset();
    EXPECT_EQ(call(connection, "get_status")->wait(),
              error("Vyre's core was started moments ago and did not answer. The next try to start it is in 1 "
                    "second: retry this tool call then."));
    switchOn = false;
    EXPECT_EQ(call(connection, "get_status")->wait(), error(Connection::unreachableText));
    EXPECT_EQ(f.launches, 1);

    // Past the throttle the core is started again.
    switchOn = true;
    f.advance(1s);
    auto third = call(connection, "get_status");
    EXPECT_TRUE(runMainUntil([&] { return f.launches == 2; }));
    EXPECT_TRUE(runMainUntil([&] { return f.clock->sleeperCount() >= 1; }));
    f.advance(250ms);
    auto last = core->acceptWelcomed();
    last->answer(last->expect<MCPWire::Call>().id, "third");
    EXPECT_EQ(third->wait().texts, std::vector<std::string>{"third"});
}

TEST(CoreConnection, AfterALaunchKeepsTryingUntilTheCoreListens) {
    Fixture f;
    std::unique_ptr<FakeCore> core;
    auto connection = f.connection([&]() -> Task<bool> {
        ++f.launches;
        co_return true;  // the core comes up a moment later
    });
    auto pending = call(connection, "get_status");
    EXPECT_TRUE(runMainUntil([&] { return f.clock->sleeperCount() == 1; }));
    f.advance(250ms);  // a probe while nobody listens
    EXPECT_TRUE(runMainUntil([&] { return f.clock->sleeperCount() == 1; }));
    core = std::make_unique<FakeCore>(f.socketPath);
    f.advance(250ms);
    auto peer = core->accept();
    peer->expect<MCPWire::Hello>();
    peer->welcome();
    auto sent = peer->expect<MCPWire::Call>();
    peer->answer(sent.id, "up");
    EXPECT_EQ(pending->wait().texts, std::vector<std::string>{"up"});
    EXPECT_EQ(f.launches, 1);
}

TEST(CoreConnection, LaunchWaitEndsAfterTwentySeconds) {
    Fixture f;
    auto connection = f.connection(f.counting(f.launches, true));
    auto pending = call(connection, "get_status");
    for (int step = 0; step < 80 && !pending->done(); ++step) {
        runMainUntil([&] { return f.clock->sleeperCount() == 1 || pending->done(); });
        f.advance(250ms);
    }
    EXPECT_EQ(pending->wait(), error(Connection::unreachableText));
    EXPECT_EQ(f.launches, 1);
}

TEST(CoreConnection, ACoreThatNeverAnswersTheHelloIsLeftAfterThreeSeconds) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();
    auto pending = call(connection, "get_status");
    auto peer = core.accept();
    peer->expect<MCPWire::Hello>();
    f.advance(2999ms);
    EXPECT_FALSE(pending->done());
    f.advance(1ms);
    EXPECT_EQ(pending->wait(), error(Connection::unreachableText));
    EXPECT_TRUE(peer->ended()) << "the connection is closed";
    EXPECT_FALSE(start<bool>([connection] { return connection->isReachable(); })->wait());
}

TEST(CoreConnection, ARejectAnswersWithItsReasonAndTheNextCallConnectsAgain) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();

    auto refused = call(connection, "get_status");
    auto first = core.accept();
    first->expect<MCPWire::Hello>();
    first->send(MCPWire::Reject{"Turn on MCP in Vyre's settings."});
    first->close();
    EXPECT_EQ(refused->wait(), error("Turn on MCP in Vyre's settings."));

    auto accepted = call(connection, "get_status");
    auto second = core.accept();
    second->expect<MCPWire::Hello>();
    second->welcome();
    auto sent = second->expect<MCPWire::Call>();
    EXPECT_EQ(sent.id, 1) << "the refused call was never sent";
    second->answer(sent.id, "ok");
    EXPECT_EQ(accepted->wait().texts, std::vector<std::string>{"ok"});
}

TEST(CoreConnection, ALostConnectionFailsItsCallsAndTheNextCallReconnects) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();
    AccessLog log(connection);

    auto a = call(connection, "get_status");
    auto peer = core.accept();
    peer->expect<MCPWire::Hello>();
    peer->welcome(ToolAccess{true, true});
    auto b = call(connection, "list_rules");
    auto c = call(connection, "list_sessions");
    for (int i = 0; i < 3; ++i) peer->expect<MCPWire::Call>();
    peer->close();

    for (const auto& pending : {a, b, c}) EXPECT_EQ(pending->wait(), error(Connection::closedText));
    EXPECT_TRUE(runMainUntil([&] { return log.values.size() == 2; }));
    EXPECT_EQ(log.values, (std::vector<ToolAccess>{{true, true}, ToolAccess::none}));

    auto again = call(connection, "get_status");
    auto next = core.accept();
    next->expect<MCPWire::Hello>();
    next->welcome();
    EXPECT_EQ(next->expect<MCPWire::Call>().id, 4) << "ids are never reused";
    next->answer(4, "back");
    EXPECT_EQ(again->wait().texts, std::vector<std::string>{"back"});
}

TEST(CoreConnection, AStaleConnectionClosingFailsOnlyTheCallsSentOnIt) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();

    auto onOld = call(connection, "replay_transaction");
    auto old = core.accept();
    old->expect<MCPWire::Hello>();
    old->welcome();
    old->expect<MCPWire::Call>();
    // The old connection turns unusable while its call is still in flight.
    old->send(MCPWire::Reject{"gone"});
    EXPECT_TRUE(runMainUntil([&] {
        auto state = start<Connection::State>([connection] { return connection->state(); })->wait();
        return std::holds_alternative<Connection::Rejected>(state);
    }));

    auto onNew = call(connection, "get_status");
    auto fresh = core.accept();
    fresh->expect<MCPWire::Hello>();
    fresh->welcome();
    auto sent = fresh->expect<MCPWire::Call>();

    old->close();
    EXPECT_EQ(onOld->wait(), error(Connection::closedText));
    mainExecutor().drain();
    EXPECT_FALSE(onNew->done()) << "a call on the live connection keeps waiting";
    fresh->answer(sent.id, "still here");
    EXPECT_EQ(onNew->wait().texts, std::vector<std::string>{"still here"});
}

TEST(CoreConnection, ACallWithoutAnswerTimesOutAndItsLateResultIsIgnored) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();
    auto pending = call(connection, "wait_for_transactions", JSONObject{{"timeout_seconds", JSONValue(120)}});
    auto peer = core.acceptWelcomed();
    auto sent = peer->expect<MCPWire::Call>();
    f.advance(124s);
    EXPECT_FALSE(pending->done());
    f.advance(1s);
    EXPECT_EQ(pending->wait(), error("Vyre did not answer wait_for_transactions within 125.0 seconds. Try again."));

    peer->answer(sent.id, "late");
    auto next = call(connection, "get_status");
    auto nextCall = peer->expect<MCPWire::Call>();
    peer->answer(nextCall.id, "on time");
    EXPECT_EQ(next->wait().texts, std::vector<std::string>{"on time"});
}

TEST(CoreConnection, ACallThatReportsProgressIsHeardAndKeptAliveByEachReport) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();
    std::vector<ToolProgress> heard;
    ToolProgressReporter progress = [&heard](ToolProgress report) { heard.push_back(std::move(report)); };
    auto pending = start<ToolResult>(
        [connection, progress] { return connection->call("stop_recording", JSONObject(), progress); });
    auto peer = core.acceptWelcomed();
    const auto sent = peer->expect<MCPWire::Call>();
    EXPECT_TRUE(sent.progress);
    // Reports 20 s apart: each gives the call its time-out again, so it
    // outlives the 30 s it would have had.
    for (int i = 1; i <= 3; ++i) {
        f.advance(20s);
        peer->send(MCPWire::Progress{sent.id, ToolProgress{double(i), 3, "Saving"}});
        ASSERT_TRUE(runMainUntil([&] { return heard.size() == std::size_t(i); }));
    }
    EXPECT_FALSE(pending->done());
    EXPECT_EQ(heard.back(), (ToolProgress{3, 3, "Saving"}));
    // Reports for other calls are no one's.
    peer->send(MCPWire::Progress{sent.id + 1, ToolProgress{9, std::nullopt, std::nullopt}});
    peer->answer(sent.id, "stopped");
    EXPECT_EQ(pending->wait().texts, std::vector<std::string>{"stopped"});
    EXPECT_EQ(heard.size(), 3u);

    // Silence after a report still times out.
    auto quiet = start<ToolResult>([connection, progress] { return connection->call("stop_recording", JSONObject(), progress); });
    const auto second = peer->expect<MCPWire::Call>();
    f.advance(20s);
    peer->send(MCPWire::Progress{second.id, ToolProgress{1, std::nullopt, std::nullopt}});
    ASSERT_TRUE(runMainUntil([&] { return heard.size() == 4; }));
    f.advance(29s);
    EXPECT_FALSE(quiet->done());
    f.advance(2s);
    EXPECT_EQ(quiet->wait(), error("Vyre did not answer stop_recording within 30.0 seconds. Try again."));
    // A call without a reporter asks for nothing.
    auto plain = call(connection, "get_status");
    EXPECT_FALSE(peer->expect<MCPWire::Call>().progress);
}

// Every call takes a long answer's last text in parts: joined into the
// answer, or handed over piece by piece; each part keeps the call alive, and
// the parts of an answer that does not say they are whole are dropped.
TEST(CoreConnection, ALongAnswersLastTextComesInParts) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();
    const auto partedAnswer = [](std::int64_t id, std::vector<std::string> texts, bool parted) {
        MCPWire::Result result;
        result.id = id;
        result.result.texts = std::move(texts);
        result.result.parted = parted;
        return result;
    };
    auto joined = call(connection, "export_session_har");
    auto peer = core.acceptWelcomed();
    const auto first = peer->expect<MCPWire::Call>();
    EXPECT_TRUE(first.parts);
    for (const char* piece : {"{\"log\":", "{}", "}"}) peer->send(MCPWire::Part{first.id, piece});
    peer->send(MCPWire::Part{first.id + 1, "someone else's"});
    peer->send(partedAnswer(first.id, {"summary"}, true));
    EXPECT_EQ(joined->wait(), (ToolResult{{"summary", "{\"log\":{}}"}}));

    std::string written;
    ToolTextSink pieces = [&written](std::string_view piece) { written.append(piece); };
    auto handed = start<ToolResult>([connection, pieces] {
        return connection->call("export_session_har", JSONObject(), nullptr, pieces);
    });
    const auto second = peer->expect<MCPWire::Call>();
    // Parts 20 s apart: each gives the call its time-out again.
    for (const char* piece : {"H", "A", "R"}) {
        f.advance(20s);
        peer->send(MCPWire::Part{second.id, piece});
        const std::size_t size = written.size() + 1;
        ASSERT_TRUE(runMainUntil([&] { return written.size() == size; }));
    }
    EXPECT_FALSE(handed->done());
    peer->send(partedAnswer(second.id, {"summary"}, true));
    ToolResult expected{{"summary"}};
    expected.parted = true;
    EXPECT_EQ(handed->wait(), expected);
    EXPECT_EQ(written, "HAR");

    auto failed = call(connection, "export_session_har");
    const auto third = peer->expect<MCPWire::Call>();
    peer->send(MCPWire::Part{third.id, "half a document"});
    peer->send(partedAnswer(third.id, {"Vyre couldn't read the session."}, false));
    EXPECT_EQ(failed->wait(), (ToolResult{{"Vyre couldn't read the session."}}));
}

TEST(CoreConnection, ASendWaitsThroughTheApprovalPromptForItsAnswer) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();
    auto pending = call(connection, "send_request", JSONObject{{"id", "00000000-0000-0000-0000-000000000001"}});
    auto peer = core.acceptWelcomed();
    auto sent = peer->expect<MCPWire::Call>();
    // The user answers the prompt late, just before it closes (60 s), and the
    // send takes its time: the same call still gets the outcome.
    f.advance(59s);
    EXPECT_FALSE(pending->done());
    f.advance(30s);
    EXPECT_FALSE(pending->done());
    peer->answer(sent.id, "sent");
    EXPECT_EQ(pending->wait().texts, std::vector<std::string>{"sent"});
}

TEST(CoreConnection, CallTimeouts) {
    struct Case {
        std::string tool;
        JSONValue arguments;
        long seconds;
    };
    const std::vector<Case> cases = {
        {"replay_transaction", JSONObject(), 95},
        {"replay_transaction", JSONObject{{"timeout_seconds", JSONValue(0)}}, 95},
        {"replay_transaction", JSONObject{{"timeout_seconds", JSONValue(-4)}}, 95},
        {"replay_transaction", JSONObject{{"timeout_seconds", JSONValue("40")}}, 95},
        {"replay_transaction", JSONObject{{"timeout_seconds", JSONValue(2.5)}}, 95},
        {"replay_transaction", JSONObject{{"timeout_seconds", JSONValue(30.0)}}, 95},
        {"replay_transaction", JSONObject{{"timeout_seconds", JSONValue(100)}}, 165},
        {"send_request", JSONObject(), 95},
        {"send_request", JSONObject{{"timeout_seconds", JSONValue(120)}}, 185},
        {"wait_for_transactions", JSONObject{{"timeout_seconds", JSONValue(120)}}, 125},
        {"wait_for_transactions", JSONObject{{"timeout_seconds", JSONValue(10)}}, 30},
        {"wait_for_transactions", JSONValue(JSONArray{}), 30},
        {"get_status", JSONObject(), 30},
        // Absurd waits stay finite instead of wrapping round into no wait.
        {"wait_for_transactions", JSONObject{{"timeout_seconds", JSONValue(INT64_MAX)}}, 3153600005},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Connection::callTimeout(c.tool, c.arguments, 30s), std::chrono::seconds(c.seconds))
            << c.tool << " " << c.arguments.jsonString();
    }
    EXPECT_EQ(Connection::secondsText(95s), "95.0 seconds");
    EXPECT_EQ(Connection::secondsText(2500ms), "2.5 seconds");
}

// Answers the next call: the tool needs the app.
void needsTheApp(FakePeer& peer, const char* text = "needs the app") {
    peer.answer(peer.expect<MCPWire::Call>().id, text, true, true);
}

TEST(CoreConnection, ACallThatNeedsTheAppOpensItAndRetries) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection({}, f.counting(f.appOpens, true));
    auto pending = call(connection, "list_requests");
    auto peer = core.acceptWelcomed();
    needsTheApp(*peer);
    EXPECT_TRUE(f.advanceUntil([&] { return peer->hasMessage(); }));
    auto retried = peer->expect<MCPWire::Call>();
    EXPECT_EQ(retried.tool, "list_requests");
    peer->answer(retried.id, "needs the app again", true, true);
    EXPECT_TRUE(f.advanceUntil([&] { return peer->hasMessage(); }));
    peer->answer(peer->expect<MCPWire::Call>().id, "[]");
    EXPECT_EQ(pending->wait().texts, std::vector<std::string>{"[]"});
    EXPECT_EQ(f.appOpens, 1);
}

TEST(CoreConnection, AFailedAppOpenReturnsTheFirstAnswerAndIsNotRepeatedForThirtySeconds) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection({}, f.counting(f.appOpens, false));
    auto first = call(connection, "list_requests");
    auto peer = core.acceptWelcomed();
    needsTheApp(*peer);
    auto answer = first->wait();
    EXPECT_EQ(answer.texts, std::vector<std::string>{"needs the app"});
    EXPECT_TRUE(answer.requiresApp);

    auto second = call(connection, "get_request");
    peer->answer(peer->expect<MCPWire::Call>().id, "needs the app too", true, true);
    EXPECT_EQ(second->wait().texts, std::vector<std::string>{"needs the app too"});
    EXPECT_EQ(f.appOpens, 1);
}

TEST(CoreConnection, ConcurrentCallsShareOneConnectionAttempt) {
    Fixture f;
    FakeCore core(f.socketPath);
    auto connection = f.connection();
    auto a = call(connection, "get_status");
    auto b = call(connection, "list_rules");
    auto peer = core.accept();
    peer->expect<MCPWire::Hello>();
    EXPECT_FALSE(core.hasPendingConnection());
    peer->welcome();
    for (int i = 0; i < 2; ++i) {
        auto sent = peer->expect<MCPWire::Call>();
        peer->answer(sent.id, sent.tool);
    }
    EXPECT_EQ(a->wait().texts, std::vector<std::string>{"get_status"});
    EXPECT_EQ(b->wait().texts, std::vector<std::string>{"list_rules"});
}

// A socket whose listener runs as another user is never spoken to: the
// answer is that Vyre cannot be reached, and the listener hears nothing.
TEST(CoreConnection, RefusesACoreOfAnotherUser) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "needs root, setpriv and python3 to run a listener as another user";
    }
    Fixture f;
    ASSERT_EQ(::chmod(f.folder.path().c_str(), 0777), 0);
    const std::string heard = f.folder.file("heard");
    const std::string ready = f.folder.file("ready");
    const std::string script =
        "import socket,os\n"
        "s=socket.socket(socket.AF_UNIX);s.bind('" + f.socketPath + "');s.listen(4);s.settimeout(20)\n"
        "open('" + ready + "','w').close()\n"
        "c,_=s.accept();c.settimeout(5)\n"
        "try:\n data=c.recv(100)\nexcept Exception:\n data=b'timeout'\n"
        "open('" + heard + "','w').write(str(len(data)))\n";
    const std::string command = "setpriv --reuid 54321 --regid 54321 --clear-groups /usr/bin/python3 -c \"" + script + "\" &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(ready); }));

    auto connection = f.connection();
    EXPECT_EQ(call(connection, "get_status")->wait(), error(Connection::unreachableText));
    ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(heard) && std::filesystem::file_size(heard) > 0; }));
    EXPECT_EQ(readFile(heard), "0") << "closed without a hello";
}
