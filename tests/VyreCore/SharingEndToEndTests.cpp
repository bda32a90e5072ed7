// Two people, each with an account of their own and a real core with its own
// data folder, over one container folder: A shares Spaces through
// vyre-coreclient as the app does, invites B with vyre-cloud (the system's
// sharing interface), and B accepts the invitation vyre-cloud fetched. B's AI
// client (through the real MCP bridge) reads and writes the shared rules and
// B's proxy applies them; read-only, B's writes are refused by its core, and
// batches written past the core (by B, or by a third account without a
// share) change nothing anywhere; stopping sharing and removing B take the
// Space from B, and A's later batches are unreadable to B.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "MachineSupport.hpp"
#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Foundation/Files.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

const std::string kContainerIdentifier(VyreDatabase::cloudKitContainerIdentifier);

class SharingEndToEndTest : public MachinesTest {
protected:
    // Each machine has an account of its own in the one container.
    static void createAccount(const Machine& machine, const std::filesystem::path& container) {
        const auto created = machine.cloud({"account", "create", "--container", container.string()});
        ASSERT_EQ(created.status, 0) << created.output;
    }
    // A new personal Space, made through the app's storage channel.
    static UUID createSpace(const Machine& machine, const std::string& name) {
        const Space space{UUID::random(), name, std::string(Space::defaultColorHex), 1, Date::now(), false};
        const auto made = machine.store(StoreCommand{StoreCommand::CreatePersonalSpace{space, SharedBytes()}});
        EXPECT_EQ(made.status, 0) << made.output;
        return space.id;
    }
    static void activate(const Machine& machine, const UUID& space) {
        const auto activated = machine.app({"activate", space.uuidString()});
        EXPECT_EQ(activated.status, 0) << activated.output;
    }
    // The share's archive that `sharing create` wrote.
    CloudShare share(const Machine& machine, const UUID& space) const {
        const auto file = folder_.path() / ("share-" + space.uuidString() + ".json");
        const auto created = machine.app({"sharing", "create", space.uuidString(), "--out", file.string()});
        if (created.status != 0) throw std::runtime_error("sharing create failed: " + created.output);
        return CloudShareArchive::share(readRegularFile(file));
    }
    // The owner invites `invited` with vyre-cloud; `invited` opens the URL and accepts through the app.
    void inviteAndAccept(const Machine& owner, const UUID& space, const Machine& invited, const CloudShare& made) const {
        const auto invitedName = invited.identity().userRecordName();
        const auto invite = owner.cloud({"share", "invite", space.uuidString(), invitedName, "--permission", "write"});
        ASSERT_EQ(invite.status, 0) << invite.output;
        const auto url = owner.cloud({"share", "url", space.uuidString()});
        ASSERT_EQ(url.output, made.url(kContainerIdentifier) + "\n");
        const auto file = folder_.path() / ("invitation-" + space.uuidString() + ".json");
        const auto opened = invited.cloud({"share", "open", made.url(kContainerIdentifier), "--out", file.string()});
        ASSERT_EQ(opened.status, 0) << opened.output;
        const auto accepted = invited.app({"sharing", "accept", file.string()});
        ASSERT_EQ(accepted.status, 0) << accepted.output;
    }
    static std::string access(const Machine& machine, const UUID& space) {
        const auto context = machine.app({"sharing", "context", space.uuidString()});
        if (context.status != 0) return "none: " + context.output;
        const JSONValue document = JSONValue::parse(context.output);
        const JSONValue* value = document["access"];
        return value && value->stringValue() ? *value->stringValue() : "";
    }
    static bool listsSpace(const Machine& machine, const UUID& space) {
        const auto ids = machine.app({"sharing", "ids"});
        EXPECT_EQ(ids.status, 0) << ids.output;
        return ids.output.find(space.uuidString()) != std::string::npos;
    }
    static void syncNow(const Machine& machine) {
        const auto synced = machine.sync("now");
        EXPECT_EQ(synced.output, "true\n") << machine.core->errorText();
    }
    // The id of the rule called `name` in the active Space, as the AI client lists it.
    static std::string ruleID(Agent& agent, const std::string& name) {
        const JSONValue listed = agent.call("list_rules");
        const JSONValue* rules = listed["rules"];
        if (rules && rules->arrayValue()) {
            for (const auto& rule : *rules->arrayValue()) {
                const JSONValue* ruleName = rule["name"];
                const JSONValue* id = rule["id"];
                if (ruleName && ruleName->stringValue() && *ruleName->stringValue() == name && id && id->stringValue()) {
                    return *id->stringValue();
                }
            }
        }
        throw std::runtime_error("no rule " + name + " in " + listed.jsonString());
    }
    static void switchRule(Agent& agent, const std::string& name, bool enabled) {
        agent.call("set_rule_enabled", JSONObject{{"id", ruleID(agent, name)}, {"enabled", enabled}});
    }
    // Whether `proxy` stops answering `url` with `body` within the time (the rule is off: the origin is not there).
    static ::testing::AssertionResult stopsAnsweringWithin(const std::string& proxy, const std::string& url,
                                                           const std::string& body, std::chrono::seconds time) {
        const auto deadline = Clock::now() + time;
        do {
            if (curl({"-x", proxy, url}).output != body) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < deadline);
        return ::testing::AssertionFailure() << "still answered with " << body;
    }
    // The version of the rule named `name` that `identity` can read in the zone, if any.
    std::optional<CloudRecordVersion> readableRule(const CloudZoneID& zone, const CloudIdentity& identity,
                                                   const std::string& name) const {
        // A fold keeps no record's fields: they are read from the journals' batches.
        const CloudContainer container(container_, kContainerIdentifier);
        const auto keys = [&](std::string_view keyID) { return container.readingKey(zone, keyID, identity); };
        for (const auto& journal : container.journals(zone)) {
            for (const auto& batch : container.read(journal, {}, keys).batches) {
                for (auto& version : CloudFold::allVersions(batch)) {
                    if (version.entry.recordType == "mapLocalRuleRecords" &&
                        version.entry.fields.find("\"" + name + "\"") != std::string::npos) {
                        return version;
                    }
                }
            }
        }
        return std::nullopt;
    }
};

TEST_F(SharingEndToEndTest, ASharedSpaceReachesTheInvitedAccountOnlyAsFarAsTheShareAllows) {
    Machine a(folder_.path() / "a");
    Machine b(folder_.path() / "b");
    Machine c(folder_.path() / "c");  // an account without a share, and without a core
    for (const Machine* machine : {&a, &b, &c}) createAccount(*machine, container_);
    storeLoopbackListener(b);
    a.start(coreProgram_);
    b.start(coreProgram_);

    // A makes two Spaces and a rule in the first, shares both (which switches sync on) and invites B to both.
    const UUID team = createSpace(a, "Checkout team");
    const UUID release = createSpace(a, "Release team");
    Agent agentA(a.socket);
    const std::string ordersURL = "http://127.0.0.1:9/orders";
    activate(a, team);
    agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Hold orders"},
                                          {"match_pattern", ordersURL}, {"body", "orders from A"}});
    const CloudShare teamShare = share(a, team);
    EXPECT_EQ(teamShare.title, "Checkout team");
    EXPECT_EQ(teamShare.zone().ownerName, a.identity().userRecordName());
    EXPECT_EQ(access(a, team), "setupIncomplete");  // nobody is invited yet
    EXPECT_TRUE(a.syncState().isEnabled);
    const CloudShare releaseShare = share(a, release);
    inviteAndAccept(a, team, b, teamShare);
    inviteAndAccept(a, release, b, releaseShare);
    EXPECT_TRUE(listsSpace(b, team));
    EXPECT_TRUE(listsSpace(b, release));
    EXPECT_NE(b.app({"sharing", "ids"}).output.find(team.uuidString() + "  Checkout team\n"), std::string::npos);
    EXPECT_EQ(access(b, team), "editor");
    syncNow(a);
    EXPECT_EQ(access(a, team), "owner");

    // With the shared Space active, B's AI client lists A's rule and B's proxy applies it.
    activate(b, team);
    Bridge bridgeB(b.environment());
    ASSERT_TRUE(bridgeB.initialize("Teammate's agent")["result"]);
    for (int attempt = 0; attempt < 200 && bridgeB.call("list_rules").isError; ++attempt) std::this_thread::sleep_for(50ms);
    const auto listed = bridgeB.call("list_rules");
    EXPECT_NE(listed.text.find("\"Hold orders\""), std::string::npos) << listed.text;
    const auto started = bridgeB.call("start_proxy");
    ASSERT_FALSE(started.isError) << started.text;
    const JSONValue startedJSON = started.json();
    const JSONValue* endpoint = startedJSON["endpoint"];
    ASSERT_TRUE(endpoint && endpoint->stringValue()) << started.text;
    const std::string proxyB = "http://" + *endpoint->stringValue();
    EXPECT_TRUE(answersWithin(proxyB, ordersURL, "orders from A", 10s));

    // A rule B's AI client makes shows on A.
    const auto made = bridgeB.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Bob's rule"},
                                                             {"match_pattern", "http://127.0.0.1:9/bob"},
                                                             {"body", "from B"}});
    ASSERT_FALSE(made.isError) << made.text;
    // And so does a folder B's app makes through its storage channel.
    const auto folder = b.store(StoreCommand{StoreCommand::CreateRuleFolder{UUID::random(), "Bob's folder", std::nullopt, false, team}});
    EXPECT_EQ(folder.status, 0) << folder.output;
    syncNow(b);
    syncNow(a);
    EXPECT_TRUE(listsRule(agentA, "Bob's rule"));
    EXPECT_NE(agentA.call("list_rules").jsonString().find("Bob's folder"), std::string::npos);

    // Lowered to read-only, B's core refuses B's writes in the Space.
    const auto lowered = a.cloud({"share", "invite", team.uuidString(), b.identity().userRecordName(), "--permission", "read"});
    ASSERT_EQ(lowered.status, 0) << lowered.output;
    syncNow(b);
    EXPECT_EQ(access(b, team), "viewer");
    const auto refused = bridgeB.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Refused"},
                                                                {"match_pattern", "http://127.0.0.1:9/refused"},
                                                                {"body", "refused"}});
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, "The Space “Checkout team” is read-only for you, so Vyre can't change its rules.");
    const auto refusedFolder = b.store(StoreCommand{StoreCommand::CreateRuleFolder{UUID::random(), "Refused", std::nullopt, false, team}});
    EXPECT_EQ(refusedFolder.status, 1);
    EXPECT_NE(refusedFolder.output.find("workspaceReadOnly"), std::string::npos) << refusedFolder.output;

    // A batch B writes past its core, and one by an account without a share, change nothing on A or B.
    const CloudIdentity bob = b.identity();
    const auto original = readableRule(teamShare.zone(), bob, "Hold orders");
    ASSERT_TRUE(original);
    CloudRecordEntry forged = original->entry;
    forged.fields.replace(forged.fields.find("Hold orders"), 11, "Forged");
    forged.lamport += 1000;
    const CloudContainer container(container_, kContainerIdentifier);
    container.append({teamShare.zone(), bob.userRecordName(), UUID::random().lowercaseString()}, {}, {forged}, bob);
    const CloudIdentity carol = c.identity();
    EXPECT_THROW(container.append({teamShare.zone(), carol.userRecordName(), UUID::random().lowercaseString()}, {},
                                  {forged}, carol),
                 CloudError);
    syncNow(a);
    syncNow(b);
    for (const auto& rules : {agentA.call("list_rules").jsonString(), bridgeB.call("list_rules").text}) {
        EXPECT_NE(rules.find("\"Hold orders\""), std::string::npos) << rules;
        EXPECT_EQ(rules.find("Forged"), std::string::npos) << rules;
    }
    EXPECT_TRUE(answersWithin(proxyB, ordersURL, "orders from A", 10s));

    // Stopping sharing takes the Space from B; A keeps it.
    const auto stopped = a.app({"sharing", "stop", team.uuidString()});
    ASSERT_EQ(stopped.status, 0) << stopped.output;
    syncNow(b);
    EXPECT_FALSE(listsSpace(b, team));
    EXPECT_TRUE(listsSpace(a, team));
    EXPECT_EQ(access(a, team), "personal");
    // B had it active: B's AI client goes on in the Default Space and B's proxy drops A's rule.
    const auto afterStop = bridgeB.call("list_rules");
    ASSERT_FALSE(afterStop.isError) << afterStop.text;
    const JSONValue afterStopDocument = afterStop.json();
    const JSONValue* activeAfterStop = afterStopDocument["space"];
    ASSERT_TRUE(activeAfterStop && activeAfterStop->stringValue()) << afterStop.text;
    EXPECT_EQ(*activeAfterStop->stringValue(), "Default");
    EXPECT_EQ(afterStop.text.find("Hold orders"), std::string::npos) << afterStop.text;
    EXPECT_NE(curl({"-x", proxyB, ordersURL}).output, "orders from A");

    // Removed from the other Space, B loses it and cannot read what A writes there later.
    const auto removed = a.cloud({"share", "remove", release.uuidString(), bob.userRecordName()});
    ASSERT_EQ(removed.status, 0) << removed.output;
    activate(a, release);
    agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Later"},
                                          {"match_pattern", "http://127.0.0.1:9/later"}, {"body", "later"}});
    syncNow(a);
    syncNow(b);
    EXPECT_FALSE(listsSpace(b, release));
    EXPECT_TRUE(readableRule(releaseShare.zone(), a.identity(), "Later"));
    EXPECT_FALSE(readableRule(releaseShare.zone(), bob, "Later"));
}

// Removed from the Space it has active, the teammate goes on at once in the
// Default Space: its AI client's next call answers there instead of sending
// it to the app, what it makes lands there, its proxy drops the removed
// Space's rules, and its core says once why the active Space changed.
TEST_F(SharingEndToEndTest, ATeammateRemovedFromItsActiveSpaceGoesOnInTheDefaultSpace) {
    Machine a(folder_.path() / "a");
    Machine b(folder_.path() / "b");
    for (const Machine* machine : {&a, &b}) createAccount(*machine, container_);
    storeLoopbackListener(b);
    a.start(coreProgram_);
    b.start(coreProgram_);

    const UUID team = createSpace(a, "Checkout team");
    Agent agentA(a.socket);
    const std::string ordersURL = "http://127.0.0.1:9/orders";
    activate(a, team);
    agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Hold orders"},
                                          {"match_pattern", ordersURL}, {"body", "orders from A"}});
    inviteAndAccept(a, team, b, share(a, team));
    activate(b, team);
    Bridge bridgeB(b.environment());
    ASSERT_TRUE(bridgeB.initialize("Teammate's agent")["result"]);
    for (int attempt = 0; attempt < 200 && bridgeB.call("list_rules").isError; ++attempt) std::this_thread::sleep_for(50ms);
    ASSERT_NE(bridgeB.call("list_rules").text.find("\"Hold orders\""), std::string::npos);
    const auto started = bridgeB.call("start_proxy");
    ASSERT_FALSE(started.isError) << started.text;
    const std::string proxyB = "http://" + *started.json()["endpoint"]->stringValue();
    ASSERT_TRUE(answersWithin(proxyB, ordersURL, "orders from A", 10s));

    const auto removed = a.cloud({"share", "remove", team.uuidString(), b.identity().userRecordName()});
    ASSERT_EQ(removed.status, 0) << removed.output;
    syncNow(b);
    EXPECT_FALSE(listsSpace(b, team));
    const auto listed = bridgeB.call("list_rules");
    ASSERT_FALSE(listed.isError) << listed.text;
    const JSONValue document = listed.json();
    const JSONValue* space = document["space"];
    ASSERT_TRUE(space && space->stringValue()) << listed.text;
    EXPECT_EQ(*space->stringValue(), "Default");
    EXPECT_EQ(listed.text.find("Hold orders"), std::string::npos) << listed.text;
    EXPECT_NE(curl({"-x", proxyB, ordersURL}).output, "orders from A");

    const auto made = bridgeB.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Own orders"},
                                                             {"match_pattern", ordersURL}, {"body", "orders from B"}});
    ASSERT_FALSE(made.isError) << made.text;
    EXPECT_TRUE(answersWithin(proxyB, ordersURL, "orders from B", 10s));
    b.core->readErrors(200ms);
    const std::string& log = b.core->errorText();
    const std::string line = "The active Space " + team.uuidString();
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "one line: " << log;
}

// The owner signs out of the account and in again as the README says
// (export, sign-out, import, sync enable) while sharing a Space: edits go on
// travelling both ways, each proxy applies the other's, a rule the owner made
// while signed out arrives, and neither core refuses anything.
TEST_F(SharingEndToEndTest, ASharedSpaceGoesOnSyncingAfterItsOwnerSignsOutAndIn) {
    Machine a(folder_.path() / "a");
    Machine b(folder_.path() / "b");
    for (const Machine* machine : {&a, &b}) createAccount(*machine, container_);
    storeLoopbackListener(a);
    storeLoopbackListener(b);
    a.start(coreProgram_);
    b.start(coreProgram_);

    const UUID team = createSpace(a, "Checkout team");
    Agent agentA(a.socket);
    activate(a, team);
    const std::string ordersURL = "http://127.0.0.1:9/orders";
    const std::string pricesURL = "http://127.0.0.1:9/prices";
    const std::string laterURL = "http://127.0.0.1:9/later";
    agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Hold orders"},
                                          {"match_pattern", ordersURL}, {"body", "orders from A"}});
    agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Fixed prices"},
                                          {"match_pattern", pricesURL}, {"body", "prices from A"}});
    inviteAndAccept(a, team, b, share(a, team));
    activate(b, team);
    Agent agentB(b.socket);
    const std::string proxyA = "http://" + agentA.startProxy();
    const std::string proxyB = "http://" + agentB.startProxy();
    ASSERT_TRUE(answersWithin(proxyB, ordersURL, "orders from A", 10s));

    // A signs out, makes a rule, and signs in again.
    const auto exported = (folder_.path() / "a-account.json").string();
    ASSERT_EQ(a.cloud({"account", "export", exported}).status, 0);
    const SpacesSync state = signOut(a);
    ASSERT_EQ(state.accountChange, SpacesSync::AccountChange::signedOut);
    ASSERT_FALSE(state.workspaceMutationsAreBlocked);
    agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Made while signed out"},
                                          {"match_pattern", laterURL}, {"body", "later from A"}});
    signInAgain(a, exported, container_);
    EXPECT_EQ(a.sync("enable").output, "true\n");
    syncNow(a);

    // The teammate turns a rule off: the owner's proxy follows.
    switchRule(agentB, "Hold orders", false);
    syncNow(b);
    syncNow(a);
    EXPECT_TRUE(stopsAnsweringWithin(proxyA, ordersURL, "orders from A", 10s));
    // The owner turns the other off: the teammate's proxy follows, and has the rule made while signed out.
    switchRule(agentA, "Fixed prices", false);
    syncNow(a);
    syncNow(b);
    EXPECT_TRUE(stopsAnsweringWithin(proxyB, pricesURL, "prices from A", 10s));
    EXPECT_TRUE(answersWithin(proxyB, laterURL, "later from A", 10s));
    EXPECT_TRUE(answersWithin(proxyA, laterURL, "later from A", 10s));

    for (Machine* machine : {&a, &b}) {
        EXPECT_EQ(machine->syncState().lastError, std::nullopt);
        machine->core->readErrors(200ms);
        EXPECT_EQ(machine->core->errorText().find("refused the record"), std::string::npos) << machine->core->errorText();
    }
}

// A teammate signs out of its account and in again as the README says
// (export, sign-out, import, sync enable): the shared Space comes back by
// itself with its rules and the teammate's edits go on reaching the owner;
// the invitation it accepted then is still taken, there and on a new
// machine of the teammate's account.
TEST_F(SharingEndToEndTest, ATeammateWhoSignsOutAndInAgainKeepsTheSharedSpace) {
    Machine a(folder_.path() / "a");
    Machine b(folder_.path() / "b");
    Machine laptop(folder_.path() / "laptop");  // the teammate's next machine
    for (const Machine* machine : {&a, &b}) createAccount(*machine, container_);
    a.start(coreProgram_);
    b.start(coreProgram_);

    const UUID team = createSpace(a, "Checkout team");
    Agent agentA(a.socket);
    activate(a, team);
    agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Hold orders"},
                                          {"match_pattern", "http://127.0.0.1:9/orders"}, {"body", "orders"}});
    inviteAndAccept(a, team, b, share(a, team));
    ASSERT_TRUE(listsSpace(b, team));
    const auto invitation = (folder_.path() / ("invitation-" + team.uuidString() + ".json")).string();

    const auto exported = (folder_.path() / "b-account.json").string();
    ASSERT_EQ(b.cloud({"account", "export", exported}).status, 0);
    const SpacesSync state = signOut(b);
    ASSERT_EQ(state.accountChange, SpacesSync::AccountChange::signedOut);
    ASSERT_FALSE(state.workspaceMutationsAreBlocked);
    signInAgain(b, exported, container_);
    EXPECT_EQ(b.sync("enable").output, "true\n");
    syncNow(b);
    EXPECT_TRUE(listsSpace(b, team));
    EXPECT_EQ(access(b, team), "editor");
    activate(b, team);
    Agent agentB(b.socket);
    EXPECT_TRUE(listsRule(agentB, "Hold orders"));
    agentB.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Back again"},
                                          {"match_pattern", "http://127.0.0.1:9/back"}, {"body", "back"}});
    syncNow(b);
    syncNow(a);
    EXPECT_TRUE(listsRule(agentA, "Back again"));

    // The invitation accepted before: taken again, here (its Space is here) and on a new machine of the account.
    const auto again = b.app({"sharing", "accept", invitation});
    EXPECT_EQ(again.status, 0) << again.output;
    const auto onLaptop = laptop.cloud({"account", "import", exported, "--container", container_.string()});
    ASSERT_EQ(onLaptop.status, 0) << onLaptop.output;
    laptop.start(coreProgram_);
    const auto accepted = laptop.app({"sharing", "accept", invitation});
    EXPECT_EQ(accepted.status, 0) << accepted.output;
    EXPECT_TRUE(listsSpace(laptop, team));
    EXPECT_EQ(access(laptop, team), "editor");
    for (Machine* machine : {&a, &b, &laptop}) EXPECT_EQ(machine->syncState().lastError, std::nullopt);
}

// The user's preferences are one file for all of the user's data folders: a
// core started with another data folder, where no account was ever signed
// in, leaves the user's sync switched on and says nothing of a sign-out, so
// the user's own core starts syncing its shared Space as before. With sync
// switched off, that core says that the shared Space needs sync, which is
// off, instead of sending the AI client to the app.
TEST_F(SharingEndToEndTest, ACoreOfAnotherDataFolderLeavesTheUsersSyncAloneAndSyncOffIsSaid) {
    Machine a(folder_.path() / "a");
    Machine other(folder_.path() / "other", a.config);
    createAccount(a, container_);
    a.start(coreProgram_);
    const UUID team = createSpace(a, "Checkout team");
    activate(a, team);
    {
        Agent agentA(a.socket);
        agentA.call("create_rule", JSONObject{{"kind", "map_local"}, {"name", "Hold orders"},
                                              {"match_pattern", "http://127.0.0.1:9/orders"}, {"body", "orders"}});
    }
    share(a, team);  // switches sync on
    ASSERT_TRUE(a.syncState().isEnabled);

    other.start(coreProgram_);
    EXPECT_TRUE(other.core->waitForError("Personal Space sync switched off: no account is signed in"))
        << other.core->errorText();
    EXPECT_FALSE(other.syncState().isEnabled) << "off where there is no account";
    other.core->terminate();
    other.core->waitForExit();
    const JSONValue stored = JSONValue::parse(readFile(a.preferencesFile()));
    const JSONValue* enabled = stored["personalSpaceSyncEnabled"];
    EXPECT_TRUE(enabled && enabled->boolValue() == true) << stored.jsonString();
    EXPECT_FALSE(stored["personalSpaceSyncAccountChangeNotice"]) << stored.jsonString();
    const JSONValue* reseed = stored["personalSpaceSyncRequiresAccountReseed"];
    EXPECT_FALSE(reseed && reseed->boolValue() == true) << stored.jsonString();

    a.core->terminate();
    a.core->waitForExit();
    a.start(coreProgram_);
    Agent agentA(a.socket);
    for (int attempt = 0; attempt < 200 && agentA.result("list_rules").isError; ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    const auto listed = agentA.result("list_rules");
    ASSERT_FALSE(listed.texts.empty());
    EXPECT_FALSE(listed.isError) << listed.texts[0];
    EXPECT_NE(listed.texts[0].find("\"Hold orders\""), std::string::npos) << listed.texts[0];
    const auto state = a.syncState();
    EXPECT_TRUE(state.isEnabled);
    EXPECT_EQ(state.accountChange, std::nullopt);

    // Sync switched off in the preferences while the core was away: the shared Space needs it.
    a.core->terminate();
    a.core->waitForExit();
    std::ofstream(a.preferencesFile())
        << R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true, "personalSpaceSyncEnabled": false})";
    a.start(coreProgram_);
    Agent again(a.socket);
    const std::pair<const char*, JSONValue> calls[] = {
        {"list_rules", JSONObject{}},
        {"create_rule", JSONObject{{"kind", "map_local"}, {"name", "Refused"},
                                   {"match_pattern", "http://127.0.0.1:9/x"}, {"body", "x"}}},
    };
    for (const auto& [tool, arguments] : calls) {
        SCOPED_TRACE(tool);
        const auto refused = again.result(tool, arguments);
        ASSERT_FALSE(refused.texts.empty());
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(refused.texts[0],
                  "The Space “Checkout team” is shared, and Personal Space sync is off, so Vyre can't use it. "
                  "Switch sync on, then try again.");
    }
}

// The sharing commands of the test client tell bad operands before anything
// is asked of a core (usage, 2; a file it cannot read, 1).
TEST_F(SharingEndToEndTest, TheClientsSharingCommandsTellBadOperandsBeforeAskingTheCore) {
    Machine a(folder_.path() / "a");  // no core runs
    const auto unknown = UUID::random().uuidString();
    const auto missing = (folder_.path() / "missing").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {{"sharing"}, 2, "vyre-coreclient: sharing needs an operation\n"},
        {{"sharing", "share"}, 2, "vyre-coreclient: unknown sharing operation: share\n"},
        {{"sharing", "create"}, 2, "vyre-coreclient: create needs a Space id\n"},
        {{"sharing", "stop", "Checkout"}, 2, "vyre-coreclient: Checkout is not a Space id\n"},
        {{"sharing", "create", unknown, "--out"}, 2, "vyre-coreclient: unexpected argument: --out\n"},
        {{"sharing", "existing", unknown, "--in", "x"}, 2, "vyre-coreclient: unexpected argument: --in\n"},
        {{"sharing", "ids", unknown}, 2, "vyre-coreclient: unexpected argument: " + unknown + "\n"},
        {{"sharing", "accept"}, 2, "vyre-coreclient: accept needs the invitation's file\n"},
        {{"activate"}, 2, "vyre-coreclient: activate needs a Space id\n"},
        {{"activate", "default"}, 2, "vyre-coreclient: default is not a Space id\n"},
        {{"sharing", "accept", missing}, 1, "cannot read " + missing + ": No such file or directory\n"},
        {{"sharing", "accept", folder_.path().string()}, 1, "cannot read " + folder_.path().string() + ": Is a directory\n"},
    };
    for (const auto& each : cases) {
        const auto run = a.app(each.arguments);
        EXPECT_EQ(run.status, each.status) << each.arguments.back();
        EXPECT_EQ(run.output, each.output) << each.arguments.back();
    }
}

// What the core refuses of the client's sharing commands is told with the
// core's text (1): an unknown Space, a Space without a share, an invitation
// that is no archive of share metadata or holds none.
TEST_F(SharingEndToEndTest, TheCoresRefusalsOfTheClientsSharingCommandsAreTold) {
    Machine a(folder_.path() / "a");
    createAccount(a, container_);
    a.start(coreProgram_);
    const auto unknown = UUID::random().uuidString();
    const auto write = [&](const std::string& name, const std::string& contents) {
        const auto file = folder_.path() / name;
        std::ofstream(file) << contents;
        return file.string();
    };
    const std::string decoding(CloudShareArchive::DecodingError::text);
    const struct {
        std::vector<std::string> arguments;
        std::string output;
    } cases[] = {
        {{"sharing", "create", unknown}, "no Space has the id " + unknown + "\n"},
        {{"sharing", "stop", unknown}, "no Space has the id " + unknown + "\n"},
        {{"sharing", "context", unknown}, "no Space has the id " + unknown + "\n"},
        {{"sharing", "existing", Space::defaultID.uuidString()},
         "the Space " + Space::defaultID.uuidString() + " has no share\n"},
        {{"sharing", "accept", write("not-json", "hello")}, decoding + "\n"},
        {{"sharing", "accept", write("share-class", R"({"class":"CKShare","object":null})")}, decoding + "\n"},
        {{"sharing", "accept", write("empty", R"({"class":"CKShareMetadata","object":null})")},
         std::string(CloudShareArchive::Unreadable::text) + "\n"},
        // The storage channel's refusal: an id that names no Space is not made active.
        {{"activate", unknown}, "The Space is no longer available.\n"},
    };
    for (const auto& each : cases) {
        const auto run = a.app(each.arguments);
        EXPECT_EQ(run.status, 1) << each.arguments.back();
        EXPECT_EQ(run.output, each.output) << each.arguments.back();
    }
    // Nothing changed: the Default Space is still the active one, and nobody blames sync.
    Agent agent(a.socket);
    EXPECT_EQ(*agent.call("list_rules")["space"]->stringValue(), "Default");
    a.core->readErrors(200ms);
    EXPECT_EQ(a.core->errorText().find("The active Space"), std::string::npos) << a.core->errorText();
}

}  // namespace
}  // namespace vyre
