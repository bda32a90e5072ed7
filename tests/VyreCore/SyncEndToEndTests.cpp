// Two real cores, each with its own data folder, preferences, socket and
// listener, and one container folder, as two machines whose container a
// file-sync tool carries: the same account is made on one with vyre-cloud and
// imported on the other, sync is switched on in both through
// vyre-coreclient, a rule an AI client makes on the first core shows on the
// second and its proxy applies it, and signing the second out of the account
// stops its sync with the sign-out notice and reseeds its workspace.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "MachineSupport.hpp"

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

}  // namespace
}  // namespace vyre
