// The app's two connections to the real VyreCore program, driven by the
// vyre-coreclient test program, which the core's own information dictionary
// lists as the app: the handshake, the proxy started and stopped with its
// ownership, a traffic subscription while curl runs through the proxy, and
// storage commands against the core's database; a client it does not list is
// refused. One test speaks the wire itself, to see the order of messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "CoreProcessSupport.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "VyreCoreKit/Wire/CoreEnvelope.hpp"
#include "VyreCoreKit/Wire/CoreProtocol.hpp"
#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreMCPServer/Server/MCPSocketServer.hpp"
#include "VyreMCPServer/Server/PeerSignature.hpp"
#include "VyrePersistence/Commands/StoreCommand.hpp"
#include "VyrePersistence/Commands/StoreReply.hpp"
#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

const std::string kClientProgram = VYRE_CORECLIENT_PROGRAM;

// One run of vyre-coreclient: its output (standard output and error) read
// line by line, its standard input open until closeInput().
class ClientRun {
public:
    explicit ClientRun(std::vector<std::string> arguments, const std::string& program = kClientProgram) {
        int output[2];
        int input[2];
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        FileDescriptor outputWrite(output[1]);
        FileDescriptor inputRead(input[0]);
        output_.reset(output[0]);
        input_.reset(input[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDERR_FILENO);
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("vyre-coreclient did not start");
    }
    ~ClientRun() {
        if (!exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The next whole line; nothing at the end of output or after 20 seconds.
    std::optional<std::string> nextLine() {
        const auto deadline = Clock::now() + 20s;
        std::size_t end;
        while ((end = pending_.find('\n')) == std::string::npos) {
            if (Clock::now() >= deadline) return std::nullopt;
            auto more = readSome(output_.get(), 200ms);
            if (more.empty() && ended()) return std::nullopt;
            pending_ += more;
            all_ += more;
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }
    void closeInput() { input_.reset(); }
    // Closes the input and waits (at most 20 seconds) for the exit status;
    // -1 when the program did not exit normally, nothing while it runs.
    std::optional<int> finish() {
        closeInput();
        const auto deadline = Clock::now() + 20s;
        while (!ended() && Clock::now() < deadline) all_ += readSome(output_.get(), 100ms);
        for (auto more = readSome(output_.get(), 100ms); !more.empty(); more = readSome(output_.get(), 100ms)) {
            all_ += more;
        }
        return exitStatus_;
    }
    // Everything the program wrote so far.
    const std::string& output() const { return all_; }

private:
    bool ended() {
        if (exitStatus_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    pid_t pid_ = 0;
    FileDescriptor output_;
    FileDescriptor input_;
    std::string pending_;
    std::string all_;
    std::optional<int> exitStatus_;
};

struct ClientOutcome {
    std::optional<int> status;
    std::string output;
};

ClientOutcome runClient(std::vector<std::string> arguments, const std::string& program = kClientProgram) {
    ClientRun run(std::move(arguments), program);
    const auto status = run.finish();
    return {status, run.output()};
}

template <class T>
std::string jsonText(const T& value) {
    JSONWriter writer;
    writer.value(value);
    return writer.finish();
}

class AppConnectionTest : public CoreProcessTest {
protected:
    // The core runs from a folder of its own whose information dictionary is
    // the build's plus the test client as the one app executable.
    AppConnectionTest() {
        // This test program too, for the tests that speak the wire themselves.
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        coreProgram_ = placeCoreWithApps(folder_.path() / "core", {kClientProgram, self});
    }

    std::vector<std::string> app(std::vector<std::string> command) const {
        command.insert(command.begin(), {"app", socketPath_});
        return command;
    }
    // Runs one storage command; its reply, or nothing when none came.
    std::optional<StoreReply> store(const StoreCommand& command, std::optional<int>* status = nullptr) const {
        const auto outcome = runClient({"store", socketPath_, jsonText(command)});
        if (status) *status = outcome.status;
        try {
            const JSONValue document = JSONValue::parse(outcome.output);
            return JSONReader(document).read<StoreReply>();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what() << ": " << outcome.output;
            return std::nullopt;
        }
    }
    // Whether curl gets the origin's answer through `proxy`, asked until the
    // answer is `expected` (the proxy stops a moment after a connection ends).
    static bool fetchesUntil(bool expected, const std::string& proxy, const std::string& url) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(50ms);
            const auto run = curl({"-x", proxy, url});
            if ((run.status == 0 && run.output == "hello") == expected) return true;
        }
        return false;
    }

    std::string coreProgram_;
};

TEST_F(AppConnectionTest, TheAppDrivesTheProxyAndFollowsItsTraffic) {
    static_assert(CoreProtocol::revision == 13);
    Origin origin;
    CoreProcess core(environment(), coreProgram_);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();

    // The client refuses a core that answers any other revision.
    const auto hello = runClient(app({"hello"}));
    EXPECT_EQ(hello.status, 0) << hello.output;
    EXPECT_TRUE(hello.output.starts_with("revision 13\n")) << hello.output;

    // Reading the traffic to the loopback origin.
    ClientRun owner(app({"start", "0", "127.0.0.1"}));
    const auto endpoint = owner.nextLine();
    ASSERT_TRUE(endpoint && endpoint->starts_with("127.0.0.1:")) << owner.output() << core.errorText();
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/orders?id=7";

    // A second app connection subscribes: first the whole (empty) capture,
    // then the change that curl's request brings.
    ClientRun watcher(app({"traffic", "2"}));
    EXPECT_EQ(watcher.nextLine(), "full 0") << watcher.output();
    const auto fetched = curl({"-x", *endpoint, url});
    EXPECT_EQ(fetched.status, 0);
    EXPECT_EQ(fetched.output, "hello");
    const auto change = watcher.nextLine();
    ASSERT_TRUE(change && change->starts_with("changes ")) << watcher.output();
    EXPECT_GE(std::stoi(change->substr(8)), 1) << *change;
    EXPECT_EQ(watcher.finish(), 0) << watcher.output();

    // Connections that did not start the proxy leave it running when they
    // end; the one that started it stops it.
    EXPECT_TRUE(fetchesUntil(true, *endpoint, url));
    EXPECT_EQ(owner.finish(), 0) << owner.output();
    EXPECT_TRUE(fetchesUntil(false, *endpoint, url));

    // Started by one app and stopped by another: the stop is done when the
    // reply comes, and the first app's end then stops nothing twice.
    ClientRun second(app({"start"}));
    const auto secondEndpoint = second.nextLine();
    ASSERT_TRUE(secondEndpoint && secondEndpoint->starts_with("127.0.0.1:")) << second.output();
    EXPECT_TRUE(fetchesUntil(true, *secondEndpoint, url));
    const auto stopped = runClient(app({"stop"}));
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_NE(curl({"-x", *secondEndpoint, url}).status, 0);
    EXPECT_EQ(second.finish(), 0) << second.output();

    // The core still serves after all of it.
    EXPECT_EQ(runClient(app({"hello"})).status, 0);
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
}

TEST_F(AppConnectionTest, EverySubscriptionIsAnsweredDoneBeforeItsFirstEvent) {
    CoreProcess core(environment(), coreProgram_);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    // The wire as the app speaks it, with nothing between: a client that
    // routes a subscription's events only once its `done` came must still
    // see the first one.
    WireClient app(socketPath_);
    MCPWire::Hello hello;
    hello.role = MCPWire::Role::app;
    hello.bridgeVersion = "wire test";
    hello.pid = static_cast<std::int32_t>(::getpid());
    app.send(hello);
    const auto welcome = app.next();
    ASSERT_TRUE(welcome && welcome->as<MCPWire::Welcome>()) << core.errorText();

    using R = CoreRequest;
    const std::vector<std::pair<std::string, CoreRequest>> subscriptions = {
        {"traffic", {R::SubscribeTraffic{}}},
        {"breakpoint queue", {R::SubscribeBreakpointQueue{}}},
        {"match counts", {R::SubscribeMapLocalMatchCounts{}}},
        {"listener", {R::SubscribeProxyListener{}}},
        {"MCP clients", {R::SubscribeMCPClients{}}},
        {"activity", {R::SubscribeMCPActivity{}}},
    };
    for (std::size_t index = 0; index < subscriptions.size(); ++index) {
        const auto id = static_cast<std::int64_t>(index + 1);
        app.sendFrame(PayloadFrameCoder::encode(CoreEnvelope::makeRequest(id, subscriptions[index].second)));
    }
    // Each sends a value at once: read until every one has sent its first.
    std::map<std::int64_t, std::vector<CoreEnvelope>> received;
    const auto allSent = [&] {
        for (std::size_t index = 0; index < subscriptions.size(); ++index) {
            const auto& messages = received[static_cast<std::int64_t>(index + 1)];
            if (std::none_of(messages.begin(), messages.end(), [](const auto& m) { return m.event.has_value(); })) {
                return false;
            }
        }
        return true;
    };
    while (!allSent()) {
        const auto frame = app.nextFrame();
        ASSERT_TRUE(frame) << "a subscription sent nothing";
        auto envelope = PayloadFrameCoder::decodeCoreEnvelope(*frame);
        ASSERT_TRUE(envelope && envelope->id) << frame->header;
        received[*envelope->id].push_back(std::move(*envelope));
    }
    for (std::size_t index = 0; index < subscriptions.size(); ++index) {
        SCOPED_TRACE(subscriptions[index].first);
        const auto& first = received[static_cast<std::int64_t>(index + 1)].front();
        EXPECT_EQ(first.type, CoreProtocol::replyType);
        EXPECT_TRUE(first.reply && std::holds_alternative<CoreReply::Done>(first.reply->value));
    }
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
}

TEST_F(AppConnectionTest, TheStorageChannelRunsCommandsAgainstTheCoreDatabase) {
    CoreProcess core(environment(), coreProgram_);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    using R = StoreReply;
    using SpaceCase = SpacePersistenceError::Case;
    const auto spaceFailure = [](const std::optional<R>& reply) -> std::optional<SpaceCase> {
        const auto* failed = reply ? std::get_if<R::Failed>(&reply->value) : nullptr;
        const auto* space = failed ? std::get_if<StoreFailure::Space>(&failed->failure.value()) : nullptr;
        if (!space) return std::nullopt;
        return space->error.value();
    };
    const auto spaceIDs = [](const std::optional<R>& reply) {
        std::vector<UUID> ids;
        const auto* spaces = reply ? std::get_if<R::Spaces>(&reply->value) : nullptr;
        if (spaces) {
            for (const auto& space : spaces->spaces) ids.push_back(space.id);
        }
        return ids;
    };

    const Space payments{UUID::random(), "Payments", "#22AA66", 1, Date::now(), false};
    std::optional<int> status;
    const auto created = store({StoreCommand::CreatePersonalSpace{payments, SharedBytes(std::string("theme"))}}, &status);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(created && std::holds_alternative<R::SpaceValue>(created->value)) << jsonText(*created);
    EXPECT_EQ(std::get<R::SpaceValue>(created->value).space.name, "Payments");
    // The theme bytes went into the core's database and come back.
    const auto theme = store({StoreCommand::SaveSpaceThemeCommand{std::nullopt, payments.id}});
    ASSERT_TRUE(theme && std::holds_alternative<R::Theme>(theme->value)) << jsonText(*theme);

    const auto ordered = store({StoreCommand::ReorderSpacePreferences{{payments.id, Space::defaultID}}});
    EXPECT_EQ(spaceIDs(ordered), (std::vector<UUID>{Space::defaultID, payments.id})) << jsonText(*ordered);

    // Refusals arrive as the Space errors themselves.
    const auto defaultDeletion = store({StoreCommand::DeleteSpace{Space::defaultID}}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(spaceFailure(defaultDeletion), SpaceCase::defaultSpaceCannotBeDeleted) << jsonText(*defaultDeletion);
    const auto badOrder = store({StoreCommand::ReorderSpacePreferences{{UUID::random()}}}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(spaceFailure(badOrder), SpaceCase::invalidSpaceOrder) << jsonText(*badOrder);
    const auto taken = store({StoreCommand::CreatePersonalSpace{payments, SharedBytes(std::string("theme"))}});
    EXPECT_EQ(spaceFailure(taken), SpaceCase::spaceUnavailable) << jsonText(*taken);

    const auto left = store({StoreCommand::DeletePersonalSpace{payments.id}});
    EXPECT_EQ(spaceIDs(left), (std::vector<UUID>{Space::defaultID})) << jsonText(*left);

    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
}

// The README's way to keep the proxy on this machine: the stored
// configuration with only its bind address changed, saved as the app does;
// the hosts inspected before stay.
TEST_F(AppConnectionTest, BindingTheStoredConfigurationToLoopbackKeepsTheRestOfIt) {
    allowFullTools();
    // Any free port, on every interface: the core's default but for the port.
    std::filesystem::create_directories(databasePath().parent_path());
    auto stored = ProxyConfiguration::coreDefault();
    stored.port = 0;
    VyreDatabase::openDatabase(databasePath())->write([&](Database& db) { ConfigurationStore::writeConfiguration(stored, db); });
    CoreProcess core(environment(), coreProgram_);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    Agent agent(socketPath_);
    agent.call("inspect_host", JSONObject{{"host", "api.shop.test"}});

    const auto bound = runProgram({kClientProgram, "configuration", socketPath_, R"({"bindAddress": "127.0.0.1"})"},
                                  environment());
    ASSERT_EQ(bound.status, 0) << bound.output;
    const auto row =
        VyreDatabase::openDatabase(databasePath())->read([](Database& db) { return ConfigurationStore::row(db); });
    ASSERT_TRUE(row);
    auto expected = stored;
    expected.bindAddress = "127.0.0.1";
    expected.inspectedHosts = {"api.shop.test"};
    EXPECT_EQ(row->configuration(), expected);
    EXPECT_EQ(JSONValue::parse(bound.output), JSONValue::parse(jsonText(expected))) << bound.output;
    EXPECT_EQ((*agent.call("get_status")["capture"])["inspected_hosts"]->jsonString(), R"(["api.shop.test"])");
    EXPECT_TRUE(agent.startProxy().starts_with("127.0.0.1:"));

    // Without changes it shows the configuration; a field it does not have changes nothing.
    const auto shown = runProgram({kClientProgram, "configuration", socketPath_}, environment());
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(JSONValue::parse(shown.output), JSONValue::parse(jsonText(expected))) << shown.output;
    const auto typo = runProgram({kClientProgram, "configuration", socketPath_, R"({"bindAdress": "::1"})"},
                                 environment());
    EXPECT_EQ(typo.status, 2) << typo.output;
    EXPECT_EQ(VyreDatabase::openDatabase(databasePath())->read([](Database& db) { return ConfigurationStore::row(db); })
                  ->configuration(),
              expected);
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
}

// While the test client follows sync as the README shows (an app connection
// that asked for no tool calls), AI clients' reads and writes run in the core
// as without an app; one that serves tool calls gets them.
TEST_F(AppConnectionTest, AnAppFollowingSyncLeavesTheToolCallsToTheCore) {
    allowFullTools();
    CoreProcess core(environment(), coreProgram_);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    ClientRun watch(app({"sync", "watch"}));
    ASSERT_TRUE(watch.nextLine()) << watch.output() << core.errorText();
    Agent agent(socketPath_);
    const auto listed = agent.result("list_rules");
    EXPECT_FALSE(listed.isError) << listed.texts.front();
    const auto made = agent.result("create_rule", JSONObject{{"kind", "map_local"}, {"name", "While watching"},
                                                              {"match_pattern", "http://127.0.0.1:9/watch"},
                                                              {"body", "watched"}});
    EXPECT_FALSE(made.isError) << made.texts.front();
    // An app that serves tool calls takes them, once it asked for them.
    ClientRun serving(app({"tools", "from the app"}));
    ToolResult forwarded;
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        forwarded = agent.result("list_rules");
        if (forwarded.texts == std::vector<std::string>{"from the app"}) break;
    }
    EXPECT_EQ(forwarded.texts, std::vector<std::string>{"from the app"});
    EXPECT_EQ(serving.finish(), 0) << serving.output();
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
    EXPECT_EQ(watch.finish(), 0) << watch.output();
}

// On Linux nothing sent the app's clear request: the live capture only grew
// until a restart, which lost what was not recorded. An AI client's recording
// is saved as a session when the app connects, so clearing loses none of it.
TEST_F(AppConnectionTest, TheAppClearsTheLiveCaptureAndKeepsWhatWasRecorded) {
    allowFullTools();
    storeLoopbackListener({"127.0.0.1"});
    Origin origin;
    CoreProcess core(environment(), coreProgram_);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    Agent agent(socketPath_);
    const std::string proxy = agent.startProxy();
    const JSONValue recording = agent.call("start_recording", JSONObject{{"name", "Before the clear"}});
    ASSERT_TRUE(recording["recording"]) << recording.jsonString();
    const std::string session = stringMember(*recording["recording"], "id");
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page/";
    // The completed exchanges a read lists, by URL.
    const auto completed = [&](JSONObject arguments) {
        arguments.set("limit", JSONValue(std::int64_t(50)));
        std::vector<std::string> urls;
        const JSONValue listed = agent.call("list_transactions", JSONValue(std::move(arguments)));
        for (const auto& row : *listed["transactions"]->arrayValue()) {
            if (stringMember(row, "state") == "completed") urls.push_back(stringMember(row, "url"));
        }
        std::sort(urls.begin(), urls.end());
        return urls;
    };
    const auto holds = [&](const std::vector<std::string>& urls) {
        for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
            if (completed({}) == urls) return true;
        }
        return completed({}) == urls;
    };
    const std::vector<std::string> before = {base + "1", base + "2", base + "3"};
    for (const char* page : {"1", "2", "3"}) ASSERT_EQ(curl({"-x", proxy, base + page}).output, "hello");
    ASSERT_TRUE(holds(before)) << core.errorText();

    const auto cleared = runClient(app({"clear"}));
    EXPECT_EQ(cleared.status, 0) << cleared.output;
    EXPECT_EQ(cleared.output, "cleared\n");
    // Empty once the answer came, for the app and for an AI client alike.
    EXPECT_EQ(runClient(app({"capture"})).output, "");
    EXPECT_EQ(*(*agent.call("get_status")["capture"])["transactions"], JSONValue(std::int64_t(0)));
    EXPECT_TRUE(completed({}).empty());

    // New traffic is captured from an empty capture on.
    ASSERT_EQ(curl({"-x", proxy, base + "4"}).output, "hello");
    ASSERT_TRUE(holds({base + "4"}));
    const auto after = runClient(app({"capture"}));
    EXPECT_EQ(std::count(after.output.begin(), after.output.end(), '\n'), 1) << after.output;
    EXPECT_NE(after.output.find(" " + base + "4 "), std::string::npos) << after.output;

    // The recording was saved whole when the app came, and the clear took nothing of it.
    EXPECT_EQ(completed({{"session_id", session}}), before);
    EXPECT_NE(agent.call("list_sessions").jsonString().find(session), std::string::npos);
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
}

// The test client's help, at any level, and what it says when it cannot
// reach a core or read its configuration (never a default shown as success).
TEST_F(AppConnectionTest, TheClientsHelpAndItsFailuresToReachTheCore) {
    const std::string nowhere = (folder_.path() / "nowhere.sock").string();
    const std::string ensure = jsonText(StoreCommand{StoreCommand::EnsureDefaultSpace{}});
    const std::string usage = "usage:\nvyre-coreclient app <socket> hello";
    const std::string unreachable = "vyre-coreclient: no core answers on " + nowhere + "\n";
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string output;  // its start
    } cases[] = {
        {{"--help"}, 0, usage},
        {{"-h"}, 0, usage},
        {{"help"}, 0, usage},
        {{"app", "--help"}, 0, usage},
        {{"app", nowhere, "sync", "--help"}, 0, usage},
        {{"configuration", "-h"}, 0, usage},
        {{}, 2, usage},
        {{"app", nowhere, "hello"}, 1, unreachable},
        {{"store", nowhere, ensure}, 1, unreachable},
        {{"configuration", nowhere}, 1, unreachable},
        {{"configuration", nowhere, R"({"bindAddress": "127.0.0.1"})"}, 1, unreachable},
    };
    for (const auto& each : cases) {
        const auto run = runClient(each.arguments);
        const std::string what = each.arguments.empty() ? "(none)" : each.arguments.back();
        EXPECT_EQ(run.status, each.status) << what << ": " << run.output;
        EXPECT_TRUE(run.output.starts_with(each.output)) << what << ": " << run.output;
    }

    // A core answers, but this environment's data folder holds no database: nothing to show.
    CoreProcess core(environment(), coreProgram_);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    auto elsewhere = environment();
    const auto otherData = folder_.path() / "other-data";
    std::erase_if(elsewhere, [](const std::string& entry) { return entry.starts_with("XDG_DATA_HOME="); });
    elsewhere.push_back("XDG_DATA_HOME=" + otherData.string());
    const auto shown = runProgram({kClientProgram, "configuration", socketPath_}, elsewhere);
    EXPECT_EQ(shown.status, 1) << shown.output;
    EXPECT_TRUE(shown.output.starts_with("cannot read the core's configuration: there is no database at " +
                                         (otherData / "Vyre" / "Vyre.sqlite").string()))
        << shown.output;
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
}

TEST_F(AppConnectionTest, AClientTheCoreDoesNotListIsRefused) {
    // The same program from another path is another executable.
    const auto other = folder_.path() / "other" / "vyre-coreclient";
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::copy_file(kClientProgram, other);
    CoreProcess core(environment(), coreProgram_);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();

    const std::string ensure = jsonText(StoreCommand{StoreCommand::EnsureDefaultSpace{}});
    for (const auto& arguments : {app({"hello"}), std::vector<std::string>{"store", socketPath_, ensure}}) {
        const auto refused = runClient(arguments, other.string());
        EXPECT_EQ(refused.status, 1) << arguments[0];
        EXPECT_NE(refused.output.find(MCPSocketServer::appOnlyText), std::string::npos) << refused.output;
    }
    // The listed program itself is admitted.
    EXPECT_EQ(runClient(app({"hello"})).status, 0);

    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
}

}  // namespace
}  // namespace vyre
