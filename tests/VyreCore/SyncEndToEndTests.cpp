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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MachineSupport.hpp"
#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Foundation/Files.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

using SyncEndToEndTest = MachinesTest;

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

// What the system's account settings do while a core runs reaches it within
// seconds, through the real vyre-cloud: a sign-in after a sign-out, an
// account made after the core started without one (also after the switch
// was set on by hand before it, which the core turns off and says why) and a
// switch of accounts. The account shows as available and, with sync on, a
// pass runs for it.
TEST_F(SyncEndToEndTest, AnAccountChangeReachesTheRunningCoreAndSyncGoesOnForTheAccount) {
    Machine other(folder_.path() / "other");
    const auto otherExport = (folder_.path() / "other.json").string();
    ASSERT_EQ(other.cloud({"account", "create", "--container", container_.string()}).status, 0);
    ASSERT_EQ(other.cloud({"account", "export", otherExport}).status, 0);

    using Words = std::vector<std::string>;
    struct Case {
        const char* what;
        bool accountAtStart;
        bool switchedOnByHand;   // in the preferences file, before the core starts
        Words before;            // sync operations, or "sign-out", while the core runs
        Words account;           // vyre-cloud's words; EXPORT is the account's own export
        bool switched;           // the core hears another account: the notice, sync off until switched on
    };
    const Case cases[] = {
        {"signed out, then signed in again", true, false, {"enable", "sign-out", "enable"},
         {"account", "import", "EXPORT", "--container", "CONTAINER"}, false},
        {"no account at start, then one made", false, false, {"enable"},
         {"account", "create", "--container", "CONTAINER"}, false},
        {"switched on by hand before the account was made", false, true, {},
         {"account", "create", "--container", "CONTAINER"}, false},
        {"another account while sync is off", true, false, {"enable", "disable"},
         {"account", "import", otherExport, "--container", "CONTAINER", "--replace"}, true},
    };
    // One row; a failed assertion ends the row, not the table.
    const auto check = [&](const Case& c, const std::string& name) {
        Machine m(folder_.path() / name);
        const auto exported = (m.root / "account.json").string();
        if (c.accountAtStart) {
            ASSERT_EQ(m.cloud({"account", "create", "--container", container_.string()}).status, 0);
            ASSERT_EQ(m.cloud({"account", "export", exported}).status, 0);
        }
        if (c.switchedOnByHand) {
            std::ofstream(m.root / "config" / "vyre" / "com.vyre.Vyre.json")
                << R"({"mcp.enabled": true, "personalSpaceSyncEnabled": true})";
        }
        m.start(coreProgram_);
        if (c.switchedOnByHand) {
            // Turned off for want of an account, as before, and now said so.
            EXPECT_TRUE(m.core->waitForError("Personal Space sync switched off: no account is signed in"))
                << m.core->errorText();
            EXPECT_FALSE(stateWhen(m, [](const SpacesSync& s) { return !s.isEnabled; }, 10s).isEnabled);
        }
        for (const auto& step : c.before) {
            if (step == "sign-out") {
                ASSERT_EQ(m.cloud({"account", "sign-out"}).status, 0);
                const auto out = stateWhen(m, [](const SpacesSync& s) { return s.accountChange.has_value(); }, 10s);
                ASSERT_EQ(out.accountChange, SpacesSync::AccountChange::signedOut);
            } else {
                const auto done = m.sync(step);
                ASSERT_EQ(done.output, step == "enable" ? "true\n" : "false\n") << step;
            }
        }
        const Date before = Date::now();
        Words words = c.account;
        for (auto& word : words) {
            if (word == "EXPORT") word = exported;
            if (word == "CONTAINER") word = container_.string();
        }
        const auto signedIn = m.cloud(words);
        ASSERT_EQ(signedIn.status, 0) << signedIn.output;

        // Within a few seconds, with nothing else asked of the core.
        auto state = stateWhen(
            m,
            [&](const SpacesSync& s) {
                return c.switched ? s.accountChange == SpacesSync::AccountChange::switchedAccounts
                                  : s.accountStatus == SpacesSync::AccountStatus::available();
            },
            5s);
        if (c.switched) {
            EXPECT_EQ(state.accountChange, SpacesSync::AccountChange::switchedAccounts);
        } else {
            EXPECT_EQ(state.accountStatus, SpacesSync::AccountStatus::available()) << state.lastError.value_or("");
        }
        if (!state.isEnabled) {
            EXPECT_EQ(m.sync("enable").output, "true\n");
        }
        state = stateWhen(
            m, [&](const SpacesSync& s) { return s.lastSyncActivityDate && *s.lastSyncActivityDate > before; }, 10s);
        EXPECT_TRUE(state.lastSyncActivityDate && *state.lastSyncActivityDate > before) << "no pass ran";
        EXPECT_EQ(state.accountStatus, SpacesSync::AccountStatus::available());
        EXPECT_TRUE(state.isEnabled && state.isRunning);
        EXPECT_EQ(state.lastError, std::nullopt);
        EXPECT_EQ(state.accountChange, std::nullopt);
        m.core->terminate();
        m.core->waitForExit();
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check(c, "m" + std::to_string(index++));
    }
}

// The last batch a machine's core wrote to its account's default zone, or the name it writes next.
std::filesystem::path batchOf(const Machine& machine, const std::filesystem::path& container, bool next) {
    const auto account = machine.identity().userRecordName();
    const auto device = CloudDevice::loadOrCreate(machine.databasePath().parent_path());
    const auto folder = container / "zones" / account / "VyreWorkspace" / "journals" / account / device;
    std::int64_t last = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        last = std::max(last, CloudBatchFile::sequenceOfFileName(entry.path().filename().string()).value_or(0));
    }
    return folder / CloudBatchFile::fileName(next ? last + 1 : last);
}

// How many batches the machine's core wrote to its account's default zone.
std::size_t batchCount(const Machine& machine, const std::filesystem::path& container) {
    const auto folder = batchOf(machine, container, false).parent_path();
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (CloudBatchFile::sequenceOfFileName(entry.path().filename().string())) ++count;
    }
    return count;
}

// Whether the machine's core writes a batch beyond `before` within the time, asked nothing.
::testing::AssertionResult sendsWithin(const Machine& machine, const std::filesystem::path& container,
                                       std::size_t before, std::chrono::seconds time) {
    const auto deadline = Clock::now() + time;
    while (Clock::now() < deadline) {
        if (batchCount(machine, container) > before) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "still " << before << " batches";
}

// A change made a moment after a sign-out and a sign-in again leaves by
// itself, as one made before the sign-out does, well before the periodic
// look (30 s) would take it.
TEST_F(SyncEndToEndTest, AChangeAfterASignOutAndASignInAgainLeavesByItself) {
    Machine m(folder_.path() / "m");
    const auto exported = (folder_.path() / "account.json").string();
    ASSERT_EQ(m.cloud({"account", "create", "--container", container_.string()}).status, 0);
    ASSERT_EQ(m.cloud({"account", "export", exported}).status, 0);
    m.start(coreProgram_);
    ASSERT_EQ(m.sync("enable").output, "true\n");
    Agent agent(m.socket);
    const auto makeRule = [&](const std::string& name) {
        agent.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", name},
                                             {"match_pattern", "http://127.0.0.1:9/" + name}, {"body", name}});
    };
    // Nothing else is left to send, and the count is read before the change: its batch may be out at once.
    ASSERT_EQ(m.sync("now").output, "true\n");
    const auto before = batchCount(m, container_);
    makeRule("before");
    EXPECT_TRUE(sendsWithin(m, container_, before, 10s)) << "before the sign-out";

    // Signed out while the send of a change just made is still to come.
    makeRule("just before");
    const auto out = signOut(m);
    ASSERT_EQ(out.accountChange, SpacesSync::AccountChange::signedOut);
    ASSERT_FALSE(out.workspaceMutationsAreBlocked);
    ASSERT_EQ(signInAgain(m, exported, container_).accountStatus, SpacesSync::AccountStatus::available());
    ASSERT_EQ(m.sync("enable").output, "true\n");

    const auto sent = batchCount(m, container_);
    makeRule("after");
    EXPECT_TRUE(sendsWithin(m, container_, sent, 10s)) << "after the sign-in again";
}

// What goes wrong in daily use shows in the sync state vyre-coreclient
// prints, with what to do: a damaged export is refused by vyre-cloud, a batch
// that stays damaged stops its journal (sync now answers false, the state
// names the device and the file) until it is mended, and a stray file where a
// core writes next is moved aside while the core syncs on.
TEST_F(SyncEndToEndTest, ADamagedExportABatchThatStaysDamagedAndAStrayFileSayWhatToDo) {
    Machine a(folder_.path() / "a");
    Machine b(folder_.path() / "b");
    Machine c(folder_.path() / "c");
    const auto exported = (folder_.path() / "account.json").string();
    ASSERT_EQ(a.cloud({"account", "create", "--container", container_.string()}).status, 0);
    ASSERT_EQ(a.cloud({"account", "export", exported}).status, 0);

    // One bit of the agreement key flipped on its way: refused, nothing written.
    std::string text = readFile(exported);
    const auto key = text.find('"', text.find(':', text.find("\"agreementKey\""))) + 1;
    text[key + 5] = text[key + 5] == 'A' ? 'B' : 'A';
    const auto damagedExport = (folder_.path() / "damaged.json").string();
    writeFileAtomically(damagedExport, text, 0600);
    const auto refused = c.cloud({"account", "import", damagedExport, "--container", container_.string()});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("the export is damaged"), std::string::npos) << refused.output;
    EXPECT_NE(c.cloud({"account", "show"}).output.find("status: noAccount"), std::string::npos);
    EXPECT_NE(a.cloud({"account", "show"}).output.find("status: available"), std::string::npos);

    ASSERT_EQ(b.cloud({"account", "import", exported, "--container", container_.string()}).status, 0);
    a.start(coreProgram_);
    b.start(coreProgram_);
    for (const Machine* machine : {&a, &b}) ASSERT_EQ(machine->sync("enable").output, "true\n");
    {
        Agent agentA(a.socket);
        agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "First from A"},
                                              {"match_pattern", "http://127.0.0.1:9/first"}, {"body", "first"}});
        EXPECT_EQ(a.sync("now").output, "true\n");
    }
    ASSERT_EQ(b.sync("now").output, "true\n");

    // B is away while A writes, and the batch it finds when it is back stays damaged.
    b.core->terminate();
    b.core->waitForExit();
    {
        Agent agentA(a.socket);
        agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Second from A"},
                                              {"match_pattern", "http://127.0.0.1:9/second"}, {"body", "second"}});
        EXPECT_EQ(a.sync("now").output, "true\n");
    }
    const auto file = batchOf(a, container_, false);
    const std::string whole = readFile(file);
    std::string damaged = whole;
    for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 8; ++i) damaged[i] ^= static_cast<char>(0x80);
    writeFileAtomically(file, damaged);
    b.start(coreProgram_);
    // Stuck once it stayed as it is for two fetches, five seconds apart at
    // least: fetched again until the state names it.
    const auto stuckDeadline = Clock::now() + 60s;
    b.sync("now");
    while (b.syncState().lastError.value_or("").find(file.string()) == std::string::npos && Clock::now() < stuckDeadline) {
        std::this_thread::sleep_for(200ms);
        b.sync("now");
    }
    EXPECT_EQ(b.sync("now").output, "false\n");
    const auto stuck = b.syncState().lastError.value_or("");
    EXPECT_NE(stuck.find(CloudDevice::loadOrCreate(a.databasePath().parent_path())), std::string::npos) << stuck;
    EXPECT_NE(stuck.find(file.string()), std::string::npos) << stuck;
    Agent agentB(b.socket);
    EXPECT_FALSE(listsRule(agentB, "Second from A"));
    EXPECT_TRUE(b.core->waitForError("sync stopped at " + file.string())) << b.core->errorText();

    writeFileAtomically(file, whole);
    EXPECT_EQ(b.sync("now").output, "true\n");
    EXPECT_EQ(b.syncState().lastError, std::nullopt);
    EXPECT_TRUE(listsRule(agentB, "Second from A"));

    // A stray file where B writes next: moved aside, and B's change goes out.
    const auto next = batchOf(b, container_, true);
    writeFileAtomically(next, std::string(4096, '#'));
    agentB.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "From B"},
                                          {"match_pattern", "http://127.0.0.1:9/b"}, {"body", "b"}});
    EXPECT_EQ(b.sync("now").output, "true\n");
    const auto notice = b.syncState().lastError.value_or("");
    EXPECT_NE(notice.find("moved aside to " + next.string() + "."), std::string::npos) << notice;
    EXPECT_EQ(a.sync("now").output, "true\n");
    Agent agentA(a.socket);
    EXPECT_TRUE(listsRule(agentA, "From B"));
    EXPECT_EQ(b.sync("dismiss-error").status, 0);
    EXPECT_EQ(b.syncState().lastError, std::nullopt);
}


// The container's descriptor deleted or replaced while both cores run: each
// core's pass writes it back (its account's file is in the folder), rules
// travel on, the state never says the folder can't be reached, and
// vyre-cloud finds the account available.
TEST_F(SyncEndToEndTest, ADescriptorDeletedOrReplacedIsWrittenBackWhileRulesTravelOn) {
    Machine a(folder_.path() / "a");
    Machine b(folder_.path() / "b");
    const auto exported = (folder_.path() / "account.json").string();
    ASSERT_EQ(a.cloud({"account", "create", "--container", container_.string()}).status, 0);
    ASSERT_EQ(a.cloud({"account", "export", exported}).status, 0);
    ASSERT_EQ(b.cloud({"account", "import", exported, "--container", container_.string()}).status, 0);
    a.start(coreProgram_);
    b.start(coreProgram_);
    for (const Machine* machine : {&a, &b}) ASSERT_EQ(machine->sync("enable").output, "true\n");
    Agent agentA(a.socket);
    Agent agentB(b.socket);
    const auto descriptor = container_ / "container.json";
    const std::string original = readRegularFile(descriptor);
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"deleted", [&] { std::filesystem::remove(descriptor); }},
        {"junk", [&] { writeFileAtomically(descriptor, "not a descriptor", 0644); }},
        {"another app's identifier",
         [&] { writeFileAtomically(descriptor, R"({"format":1,"identifier":"iCloud.com.other.App"})", 0644); }},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        const std::string name = "Made with the descriptor " + std::to_string(++made);
        agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", name},
                                              {"match_pattern", "http://127.0.0.1:9/" + std::to_string(made)},
                                              {"body", name}});
        EXPECT_EQ(a.sync("now").output, "true\n");
        EXPECT_EQ(readRegularFile(descriptor), original) << "written back";
        EXPECT_EQ(b.sync("now").output, "true\n");
        EXPECT_TRUE(listsRule(agentB, name));
        for (const Machine* machine : {&a, &b}) {
            const auto state = machine->syncState();
            EXPECT_EQ(state.accountStatus, SpacesSync::AccountStatus::available());
            EXPECT_EQ(state.lastError.value_or("").find("can't be reached"), std::string::npos) << *state.lastError;
        }
        const auto shown = a.cloud({"account", "show"});
        EXPECT_NE(shown.output.find("status: available"), std::string::npos) << shown.output;
    }
}

}  // namespace
}  // namespace vyre
