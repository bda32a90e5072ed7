// The live control through its control port with the real coordinator, a
// temporary migrated database and the persistence manager over it: the frame
// (one activity entry per changing call, the caller's display name), every
// needs-the-app answer, rules into the agent folder, folders, export and
// import, recordings, Collections, and sends through the proxy after the
// user's answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "FullDiskTestSupport.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Preferences/PreferenceDomain.hpp"
#include "ProxyEngine/Proxy/TestSite.hpp"
#include "Sending/SendingTestSupport.hpp"
#include "VyreCoreKit/Host/CoreSnapshots.hpp"
#include "VyreCoreKit/LiveControl/CoreLiveControl.hpp"
#include "VyreCoreKit/Recording/CaptureRecorder.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"

namespace vyre::testing {
namespace {

using namespace std::chrono_literals;
using Entry = MCPActivityLog::Entry;

constexpr std::string_view needsApp = "This needs the Vyre app, which isn't open. Open Vyre, then try again.";

ClientIdentity claude() { return ClientIdentity{"Claude Code", "2.1"}; }

MapLocalRule mapLocalRule(std::string name, std::string pattern = "*/mock") {
    MapLocalRule rule;
    rule.id = UUID::random();
    rule.isEnabled = true;
    rule.name = std::move(name);
    rule.matchPattern = std::move(pattern);
    rule.responseSource = ResponseSource::inlineBody;
    rule.responseBody = "mocked";
    rule.statusCode = 200;
    return rule;
}

BreakpointRule breakpointRule(std::string name) {
    BreakpointRule rule;
    rule.id = UUID::random();
    rule.isEnabled = true;
    rule.name = std::move(name);
    rule.interceptRequest = true;
    return rule;
}

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ControlFailure& failure) {
        return failure.message;
    }
    return "(no failure)";
}

// A Space access's answers as coroutines of their own: what they return and
// log lives in their frames, not in the closures that call them.
Task<SpaceAccess> answering(SpaceAccess access) { co_return access; }
Task<WorkspaceMutationSettlement> settling(std::vector<UUID>& log, WorkspaceMutationSettlement settlement, UUID space) {
    log.push_back(space);
    co_return settlement;
}

// A completed exchange with a response body, handed to the recorder as the feed would.
void recordExchange(CaptureRecorder& recorder) {
    RequestSpec spec;
    spec.id = UUID::random();
    auto row = TrafficRow::of(*makeTransaction(spec));
    row.statusCode = 200;
    row.connectionState = ConnectionState::completed;
    recorder.handle(RecordingEvent::response(row, std::nullopt, SharedBytes(std::string("r"))));
}

class CoreLiveControlTests : public CoordinatorFixture {
protected:
    void SetUp() override {
        // Under every database of these tests: a disk that fills up when told.
        FullDisk::install();
        CoordinatorFixture::SetUp();
        // The approved hosts live in a preferences folder of the test's own.
        std::string pattern = "/tmp/vyre-livecontrol-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        configFolder = pattern;
        ::setenv("XDG_CONFIG_HOME", configFolder.c_str(), 1);
        makeDatabase();
        persistence = std::make_shared<PersistenceManager>(database);
        await([&] { return persistence->ensureDefaultSpace(); });
    }
    void TearDown() override {
        FullDisk::set(false);
        control.reset();
        persistence.reset();
        CoordinatorFixture::TearDown();
        ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(configFolder, ignored);
    }

    // The live control over the coordinator (started or not), lending the
    // database and the persistence manager unless told otherwise.
    void makeControl(bool withWrites = true, bool withDatabase = true,
                     std::optional<CoreSpaceAccess> spaceAccess = std::nullopt) {
        if (!coordinator) coordinator = ProxyCoordinator::make(loopbackConfiguration(0));
        coordinator->setRuleDatabase(database);
        approval = std::make_shared<MCPNetworkApproval>(
            PreferenceDomain("com.vyre.LiveControlTests"), 60s, MCPNetworkApproval::Presenter{},
            [this](MCPNetworkApproval::Prompt prompt) -> Task<std::optional<MCPNetworkApproval::Answer>> {
                prompts.push_back(prompt);
                co_return answer;
            });
        CoreLiveControl::Accessors accessors;
        accessors.configuration = []() -> Task<ProxyConfiguration> { co_return loopbackConfiguration(0); };
        if (withDatabase) accessors.database = [db = database] { return db; };
        if (withWrites)
            accessors.writes = [manager = persistence]() -> Task<std::shared_ptr<PersistenceManager>> { co_return manager; };
        accessors.recordingJournal = configFolder / "journal";
        accessors.journalLimit = journalLimit;
        control = std::make_shared<CoreLiveControl>(coordinator, activity, MCPSwitches{}, approval, accessors,
                                                    std::move(spaceAccess));
    }

    const Entry& lastEntry() const { return activity->entries().front(); }
    std::size_t entryCount() const { return activity->entries().size(); }
    RuleTree tree() { return await([&] { return persistence->loadRuleTree(Space::defaultID); }); }

    std::filesystem::path configFolder;
    std::function<std::uint64_t()> journalLimit;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<MCPActivityLog> activity = std::make_shared<MCPActivityLog>();
    std::shared_ptr<MCPNetworkApproval> approval;
    std::shared_ptr<CoreLiveControl> control;
    std::vector<MCPNetworkApproval::Prompt> prompts;
    std::optional<MCPNetworkApproval::Answer> answer = MCPNetworkApproval::Answer::once;
};

TEST_F(CoreLiveControlTests, ProxyCallsWriteOneEntryEachUnderTheCallersDisplayName) {
    makeControl();
    const auto endpoint = await([&] { return control->startProxy(claude()); });
    EXPECT_EQ(endpoint.endpoint, "127.0.0.1:" + std::to_string(coordinator->boundEndpoint()->port));
    // Already running: the same endpoint, no restart, still an entry.
    EXPECT_EQ(await([&] { return control->startProxy(ClientIdentity{"vyre-cli", "1"}); }), endpoint);
    await([&] { return control->setCapturePaused(true, std::nullopt); });
    await([&] { return control->setCapturePaused(true, std::nullopt); });
    await([&] { return control->setCapturePaused(false, claude()); });
    await([&] { return control->setBreakpointsArmed(true, claude()); });
    EXPECT_TRUE(coordinator->breakpointEngine().isArmed());
    await([&] { return control->stopProxy(claude()); });
    EXPECT_FALSE(coordinator->boundEndpoint());

    struct Row {
        std::string client;
        std::string action;
    };
    const std::vector<Row> expected = {{"Claude Code", "Stop the proxy"},     {"Claude Code", "Arm breakpoints"},
                                       {"Claude Code", "Resume capture"},     {"AI client", "Pause capture"},
                                       {"AI client", "Pause capture"},        {"Vyre CLI", "Start the proxy"},
                                       {"Claude Code", "Start the proxy"}};
    ASSERT_EQ(entryCount(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(activity->entries()[i].client, expected[i].client) << i;
        EXPECT_EQ(activity->entries()[i].action, expected[i].action) << i;
        EXPECT_FALSE(activity->entries()[i].failure) << i;
    }
}

TEST_F(CoreLiveControlTests, WithoutTheAppEveryWorkspaceWriteFailsAndLogsItsAction) {
    makeControl(/*withWrites=*/false, /*withDatabase=*/false);
    const UUID id = UUID::random();
    struct Row {
        std::string action;
        std::function<void()> call;
    };
    const std::vector<Row> rows = {
        {"Create Map Local rule \u201CMock\u201D", [&] { await([&] { return control->createRule(mapLocalRule("Mock"), claude()); }); }},
        {"Turn on rule " + id.uuidString(), [&] { await([&] { return control->setRuleEnabled(id, true, claude()); }); }},
        {"Delete rule " + id.uuidString(), [&] { await([&] { return control->deleteRule(id, claude()); }); }},
        {"Create folder \u201CF\u201D", [&] { await([&] { return control->createFolder("F", std::nullopt, claude()); }); }},
        {"Update folder " + id.uuidString(), [&] { await([&] { return control->updateFolder(id, "G", std::nullopt, claude()); }); }},
        {"Move rule " + id.uuidString(),
         [&] { await([&] { return control->moveItem({RuleTreeRef::Kind::rule, id}, std::nullopt, std::nullopt, claude()); }); }},
        {"Delete folder " + id.uuidString(), [&] { await([&] { return control->deleteFolder(id, true, claude()); }); }},
        {"Import 0 rules from \u201Cx\u201D", [&] { await([&] { return control->importRules({}, "x", claude()); }); }},
        {"Start recording \u201Cuntitled\u201D", [&] { await([&] { return control->startRecording({}, claude()); }); }},
        {"Save 2 transactions as \u201Cs\u201D",
         [&] { await([&] { return control->saveSnapshot({id, id}, SessionMetadata{"s", {}, {}, {}, {}}, claude()); }); }},
        {"Create collection \u201CAuth\u201D", [&] { await([&] { return control->saveCollection(std::nullopt, "Auth", std::nullopt, claude()); }); }},
        {"Move \u201Citem\u201D to the top level",
         [&] { await([&] { return control->moveCollectionItem({CollectionItemRef::Kind::request, id}, std::nullopt, std::nullopt, claude()); }); }},
        {"Delete collection \u201C" + id.uuidString() + "\u201D", [&] { await([&] { return control->deleteCollection(id, claude()); }); }},
        {"Delete saved request \u201C" + id.uuidString() + "\u201D", [&] { await([&] { return control->deleteRequest(id, claude()); }); }},
        {"Inspect api.example.com", [&] { await([&] { return control->inspectHost("api.example.com", claude()); }); }},
    };
    for (const auto& row : rows) {
        const std::size_t before = entryCount();
        EXPECT_EQ(failureOf(row.call), needsApp) << row.action;
        ASSERT_EQ(entryCount(), before + 1) << row.action;
        EXPECT_EQ(lastEntry().action, row.action);
        EXPECT_EQ(lastEntry().failure, std::string(needsApp));
    }
    // Reads that need the database say so too; reports answer empty values.
    EXPECT_EQ(failureOf([&] { await([&] { return control->exportRules(std::nullopt); }); }), needsApp);
    EXPECT_EQ(failureOf([&] { await([&] { return control->requestLibrary(); }); }), needsApp);
    EXPECT_EQ(failureOf([&] { await([&] { return control->readSession(id, [](SessionTraffic&) {}); }); }), needsApp);
    EXPECT_EQ(await([&] { return control->sessions(); }), SessionList{});
    const auto inventory = await([&] { return control->ruleInventory(); });
    EXPECT_EQ(inventory.spaceName, "");
    EXPECT_FALSE(inventory.canEdit);
    EXPECT_EQ(failureOf([&] { await([&] { return control->stopRecording(claude(), nullptr); }); }), "Vyre isn't recording.");
}

TEST_F(CoreLiveControlTests, WithoutTheAppInspectedHostsAreKeptInTheWorkspaceAndApplyToTheRunningProxy) {
    makeControl();
    auto stored = loopbackConfiguration(9191);
    stored.inspectedHosts = {"localhost"};
    await([&] { return persistence->persistConfiguration(stored); });
    await([&] { return control->startProxy(claude()); });
    const auto storedHosts = [&] {
        return await([&] { return persistence->loadConfiguration(); }).inspectedHosts;
    };
    const std::vector<std::string> first = {"localhost", "api.example.com"};
    EXPECT_EQ(await([&] { return control->inspectHost("api.example.com", claude()); }), first);
    EXPECT_EQ(lastEntry().action, "Inspect api.example.com");
    EXPECT_FALSE(lastEntry().failure);
    // Stored, running and answered alike; the rest of the configuration stays.
    EXPECT_EQ(storedHosts(), first);
    EXPECT_EQ(coordinator->activeConfiguration()->inspectedHosts, first);
    EXPECT_EQ(await([&] { return control->inspectedHosts(); }), first);
    EXPECT_EQ(await([&] { return persistence->loadConfiguration(); }).port, 9191);

    // A host already there is not added twice; a domain is one entry of its own.
    EXPECT_EQ(await([&] { return control->inspectHost("api.example.com", claude()); }), first);
    const std::vector<std::string> second = {"localhost", "api.example.com", "*.shop.test"};
    EXPECT_EQ(await([&] { return control->inspectHost("*.shop.test", std::nullopt); }), second);
    EXPECT_EQ(storedHosts(), second);
    EXPECT_EQ(lastEntry().client, "AI client");
}

TEST_F(CoreLiveControlTests, CreatedRulesGoIntoTheAgentFolderAndApplyAtOnce) {
    makeControl();
    const auto first = mapLocalRule("Mock users");
    EXPECT_EQ(await([&] { return control->createRule(first, claude()); }), AnyRule(first));
    EXPECT_EQ(lastEntry().action, "Create Map Local rule \u201CMock users\u201D");
    const auto second = breakpointRule("Pause login");
    await([&] { return control->createRule(second, claude()); });
    EXPECT_EQ(lastEntry().action, "Create Breakpoint rule \u201CPause login\u201D");

    const RuleTree rules = tree();
    ASSERT_TRUE(rules.agentFolderID());
    EXPECT_EQ(rules.folder(*rules.agentFolderID())->name, "Agent changes");
    EXPECT_FALSE(rules.folder(*rules.agentFolderID())->parentFolderID);
    EXPECT_EQ(rules.children(*rules.agentFolderID()),
              (std::vector<RuleTree::Item>{RuleTree::Item::leaf(first.id), RuleTree::Item::leaf(second.id)}));
    // The engines hold the new rules, marked as the agents'.
    ASSERT_EQ(coordinator->mapLocalEngine().rules().size(), 1u);
    EXPECT_EQ(coordinator->mapLocalEngine().rules().front().id, first.id);
    EXPECT_TRUE(coordinator->agentRuleIDs().contains(first.id));
    EXPECT_TRUE(coordinator->agentRuleIDs().contains(second.id));

    const auto inventory = await([&] { return control->ruleInventory(); });
    EXPECT_EQ(inventory.spaceName, "Default");
    EXPECT_TRUE(inventory.canEdit);
    EXPECT_EQ(inventory.agentRuleIDs, (std::set<UUID>{first.id, second.id}));
    EXPECT_EQ(inventory.ruleFolderIDs.at(first.id), *rules.agentFolderID());

    // The same id again is refused by the store; nothing else is written.
    EXPECT_EQ(failureOf([&] { await([&] { return control->createRule(first, claude()); }); }),
              "Vyre couldn't save the change: The rule list contains a duplicate identifier.");
    EXPECT_EQ(lastEntry().failure, "Vyre couldn't save the change: The rule list contains a duplicate identifier.");

    // Switching and deleting name the rule; unknown ids name the id.
    const auto off = await([&] { return control->setRuleEnabled(first.id, false, std::nullopt); });
    EXPECT_FALSE(off.isEnabled());
    EXPECT_EQ(lastEntry().action, "Turn off rule \u201CMock users\u201D");
    EXPECT_TRUE(await([&] { return control->ruleInventory(); }).inactiveRuleIDs.contains(first.id));
    const UUID unknown = UUID::random();
    EXPECT_EQ(failureOf([&] { await([&] { return control->setRuleEnabled(unknown, true, claude()); }); }),
              "No rule in the active Space has id " + unknown.uuidString() + ". Call list_rules for current ids.");
    EXPECT_EQ(lastEntry().action, "Turn on rule " + unknown.uuidString());
    EXPECT_EQ(await([&] { return control->deleteRule(second.id, claude()); }), AnyRule(second));
    EXPECT_EQ(lastEntry().action, "Delete rule \u201CPause login\u201D");
    EXPECT_FALSE(coordinator->agentRuleIDs().contains(second.id));
}

TEST_F(CoreLiveControlTests, AChangeToASharedSpaceIsRefusedBeforeItsWriteOrNotKeptAfterIt) {
    using Settlement = WorkspaceMutationSettlement;
    const std::string readOnly = "The Space \u201CDefault\u201D is read-only for you, so Vyre can't change its ";
    struct Case {
        const char* what;
        SpaceAccess access;
        Settlement settlement;
        std::string failure;  // empty: the change is answered
        bool written;
        bool settles;
    };
    const Case cases[] = {
        {"a viewer", SpaceAccess::viewer, Settlement::synchronized(SpaceAccess::viewer), readOnly + "rules.", false, false},
        {"an unavailable Space", SpaceAccess::unavailable, Settlement::synchronized(SpaceAccess::editor),
         readOnly + "rules.", false, false},
        {"an editor", SpaceAccess::editor, Settlement::synchronized(SpaceAccess::editor), "", true, true},
        {"set-up incomplete", SpaceAccess::setupIncomplete, Settlement::synchronized(SpaceAccess::setupIncomplete), "",
         true, true},
        {"not synchronized yet", SpaceAccess::owner, Settlement::pending("Turn on Personal Space sync first."), "", true,
         true},
        {"a viewer by the time it settled", SpaceAccess::editor, Settlement::synchronized(SpaceAccess::viewer),
         "The shared Space became read-only for you, so the change wasn't kept.", true, true},
        {"unavailable by the time it settled", SpaceAccess::owner, Settlement::synchronized(SpaceAccess::unavailable),
         "The shared Space is unavailable, so the change wasn't kept.", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UUID> settled;
        CoreSpaceAccess access;
        access.access = [level = c.access](UUID) { return answering(level); };
        access.settle = [&settled, settlement = c.settlement](UUID space) {
            return settling(settled, settlement, space);
        };
        makeControl(true, true, access);
        const auto rule = mapLocalRule(c.what);
        const std::string failure = failureOf([&] { await([&] { return control->createRule(rule, claude()); }); });
        EXPECT_EQ(failure, c.failure.empty() ? "(no failure)" : c.failure);
        if (!c.failure.empty()) {
            EXPECT_EQ(lastEntry().failure, c.failure);
        }
        const auto stored = await([&] { return persistence->loadMapLocalRules(Space::defaultID); });
        EXPECT_EQ(std::any_of(stored.begin(), stored.end(), [&](const auto& each) { return each.id == rule.id; }),
                  c.written);
        EXPECT_EQ(settled, std::vector<UUID>(c.settles ? 1 : 0, Space::defaultID));
    }
    // Folders are refused the same way, in their own word.
    CoreSpaceAccess viewer;
    std::vector<UUID> settled;
    viewer.access = [](UUID) { return answering(SpaceAccess::viewer); };
    viewer.settle = [&settled](UUID space) {
        return settling(settled, Settlement::synchronized(SpaceAccess::viewer), space);
    };
    makeControl(true, true, viewer);
    EXPECT_EQ(failureOf([&] { await([&] { return control->createFolder("Shared", std::nullopt, claude()); }); }),
              readOnly + "folders.");
    EXPECT_TRUE(settled.empty());
    EXPECT_FALSE(await([&] { return control->ruleInventory(); }).canEdit);
}

TEST_F(CoreLiveControlTests, FoldersAreCreatedUpdatedMovedAndDeletedWithTheirTexts) {
    makeControl();
    const auto top = await([&] { return control->createFolder("Staging", std::nullopt, claude()); });
    EXPECT_EQ(top.name, "Staging");
    EXPECT_TRUE(top.isEnabled);
    EXPECT_FALSE(top.parentID);
    EXPECT_EQ(lastEntry().action, "Create folder \u201CStaging\u201D");
    const auto inner = await([&] { return control->createFolder("Inner", top.id, claude()); });
    EXPECT_EQ(inner.parentID, top.id);

    const auto updated = await([&] { return control->updateFolder(top.id, "Stage", false, claude()); });
    EXPECT_EQ(updated.name, "Stage");
    EXPECT_FALSE(updated.isEnabled);
    EXPECT_EQ(lastEntry().action, "Update folder \u201CStaging\u201D");

    const UUID unknown = UUID::random();
    struct Row {
        std::string action;
        std::function<void()> call;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {"Create folder \u201CX\u201D", [&] { await([&] { return control->createFolder("X", unknown, claude()); }); },
         "Vyre couldn't change the Rules folders: The folder is no longer available in this Space."},
        {"Update folder " + unknown.uuidString(),
         [&] { await([&] { return control->updateFolder(unknown, "Y", std::nullopt, claude()); }); },
         "No folder in the active Space has id " + unknown.uuidString() + ". Call list_rules for current ids."},
        {"Move folder " + top.id.uuidString(),
         [&] { await([&] { return control->moveItem({RuleTreeRef::Kind::folder, top.id}, inner.id, std::nullopt, claude()); }); },
         "Vyre couldn't change the Rules folders: A folder can't move into itself or a folder inside it."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failureOf(row.call), row.failure) << row.action;
        EXPECT_EQ(lastEntry().action, row.action);
        EXPECT_EQ(lastEntry().failure, row.failure);
    }

    // Rules inside, at any depth, are counted and deleted with the folder.
    await([&] { return control->createRule(mapLocalRule("A"), claude()); });
    const auto rule = mapLocalRule("B");
    await([&] { return control->createRule(rule, claude()); });
    await([&] { return control->moveItem({RuleTreeRef::Kind::rule, rule.id}, inner.id, 99, claude()); });
    EXPECT_EQ(tree().children(inner.id), std::vector<RuleTree::Item>{RuleTree::Item::leaf(rule.id)});
    const auto deleted = await([&] { return control->deleteFolder(top.id, true, claude()); });
    EXPECT_EQ(deleted.folder, updated);
    EXPECT_EQ(deleted.ruleCount, 1);
    EXPECT_EQ(lastEntry().action, "Delete folder \u201CStage\u201D");
    EXPECT_FALSE(tree().rule(rule.id));
    EXPECT_EQ(coordinator->mapLocalEngine().rules().size(), 1u);
}

TEST_F(CoreLiveControlTests, AnExportImportedAgainArrivesSwitchedOffWithNewIDsAndWithoutLocalPaths) {
    makeControl();
    const auto folder = await([&] { return control->createFolder("Mocks", std::nullopt, claude()); });
    auto fileRule = mapLocalRule("From file");
    fileRule.responseSource = ResponseSource::localFile;
    fileRule.localPath = "/home/someone/.ssh/id_ed25519";
    fileRule.responseBody.reset();
    const auto inlineRule = mapLocalRule("Inline");
    for (const auto& rule : {fileRule, inlineRule}) {
        await([&] { return control->createRule(rule, claude()); });
        await([&] { return control->moveItem({RuleTreeRef::Kind::rule, rule.id}, folder.id, std::nullopt, claude()); });
    }
    const auto exported = await([&] { return control->exportRules(folder.id); });
    ASSERT_EQ(exported.items.size(), 1u);
    const auto& exportedFolder = std::get<VyreRulesFile::Folder>(exported.items[0].value);
    EXPECT_EQ(exportedFolder.name, "Mocks");
    EXPECT_EQ(exportedFolder.items.size(), 2u);
    const UUID unknown = UUID::random();
    EXPECT_EQ(failureOf([&] { await([&] { return control->exportRules(unknown); }); }),
              "No folder in the active Space has id " + unknown.uuidString() + ". Call list_rules for current ids.");

    const auto imported = await([&] { return control->importRules(exported, "backup", claude()); });
    EXPECT_EQ(lastEntry().action, "Import 2 rules from \u201Cbackup\u201D");
    EXPECT_EQ(imported.folder.name, "Imported \u2013 backup");
    EXPECT_FALSE(imported.folder.isEnabled);
    EXPECT_EQ(imported.ruleCount, 2);
    EXPECT_EQ(imported.localFileRules, std::vector<std::string>{"From file"});

    const RuleTree rules = tree();
    EXPECT_EQ(imported.folder.parentID, rules.agentFolderID());
    const auto copies = rules.ruleIDs(imported.folder.id);
    ASSERT_EQ(copies.size(), 2u);
    const auto inventory = await([&] { return control->ruleInventory(); });
    for (const auto& id : copies) {
        EXPECT_NE(id, fileRule.id);
        EXPECT_NE(id, inlineRule.id);
        EXPECT_TRUE(inventory.inactiveRuleIDs.contains(id));  // the import folder is off
    }
    const auto copy = std::find_if(inventory.mapLocal.begin(), inventory.mapLocal.end(),
                                   [&](const MapLocalRule& rule) { return rule.id == copies.front() || rule.id == copies.back(); });
    for (const auto& rule : inventory.mapLocal) {
        if (rule.name == "From file" && rule.id != fileRule.id) {
            EXPECT_EQ(rule.localPath, "");
        }
    }
    ASSERT_NE(copy, inventory.mapLocal.end());
}

TEST_F(CoreLiveControlTests, ARecordingStartedAndStoppedIsListedAsASession) {
    startCoordinator();
    makeControl();
    EXPECT_EQ(await([&] { return control->sessions(); }).sessions.size(), 0u);
    const auto started = await([&] { return control->startRecording(SessionMetadata{"Checkout", {"cart"}, {}, {}, {}}, claude()); });
    EXPECT_EQ(lastEntry().action, "Start recording \u201CCheckout\u201D");
    EXPECT_EQ(started.kind, SessionSummary::Kind::recording);
    EXPECT_TRUE(coordinator->isRecordingSession());
    EXPECT_EQ(failureOf([&] { await([&] { return control->startRecording({}, claude()); }); }),
              "Vyre is already recording. Call stop_recording first.");
    const auto during = await([&] { return control->sessions(); });
    ASSERT_TRUE(during.recording);
    EXPECT_EQ(during.recording->id, started.id);
    EXPECT_TRUE(during.sessions.empty());
    EXPECT_EQ(failureOf([&] { await([&] { return control->readSession(started.id, [](SessionTraffic&) {}); }); }),
              "No saved session with id " + started.id.uuidString() +
                  " in the Space \u201CDefault\u201D. Call list_sessions; a recording in progress is read from the live capture.");

    const auto stopped = await([&] { return control->stopRecording(claude(), nullptr); });
    EXPECT_EQ(stopped.id, started.id);
    EXPECT_TRUE(stopped.completedAt);
    EXPECT_FALSE(coordinator->isRecordingSession());
    const auto after = await([&] { return control->sessions(); });
    EXPECT_FALSE(after.recording);
    ASSERT_EQ(after.sessions.size(), 1u);
    EXPECT_EQ(after.sessions[0].id, started.id);
    EXPECT_EQ(after.sessions[0].name, "Checkout");
    EXPECT_EQ(after.sessions[0].tags, std::vector<std::string>{"cart"});
    EXPECT_EQ(failureOf([&] { await([&] { return control->stopRecording(claude(), nullptr); }); }), "Vyre isn't recording.");
    std::optional<std::size_t> rows;
    await([&] {
        return control->readSession(started.id, [&](SessionTraffic& session) {
            rows = session.batch(std::nullopt, std::nullopt, 10, false, SessionTraffic::Contents::head).rows.size();
        });
    });
    EXPECT_EQ(rows, 0u);
}

TEST_F(CoreLiveControlTests, ARecordingThatLostExchangesSaysSoWhileListedWhenStoppedAndInItsNotes) {
    startCoordinator();
    // Past the limit as soon as anything waits: an event is taken, the rest refused meanwhile.
    journalLimit = [] { return std::uint64_t(1); };
    makeControl();
    const auto started = await([&] { return control->startRecording(SessionMetadata{"Lossy", {}, {}, {}, "mine"}, claude()); });
    const auto recorder = control->recorder();
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(mainExecutor().runUntil([&] { return recorder->pendingWriteBytes() == 0; }, 30s));
    for (int i = 0; i < 4; ++i) recordExchange(*recorder);
    const std::string note = "mine\n\n" + CaptureStore::incompleteNote(3);
    const auto during = await([&] { return control->sessions(); });
    ASSERT_TRUE(during.recording);
    EXPECT_EQ(during.recording->transactionCount, 4);
    EXPECT_EQ(during.recording->notes, note);
    EXPECT_EQ(during.recording->notice,
              "3 of the 4 exchanges captured so far were not recorded in full: writing the recording fell behind by "
              "more than the recording journal's size limit.");

    const auto stopped = await([&] { return control->stopRecording(claude(), nullptr); });
    EXPECT_EQ(stopped.id, started.id);
    EXPECT_EQ(stopped.transactionCount, 1);
    EXPECT_EQ(stopped.notes, note);
    EXPECT_EQ(stopped.notice,
              "3 of the 4 exchanges this recording captured were not recorded in full: writing the recording fell "
              "behind by more than the recording journal's size limit.");
    const auto after = await([&] { return control->sessions(); });
    ASSERT_EQ(after.sessions.size(), 1u);
    EXPECT_EQ(after.sessions[0].notes, note);
}

// The disk under the database fills up during a recording: while it runs,
// the recording in progress (listed, and in the status) says how many wait to
// be stored and why; stopped while the disk is still full, the session says
// how many were not stored and why, and the tool says it did not store all.
TEST_F(CoreLiveControlTests, ARecordingOnAFullDiskSaysWhatItDidNotStoreWhileItRunsAndOnceStopped) {
    startCoordinator();
    makeControl();
    const auto started = await([&] { return control->startRecording(SessionMetadata{"Full", {}, {}, {}, {}}, claude()); });
    EXPECT_FALSE(started.notice);
    const auto recorder = control->recorder();
    const auto exchange = [&] { recordExchange(*recorder); };
    // None until the run's record is stored: a poll must not read it as a count.
    const auto stored = [&] {
        const auto run = database->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, started.id); });
        return run ? std::optional(run->transactionCount) : std::nullopt;
    };
    for (int i = 0; i < 2; ++i) exchange();
    ASSERT_TRUE(mainExecutor().runUntil([&] { return stored() == 2; }, 30s));

    FullDisk::set(true);
    for (int i = 0; i < 3; ++i) exchange();
    ASSERT_TRUE(mainExecutor().runUntil([&] { return recorder->shortfall().waitsForSpace; }, 30s));
    const std::string waiting =
        "The disk is full: 3 of the 5 exchanges captured so far wait to be stored, and are stored once there is free "
        "space. Free some space: what still waits when the recording stops is not stored.";
    const auto during = await([&] { return control->sessions(); });
    ASSERT_TRUE(during.recording);
    EXPECT_EQ(during.recording->notice, waiting);
    // The status says the same while it records.
    const CoreSnapshots snapshots(coordinator, "1.0 (1)", nullptr, [&] { return control->recordingNotice(); });
    const auto status = JSONValue::parse(TrafficTools::getStatus(snapshots.makeSnapshot()).texts.at(0));
    EXPECT_EQ((*status["capture"])["recording_notice"]->jsonString(), JSONValue(waiting).jsonString());

    const auto stopped = await([&] { return control->stopRecording(claude(), nullptr); });
    EXPECT_EQ(stopped.transactionCount, 2) << "what was stored before stays";
    ASSERT_TRUE(stopped.notice);
    const std::string notice = *stopped.notice;
    EXPECT_TRUE(notice.starts_with("3 of the 5 exchanges this recording captured were not stored: the disk is full ("))
        << notice;
    EXPECT_TRUE(notice.ends_with(
        "). What the recording journal still holds of them is stored when the core next starts with free space."))
        << notice;
    EXPECT_FALSE(control->recordingNotice());
}

TEST_F(CoreLiveControlTests, RecordingNeedsARunningProxyAndTheAppEndsAnAgentsRecording) {
    makeControl();
    EXPECT_EQ(failureOf([&] { await([&] { return control->startRecording({}, claude()); }); }),
              "Vyre's proxy isn't running, so nothing would be recorded. Call start_proxy first.");
    EXPECT_FALSE(control->recorder());
    await([&] { return control->startProxy(claude()); });
    await([&] { return control->startRecording(SessionMetadata{"Agent run", {}, {}, {}, {}}, claude()); });
    const std::size_t before = entryCount();
    await([&] { return control->endAgentRecordingForApp(); });
    ASSERT_EQ(entryCount(), before + 1);
    EXPECT_EQ(lastEntry().client, "Vyre");
    EXPECT_EQ(lastEntry().action, "End the recording \u201CAgent run\u201D, saved as a session: Vyre opened");
    await([&] { return control->endAgentRecordingForApp(); });
    EXPECT_EQ(entryCount(), before + 1);
    EXPECT_EQ(await([&] { return control->sessions(); }).sessions.size(), 1u);
}

TEST_F(CoreLiveControlTests, CollectionsAndSavedRequestsAreWrittenMovedAndDeleted) {
    makeControl();
    const auto auth = await([&] { return control->saveCollection(std::nullopt, "Auth", std::nullopt, claude()); });
    EXPECT_EQ(lastEntry().action, "Create collection \u201CAuth\u201D");
    const auto users = await([&] { return control->saveCollection(std::nullopt, "Users", std::nullopt, claude()); });
    const auto nested = await([&] { return control->saveCollection(std::nullopt, "Admin", users.id, claude()); });
    EXPECT_EQ(nested.parentID, users.id);

    SavedRequestRecord login{UUID::random(), users.id, "Login", "POST", "https://api.example.com/login",
                             {{"Content-Type", "application/json"}, {"X-A", "1"}}, std::string(R"({"u":1})")};
    EXPECT_EQ(await([&] { return control->saveRequest(login, claude()); }), login);
    EXPECT_EQ(lastEntry().action, "Save request \u201CLogin\u201D");
    SavedRequestRecord me{UUID::random(), nested.id, "Me", "GET", "https://api.example.com/me", {}, std::nullopt};
    await([&] { return control->saveRequest(me, claude()); });

    await([&] { return control->moveCollectionItem({CollectionItemRef::Kind::request, login.id}, auth.id, std::nullopt, claude()); });
    EXPECT_EQ(lastEntry().action, "Move \u201CLogin\u201D to \u201CAuth\u201D");
    EXPECT_EQ(failureOf([&] {
                  await([&] {
                      return control->moveCollectionItem({CollectionItemRef::Kind::request, login.id}, std::nullopt,
                                                         std::nullopt, claude());
                  });
              }),
              "Requests are saved in a collection. Choose a collection to move it into.");
    EXPECT_EQ(lastEntry().action, "Move \u201CLogin\u201D to the top level");

    auto library = await([&] { return control->requestLibrary(); });
    EXPECT_EQ(library.spaceName, "Default");
    ASSERT_EQ(library.collections.size(), 3u);
    EXPECT_EQ(library.collections[0].name, "Auth");
    login.collectionID = auth.id;
    EXPECT_EQ(library.collections[0].requests, std::vector<SavedRequestRecord>{login});
    EXPECT_EQ(library.collections[1].name, "Users");
    EXPECT_EQ(library.collections[2].name, "Admin");

    const auto renamed = await([&] { return control->saveCollection(auth.id, "Authentication", users.id, claude()); });
    EXPECT_EQ(renamed.name, "Authentication");
    EXPECT_FALSE(renamed.parentID);  // a rename never moves
    EXPECT_EQ(lastEntry().action, "Rename collection to \u201CAuthentication\u201D");

    const auto removed = await([&] { return control->deleteCollection(users.id, claude()); });
    EXPECT_EQ(removed.collection.name, "Users");
    EXPECT_EQ(removed.requestCount, 1);
    EXPECT_EQ(removed.collectionCount, 2);  // the collection and the one nested in it
    EXPECT_EQ(lastEntry().action, "Delete collection \u201CUsers\u201D");

    EXPECT_EQ(await([&] { return control->deleteRequest(login.id, claude()); }), login);
    EXPECT_EQ(lastEntry().action, "Delete saved request \u201CLogin\u201D");
    const auto unknownText = "No saved request in the active Space has id " + login.id.uuidString() +
                             ". Call list_requests for current ids.";
    EXPECT_EQ(failureOf([&] { await([&] { return control->deleteRequest(login.id, claude()); }); }), unknownText);
    EXPECT_EQ(lastEntry().action, "Delete saved request \u201C" + login.id.uuidString() + "\u201D");
    const UUID gone = UUID::random();
    EXPECT_EQ(failureOf([&] { await([&] { return control->deleteCollection(gone, claude()); }); }),
              "No collection in the active Space has id " + gone.uuidString() + ". Call list_requests for current ids.");
    SavedRequestRecord orphan{UUID::random(), gone, "Orphan", "GET", "https://a.example/", {}, std::nullopt};
    EXPECT_EQ(failureOf([&] { await([&] { return control->saveRequest(orphan, claude()); }); }),
              "No collection in the active Space has id " + gone.uuidString() + ". Call list_requests for current ids.");
    library = await([&] { return control->requestLibrary(); });
    ASSERT_EQ(library.collections.size(), 1u);
    EXPECT_TRUE(library.collections[0].requests.empty());
}

TEST_F(CoreLiveControlTests, ADeletedSavedRequestWhoseHeadersDoNotReadIsStillAnswered) {
    makeControl();
    const auto auth = await([&] { return control->saveCollection(std::nullopt, "Auth", std::nullopt, claude()); });
    const UUID id = UUID::random();
    database->write([&](Database& db) {
        SavedRequest row;
        row.id = id;
        row.collectionId = auth.id;
        row.name = "Broken";
        row.method = "GET";
        row.urlString = "https://a.example/";
        row.headersData = Blob(std::string("not json"));
        insertRecord(db, row);
    });
    EXPECT_EQ(failureOf([&] { await([&] { return control->requestLibrary(); }); }).rfind("Vyre couldn't read Collections: ", 0), 0u);
    const auto deleted = await([&] { return control->deleteRequest(id, claude()); });
    EXPECT_EQ(deleted.name, "Broken");
    EXPECT_TRUE(deleted.headers.empty());
    EXPECT_FALSE(lastEntry().failure);
}

TEST_F(CoreLiveControlTests, SendsAndReplaysGoThroughTheProxyAfterApprovalAndAreCaptured) {
    auto& trust = OriginTrust::shared();
    TestSite site(trust.serverTLS, {{"/users", {"application/json", R"({"users":[]})"}}});
    makeControl();
    const std::string url = "https://user:secret@localhost:" + std::to_string(site.port()) + "/users?token=abc";
    ReplayRequest request;
    request.source = {ReplayRequest::Source::Kind::savedRequest, UUID::random()};
    request.transactionID = UUID::random();
    request.method = "GET";
    request.url = *URL::parse(url);
    request.timeout = 30s;

    // Nothing is asked or sent while the proxy is stopped.
    EXPECT_EQ(failureOf([&] { await([&] { return control->send(request, claude()); }); }),
              "Vyre's proxy isn't running. Call start_proxy, then try again.");
    EXPECT_TRUE(prompts.empty());

    auto configuration = loopbackConfiguration(0);
    configuration.inspectedHosts = {"localhost"};
    coordinator->setConfiguration(configuration);
    await([&] { return coordinator->start(); });
    const std::string label = "GET https://localhost:" + std::to_string(site.port()) + "/users";
    const auto sent = await([&] { return control->send(request, claude()); });
    EXPECT_EQ(sent.approval, ReplayOutcome::Approval::once);
    EXPECT_TRUE(sent.completed);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].client, "Claude Code");
    EXPECT_EQ(prompts[0].host, "localhost");
    EXPECT_EQ(prompts[0].request, label);  // no user information, no query
    EXPECT_EQ(lastEntry().action, "Send " + label);

    auto replay = request;
    replay.source = {ReplayRequest::Source::Kind::transaction, request.transactionID};
    replay.transactionID = UUID::random();
    answer = MCPNetworkApproval::Answer::always;
    EXPECT_EQ(await([&] { return control->send(replay, claude()); }).approval, ReplayOutcome::Approval::always);
    EXPECT_EQ(lastEntry().action, "Replay " + label);
    auto again = replay;
    again.transactionID = UUID::random();
    EXPECT_EQ(await([&] { return control->send(again, claude()); }).approval, ReplayOutcome::Approval::remembered);
    EXPECT_EQ(prompts.size(), 2u);

    for (const auto& id : {request.transactionID, replay.transactionID}) {
        const auto transaction = coordinator->trafficStore().transaction(id);
        ASSERT_TRUE(transaction);
        EXPECT_TRUE(transaction->isSentByVyre());
        EXPECT_EQ(transaction->statusCode(), 200);
    }

    // A denial sends nothing more.
    answer = MCPNetworkApproval::Answer::deny;
    auto other = request;
    other.url = *URL::parse("https://127.0.0.1:" + std::to_string(site.port()) + "/users");
    other.transactionID = UUID::random();
    EXPECT_EQ(failureOf([&] { await([&] { return control->send(other, claude()); }); }),
              "The user denied sending this request to 127.0.0.1.");
    EXPECT_EQ(lastEntry().failure, "The user denied sending this request to 127.0.0.1.");
    std::lock_guard lock(site.log->mutex());
    EXPECT_EQ(site.log->requests, std::vector<std::string>(3, "GET /users?token=abc"));
}

TEST_F(CoreLiveControlTests, TheApprovalNamesTheHostTheSendsRewriteRulesAimItAt) {
    makeControl();
    await([&] { return coordinator->start(); });
    answer = MCPNetworkApproval::Answer::deny;  // nothing leaves
    auto urlRule = [](std::string find, std::string replace, std::optional<std::string> method = std::nullopt) {
        RewriteRule rule;
        rule.id = UUID::random();
        rule.isEnabled = true;
        rule.name = "Move";
        rule.matchPattern = "*";
        rule.matchMethod = std::move(method);
        RewriteAction action;
        action.id = UUID::random();
        action.type = RewriteActionType::modifyURL;
        action.findPattern = std::move(find);
        action.replaceString = std::move(replace);
        rule.actions = {action};
        return rule;
    };
    struct Case {
        std::string url;
        std::vector<RewriteRule> rules;
        bool appliesRules;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"https://a.example/users", {}, true, "a.example"},
        {"https://a.example/users", {urlRule("a.example", "b.example")}, true, "b.example"},
        {"http://a.example:8080/users", {urlRule("a.example", "b.example")}, true, "b.example"},
        {"https://a.example/users", {urlRule("a.example", "b.example")}, false, "a.example"},
        {"https://a.example/users", {urlRule("/users", "/people")}, true, "a.example"},
        {"https://a.example/users", {urlRule("a.example", "b.example", "POST")}, true, "a.example"},
        // Rules act in order: the second sees what the first made.
        {"https://a.example/users", {urlRule("a.example", "b.example"), urlRule("b.example", "c.example")}, true,
         "c.example"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.url + " -> " + test.host);
        coordinator->rewriteEngine().setRules(test.rules);
        prompts.clear();
        ReplayRequest request;
        request.source = {ReplayRequest::Source::Kind::savedRequest, UUID::random()};
        request.transactionID = UUID::random();
        request.method = "GET";
        request.url = *URL::parse(test.url);
        request.appliesRules = test.appliesRules;
        request.timeout = 30s;
        EXPECT_EQ(failureOf([&] { await([&] { return control->send(request, claude()); }); }),
                  "The user denied sending this request to " + test.host + ".");
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_EQ(prompts[0].host, test.host);
        EXPECT_FALSE(coordinator->trafficStore().transaction(request.transactionID));
    }
}

TEST_F(CoreLiveControlTests, SecretVariablesInASendAreHiddenFromTheReadTools) {
    auto& trust = OriginTrust::shared();
    TestSite site(trust.serverTLS, {{"/users", {"application/json", R"({"users":[]})"}}});
    makeControl();
    auto configuration = loopbackConfiguration(0);
    configuration.inspectedHosts = {"localhost"};
    coordinator->setConfiguration(configuration);
    await([&] { return coordinator->start(); });
    const std::string secret = "tok-9f8e7d6c";
    database->write([&](Database& db) {
        RequestVariableStore::upsert(UUID::random(), "token", secret, true, 1, Space::defaultID, db);
        RequestVariableStore::upsert(UUID::random(), "page", "page-seven", false, 1, Space::defaultID, db);
    });
    const auto folder = await([&] { return control->saveCollection(std::nullopt, "API", std::nullopt, claude()); });
    SavedRequestRecord saved{UUID::random(),
                             folder.id,
                             "Users",
                             "POST",
                             "https://localhost:" + std::to_string(site.port()) + "/users?q={{token}}&p={{page}}",
                             {{"X-Trace", "t={{token}}"}},
                             R"({"t":"{{token}}","p":"{{page}}"})"};
    saved = await([&] { return control->saveRequest(saved, claude()); });
    const auto resolved = await([&] { return control->resolvingVariables(saved); });
    ASSERT_NE(resolved.url.find(secret), std::string::npos);

    ReplayRequest request;
    request.source = {ReplayRequest::Source::Kind::savedRequest, saved.id};
    request.transactionID = UUID::random();
    request.method = resolved.method;
    request.url = *URL::parse(resolved.url);
    for (const auto& header : resolved.headers) request.headers.push_back({header.name, header.value});
    request.body = resolved.body;
    request.timeout = 30s;
    EXPECT_TRUE(await([&] { return control->send(request, claude()); }).completed);
    // A replay of that capture carries the same secret.
    auto replay = request;
    replay.source = {ReplayRequest::Source::Kind::transaction, request.transactionID};
    replay.transactionID = UUID::random();
    EXPECT_TRUE(await([&] { return control->send(replay, claude()); }).completed);
    ASSERT_NE(coordinator->trafficStore().transaction(replay.transactionID)->url().absoluteString().find(secret),
              std::string::npos);  // the capture itself keeps what was sent

    const MCPToolbox toolbox{std::make_shared<CoreSnapshots>(coordinator, "1.0 (1)", control->sendSecrets()), nullptr,
                             10ms};
    auto run = [&](std::string tool, std::string arguments) {
        const JSONValue parsed = JSONValue::parse(arguments);
        const ToolResult result = await([&] { return MCPToolbox::call(toolbox, tool, parsed, claude()); });
        std::string text;
        for (const auto& part : result.texts) text += part;
        return text;
    };
    for (const auto& id : {request.transactionID, replay.transactionID}) {
        const std::string idArgument = R"({"id":")" + id.uuidString() + "\"}";
        for (const auto& tool : {"get_transaction", "export_curl"}) {
            SCOPED_TRACE(std::string(tool) + " " + id.uuidString());
            const std::string text = run(tool, idArgument);
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            // The URL holds the marker percent-encoded, as any URL would.
            EXPECT_NE(text.find("q=%5BREDACTED%5D&p=page-seven"), std::string::npos) << text;
            EXPECT_NE(text.find("t=[REDACTED]"), std::string::npos) << text;
            EXPECT_TRUE(text.find(R"("t":"[REDACTED]")") != std::string::npos ||
                        text.find(R"(\"t\":\"[REDACTED]\")") != std::string::npos)  // the body, raw or in JSON
                << text;
            EXPECT_NE(text.find("page-seven"), std::string::npos) << text;  // not a secret
        }
    }
    const std::string listed = run("list_transactions", "{}");
    EXPECT_EQ(listed.find(secret), std::string::npos) << listed;
    EXPECT_NE(listed.find(request.transactionID.uuidString()), std::string::npos) << listed;
}

TEST_F(CoreLiveControlTests, ABreakpointHeldExchangeIsListedAndResolved) {
    makeControl();
    const UUID unknown = UUID::random();
    EXPECT_TRUE(await([&] { return control->pausedBreakpoints(); }).empty());
    EXPECT_EQ(failureOf([&] {
                  await([&] { return control->resolveBreakpoint({BreakpointDecision::Drop{unknown}}, claude()); });
              }),
              "No breakpoint with id " + unknown.uuidString() + " is paused anymore. Call list_paused.");
    EXPECT_EQ(lastEntry().action, "Drop paused breakpoint " + unknown.uuidString());
}

}  // namespace
}  // namespace vyre::testing
