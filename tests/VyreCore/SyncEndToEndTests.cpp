// Two real cores, each with its own data folder, preferences, socket and
// listener, and one container folder, as two machines whose container a
// file-sync tool carries: the same account is made on one with vyre-cloud and
// imported on the other, sync is switched on in both through
// vyre-coreclient, a rule an AI client makes on the first core shows on the
// second and its proxy applies it, and signing the second out of the account
// stops its sync with the sign-out notice and reseeds its workspace.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreProcessSupport.hpp"
#include "Clients/SyncClient/Sources/SyncClient.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "VyreMCPServer/Server/PeerSignature.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

const std::string kClientProgram = VYRE_CORECLIENT_PROGRAM;
const std::string kCloudProgram = VYRE_CLOUD_PROGRAM;

struct ProgramRun {
    int status = -1;
    std::string output;  // standard output and error
};

// Runs a program to its end with `environment` and a closed standard input.
ProgramRun runProgram(std::vector<std::string> arguments, const std::vector<std::string>& environment) {
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    ProgramRun run;
    if (spawned == 0) {
        for (auto more = readSome(pipeFDs[0], 30000ms); !more.empty(); more = readSome(pipeFDs[0], 30000ms)) {
            run.output += more;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipeFDs[0]);
    return run;
}

// One machine: its folders, its socket, its core.
struct Machine {
    std::filesystem::path root;
    std::string socket;
    std::unique_ptr<CoreProcess> core;

    explicit Machine(std::filesystem::path folder) : root(std::move(folder)), socket((root / "core.sock").string()) {
        for (const char* name : {"data", "config/vyre", "runtime"}) std::filesystem::create_directories(root / name);
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        // An AI client may change the rules; the core owns the workspace (the default).
        std::ofstream(root / "config" / "vyre" / "com.vyre.Vyre.json")
            << R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true})";
    }
    std::vector<std::string> environment() const {
        return {
            "PATH=/usr/bin:/bin",
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
            "VYRE_CORE_SOCKET=" + socket,
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
        };
    }
    std::filesystem::path databasePath() const { return root / "data" / "Vyre" / "Vyre.sqlite"; }
    ProgramRun cloud(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), kCloudProgram);
        return runProgram(std::move(arguments), environment());
    }
    ProgramRun sync(const std::string& operation) const {
        return runProgram({kClientProgram, "app", socket, "sync", operation}, environment());
    }
    SpacesSync syncState() const {
        const auto run = sync("state");
        if (run.status != 0) throw std::runtime_error("sync state failed: " + run.output);
        const JSONValue document = JSONValue::parse(run.output);
        return JSONReader(document).read<SpacesSync>();
    }
    void start(const std::string& program) {
        core = std::make_unique<CoreProcess>(environment(), program);
        if (!core->waitForError("Core started on " + socket + "\n")) throw std::runtime_error(core->errorText());
    }
};

class SyncEndToEndTest : public ::testing::Test {
protected:
    // The core runs from a folder whose information dictionary is the
    // build's (which lists the container) plus the test client as the app.
    SyncEndToEndTest() {
        coreProgram_ = placeCoreWithApps(folder_.path() / "programs", {kClientProgram});
        container_ = folder_.path() / "container";
    }

    // The listener on a free loopback port, reading the loopback origin's traffic.
    static void storeLoopbackListener(const Machine& machine) {
        std::filesystem::create_directories(machine.databasePath().parent_path());
        auto configuration = ProxyConfiguration::coreDefault();
        configuration.port = 0;
        configuration.bindAddress = "127.0.0.1";
        configuration.inspectedHosts = {"127.0.0.1"};
        VyreDatabase::openDatabase(machine.databasePath())->write([&](Database& db) {
            ConfigurationStore::writeConfiguration(configuration, db);
        });
    }
    // Whether `proxy` answers `url` with `body` within the time.
    static bool answersWithin(const std::string& proxy, const std::string& url, const std::string& body,
                              std::chrono::seconds time) {
        const auto deadline = Clock::now() + time;
        do {
            const auto run = curl({"-x", proxy, url});
            if (run.status == 0 && run.output == body) return true;
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < deadline);
        return false;
    }
    static bool listsRule(Agent& agent, const std::string& name) {
        return agent.call("list_rules").jsonString().find("\"" + name + "\"") != std::string::npos;
    }

    ScratchFolder folder_;
    std::string coreProgram_;
    std::filesystem::path container_;
};

TEST_F(SyncEndToEndTest, ARuleMadeOnOneMachineAppliesOnTheOtherAndSigningOutStopsSync) {
    Machine a(folder_.path() / "a");
    Machine b(folder_.path() / "b");
    const auto exported = (folder_.path() / "account.json").string();
    ASSERT_EQ(a.cloud({"account", "create", "--container", container_.string()}).status, 0);
    ASSERT_EQ(a.cloud({"account", "export", exported}).status, 0);
    const auto imported = b.cloud({"account", "import", exported, "--container", container_.string()});
    ASSERT_EQ(imported.status, 0) << imported.output;
    storeLoopbackListener(b);
    a.start(coreProgram_);
    b.start(coreProgram_);

    for (const Machine* machine : {&a, &b}) {
        const auto enabled = machine->sync("enable");
        ASSERT_EQ(enabled.status, 0) << enabled.output;
        EXPECT_EQ(enabled.output, "true\n");
        const auto state = machine->syncState();
        EXPECT_TRUE(state.isEnabled && state.isRunning && state.canUseSynchronizedSpaces);
        EXPECT_EQ(state.accountStatus, SpacesSync::AccountStatus::available());
    }

    Agent agentA(a.socket);
    Agent agentB(b.socket);
    const std::string firstURL = "http://127.0.0.1:9/first";
    agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "First from A"},
                                          {"match_pattern", firstURL}, {"body", "first from A"}});
    // A sends at once rather than a moment later, then B fetches.
    EXPECT_EQ(a.sync("now").output, "true\n");
    const auto synced = b.sync("now");
    EXPECT_EQ(synced.output, "true\n");
    EXPECT_TRUE(listsRule(agentB, "First from A")) << "after sync now on B";

    // B's proxy applies what sync brought, through the real listener.
    const std::string proxy = "http://" + agentB.startProxy();
    EXPECT_TRUE(answersWithin(proxy, firstURL, "first from A", 10s));

    // While B's sync runs, a new rule arrives by itself (the container's change is seen, no sync now).
    const std::string secondURL = "http://127.0.0.1:9/second";
    agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Second from A"},
                                          {"match_pattern", secondURL}, {"body", "second from A"}});
    EXPECT_TRUE(answersWithin(proxy, secondURL, "second from A", 20s));
    EXPECT_TRUE(listsRule(agentB, "Second from A"));

    // Signing B out of the account: its sync stops and its workspace is reseeded before changes go on.
    ASSERT_EQ(b.cloud({"account", "sign-out"}).status, 0);
    SpacesSync state;
    const auto deadline = Clock::now() + 20s;
    do {
        std::this_thread::sleep_for(200ms);
        state = b.syncState();
    } while (!state.accountChange && Clock::now() < deadline);
    EXPECT_EQ(state.accountChange, SpacesSync::AccountChange::signedOut);
    EXPECT_EQ(state.accountStatus, SpacesSync::AccountStatus::noAccount());
    EXPECT_FALSE(state.isEnabled);
    EXPECT_FALSE(state.isRunning);
    // The reseed runs for the account signed in now (none): B keeps its workspace as local data, and changes go on.
    const auto reseeded = Clock::now() + 20s;
    while (state.workspaceMutationsAreBlocked && Clock::now() < reseeded) {
        std::this_thread::sleep_for(200ms);
        state = b.syncState();
    }
    EXPECT_FALSE(state.workspaceMutationsAreBlocked) << state.lastError.value_or("");
    EXPECT_EQ(state.lastError, std::nullopt);
    EXPECT_TRUE(listsRule(agentB, "Second from A"));
    EXPECT_EQ(b.sync("now").output, "false\n");
    // A is untouched.
    EXPECT_TRUE(a.syncState().isEnabled);
}

}  // namespace
}  // namespace vyre
