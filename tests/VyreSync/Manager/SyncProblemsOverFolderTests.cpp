// What the sync state says when the folder engine meets a problem the user
// can act on: a journal stuck at a damaged batch makes sync now answer false
// with a last error naming the device and the file, until the file is
// mended; a stray file the engine moved aside shows until it is dismissed.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "FolderEngineDevices.hpp"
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

}  // namespace
}  // namespace vyre
