// What the sync state says when the folder engine meets a problem the user
// can act on: a journal stuck at a damaged batch, or at a gap, makes sync now
// answer false with a last error naming the device and the file, until the
// file is mended; a stray file the engine moved aside shows until it is
// dismissed.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "FolderEngineDevices.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreSync/Manager/PersonalSyncManager.hpp"

namespace vyre {
namespace {

using testing::runOnMain;

// A manager with sync switched on, whose engine starts at its first sync now.
struct Syncing {
    Syncing(test::Device& device, const std::string& domain) {
        PreferenceDomain preferences(domain);
        preferences.setValue(PersonalSyncManager::enabledKey, JSONValue(true));
        manager = PersonalSyncManager::make(preferences, &Date::now);
        manager->attach(device.engine, device.workspace.pool, nullptr, std::nullopt);
        runOnMain(manager->settleAccountStatus());
    }
    ~Syncing() {
        manager.reset();
        MainExecutor::shared().drain();
    }
    std::shared_ptr<PersonalSyncManager> manager;
};

struct Preferences {
    Preferences() {
        ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (folder.path() / "admin").c_str(), 1);
    }
    test::ScratchFolder folder;
};

// The batch a device wrote last, or the name it writes next.
std::filesystem::path lastOrNextBatchFile(const test::Device& device, bool next) {
    std::int64_t last = 0;
    for (const auto& entry : std::filesystem::directory_iterator(device.journalFolder())) {
        last = std::max(last, CloudBatchFile::sequenceOfFileName(entry.path().filename().string()).value_or(0));
    }
    return device.journalFolder() / CloudBatchFile::fileName(next ? last + 1 : last);
}

TEST(SyncProblemsOverTheFolder, SyncNowAnswersFalseWhileAJournalItNeedsIsStuckAndTheStateSaysWhere) {
    MainExecutor::shared().adoptCurrentThread();
    Preferences preferences;
    test::TwoAccounts t;
    Syncing second(t.a2, "com.vyre.SyncProblemsStuck");
    const UUID added = t.a.workspace.addRule(t.space, UUID::random(), "Added on A");
    t.a.send();
    const auto file = lastOrNextBatchFile(t.a, false);
    const std::string whole = readFile(file);
    std::string damaged = whole;
    for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 8; ++i) damaged[i] ^= static_cast<char>(0x80);
    writeFileAtomically(file, damaged);

    runOnMain(second.manager->syncNow());  // may see it once only: it could still be arriving
    EXPECT_EQ(t.a2.ruleName(t.rule), "Hold orders");
    EXPECT_FALSE(runOnMain(second.manager->syncNow()));
    const auto error = second.manager->lastError().value_or("");
    EXPECT_NE(error.find(t.a.deviceID()), std::string::npos) << error;
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_FALSE(t.a2.ruleName(added));
    second.manager->dismissError();
    EXPECT_EQ(second.manager->lastError(), error) << "it lasts while the journal is stuck";

    writeFileAtomically(file, whole);
    EXPECT_TRUE(runOnMain(second.manager->syncNow()));
    EXPECT_EQ(second.manager->lastError(), std::nullopt);
    EXPECT_EQ(t.a2.ruleName(added), "Added on A");
}

TEST(SyncProblemsOverTheFolder, AStrayFileMovedAsideShowsUntilDismissed) {
    MainExecutor::shared().adoptCurrentThread();
    Preferences preferences;
    test::TwoAccounts t;
    Syncing first(t.a, "com.vyre.SyncProblemsStray");
    const auto next = lastOrNextBatchFile(t.a, true);
    writeFileAtomically(next, "not a batch");
    const UUID added = t.a.workspace.addRule(t.space, UUID::random(), "Added past the stray");

    EXPECT_TRUE(runOnMain(first.manager->syncNow()));
    const auto notice = first.manager->lastError().value_or("");
    EXPECT_NE(notice.find("moved aside to " + next.string() + "."), std::string::npos) << notice;
    t.a2.fetch();
    EXPECT_EQ(t.a2.ruleName(added), "Added past the stray");

    EXPECT_TRUE(runOnMain(first.manager->syncNow()));
    EXPECT_EQ(first.manager->lastError(), notice) << "a later sync leaves it in view";
    first.manager->dismissError();
    EXPECT_EQ(first.manager->lastError(), std::nullopt);
}

// A folder that was away when sync now ran: the rescan clears what it left
// once the folder is back, with nothing else happening, and the log names
// the fault once.
TEST(SyncProblemsOverTheFolder, AFolderAwayAtSyncNowIsClearedByTheRescanOnceBackAndLoggedOnce) {
    MainExecutor::shared().adoptCurrentThread();
    Preferences preferences;
    test::ScratchFolder shared;
    const auto folder = shared.path() / "Container";
    const auto account = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    CloudContainer(folder, PersonalSyncEngine::containerIdentifier()).create();
    CloudContainer(folder, PersonalSyncEngine::containerIdentifier()).registerAccount(account);
    // A rescan every second: the folder is away for less, as when sync now met a moment's outage.
    test::Device device(CloudFileSystem::posix(), std::chrono::milliseconds(50), std::chrono::milliseconds(0),
                        std::chrono::seconds(1));
    device.signIn(account);
    std::vector<std::string> logged;
    Logger::setSink([&](LogLevel, std::string_view line) {
        if (line.find(" can't be reached") != std::string_view::npos) logged.emplace_back(line);
    });
    Syncing syncing(device, "com.vyre.SyncProblemsAway");
    ASSERT_TRUE(runOnMain(syncing.manager->syncNow())) << syncing.manager->lastError().value_or("");
    // What that pass left for the engine to do is done: from here only the rescan looks at the folder.
    MainExecutor::shared().runUntil([] { return false; }, std::chrono::milliseconds(500));

    std::filesystem::rename(folder, shared.path() / "Unplugged");
    EXPECT_FALSE(runOnMain(syncing.manager->syncNow()));
    const std::string away = CloudError::of(CloudError::Code::networkUnavailable, folder).what();
    EXPECT_EQ(syncing.manager->lastError(), away);
    EXPECT_FALSE(runOnMain(syncing.manager->syncNow()));  // the same fault again

    std::filesystem::rename(shared.path() / "Unplugged", folder);
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return !syncing.manager->lastError(); }, std::chrono::seconds(10)))
        << syncing.manager->lastError().value_or("");
    Logger::setSink(nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(away), std::string::npos) << logged[0];
    device.engine->stop();
}

// The editor makes three rules in three batches and its core stops; the
// middle batch is deleted; a viewer joins. Its sync now answers false with a
// last error that names the gap (account, device, batch, and that the device
// writes it back) instead of syncing as if the journal ended there, until
// the editor's device wrote the batch back; then it shows all three.
TEST(SyncProblemsOverTheFolder, SyncNowAnswersFalseWhileAJournalHasAGapUntilItsDeviceWritesItBack) {
    MainExecutor::shared().adoptCurrentThread();
    Preferences preferences;
    test::SharedSpace t;
    std::vector<UUID> rules;
    for (int i = 1; i <= 3; ++i) {
        rules.push_back(t.b.workspace.addRule(t.space, UUID::random(), "Bob's " + std::to_string(i)));
        t.b.send();
    }
    t.a.fetch();
    for (const auto& rule : rules) EXPECT_TRUE(t.a.ruleName(rule));
    const std::string bobsDevice = t.b.deviceID();
    const auto journal = t.container.journalFolder({t.zone, t.bob.userRecordName(), bobsDevice});
    std::int64_t missing = 0;
    for (const auto& entry : std::filesystem::directory_iterator(journal)) {
        missing = std::max(missing, CloudBatchFile::sequenceOfFileName(entry.path().filename().string()).value_or(0));
    }
    const auto middle = journal / CloudBatchFile::fileName(--missing);
    ASSERT_TRUE(std::filesystem::remove(middle));

    const CloudIdentity walt = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), t.folder);
    t.container.registerAccount(walt);
    test::Device w;
    w.signIn(walt);
    t.join(w, walt, "read");
    Syncing viewer(w, "com.vyre.SyncProblemsGap");
    EXPECT_FALSE(runOnMain(viewer.manager->syncNow()));
    const auto error = viewer.manager->lastError().value_or("");
    for (const std::string& named : {t.bob.userRecordName(), bobsDevice, "batch " + std::to_string(missing) + " ",
                                     middle.string(), std::string("writes it back")}) {
        EXPECT_NE(error.find(named), std::string::npos) << named << " in: " << error;
    }
    EXPECT_EQ(w.ruleName(rules[0]), "Bob's 1");
    EXPECT_FALSE(w.ruleName(rules[1]));

    t.b.fetch();
    EXPECT_TRUE(std::filesystem::exists(middle)) << "written back by the editor's device";
    EXPECT_TRUE(runOnMain(viewer.manager->syncNow()));
    EXPECT_EQ(viewer.manager->lastError(), std::nullopt);
    for (const auto& rule : rules) EXPECT_TRUE(w.ruleName(rule));
    w.engine->stop();
}

}  // namespace
}  // namespace vyre
