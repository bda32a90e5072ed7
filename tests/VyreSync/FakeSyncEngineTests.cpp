#include <gtest/gtest.h>

#include "FakeSyncEngine.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreSync/Engine/PersonalSyncDefaults.hpp"

namespace vyre {
namespace {

using test::FakeSyncEngine;
using Operation = FakeSyncEngine::Operation;
using Outcome = FakeSyncEngine::Outcome;
using testing::runOnMain;

class Delegate final : public SyncEngineDelegate {
public:
    Task<void> accountChanged(SyncAccountChange change) override {
        changes.push_back(change);
        co_return;
    }
    void storageQuotaChanged(bool exceeded) override { quota.push_back(exceeded); }
    std::vector<SyncAccountChange> changes;
    std::vector<bool> quota;
};

// The manager's tests script the engine: these show that the script holds.
TEST(FakeSyncEngine, AnswersAsScriptedAndWaitsUntilResumed) {
    auto engine = std::make_shared<FakeSyncEngine>();
    engine->script(Operation::send, {Outcome::suspended(), Outcome::failure(CloudError::of(CloudError::Code::quotaExceeded))});
    std::vector<bool> synchronizing;
    auto token = engine->observe(SyncEngine::Property::isSynchronizing,
                                 [&] { synchronizing.push_back(engine->isSynchronizing()); });
    MainExecutor::shared().adoptCurrentThread();
    bool sent = false;
    spawnOnMain([&]() -> Task<void> {
        co_await engine->sendChanges();
        sent = true;
    });
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return engine->waiting(Operation::send) == 1; }));
    EXPECT_FALSE(sent);
    EXPECT_TRUE(engine->isSynchronizing());
    EXPECT_TRUE(engine->resume(Operation::send));
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return sent; }));
    EXPECT_EQ(synchronizing, (std::vector<bool>{true, false}));

    try {
        runOnMain(engine->sendChanges());
        ADD_FAILURE() << "sent";
    } catch (const CloudError& error) {
        EXPECT_EQ(error.code(), CloudError::Code::quotaExceeded);
    }
    runOnMain(engine->sendChanges());  // past the script: succeeds
    EXPECT_EQ(engine->callCount(Operation::send), 3u);
    EXPECT_FALSE(engine->resume(Operation::fetch));
}

TEST(FakeSyncEngine, FlagsAndEventsAreTheTests) {
    auto engine = std::make_shared<FakeSyncEngine>();
    auto delegate = std::make_shared<Delegate>();
    engine->setDelegate(delegate);
    runOnMain(engine->start());
    EXPECT_TRUE(engine->isRunning());
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    engine->setSynchronizing(true);
    EXPECT_TRUE(engine->isSynchronizing());
    runOnMain(engine->fireAccountChange(SyncAccountChange::switchAccounts));
    engine->fireStorageQuota(true);
    EXPECT_EQ(delegate->changes, std::vector<SyncAccountChange>{SyncAccountChange::switchAccounts});
    EXPECT_EQ(delegate->quota, std::vector<bool>{true});

    const CloudZoneID zone{"__defaultOwner__", "VyreWorkspace"};
    engine->zones.insert(zone);
    engine->records.insert({"A:spaceRecords", zone});
    EXPECT_TRUE(runOnMain(PersonalSyncEngine::privateRecordExists(*engine, {"A:spaceRecords", zone})));
    EXPECT_FALSE(runOnMain(PersonalSyncEngine::privateRecordExists(*engine, {"B:spaceRecords", zone})));
    EXPECT_FALSE(runOnMain(PersonalSyncEngine::legacySharedRecordExists(*engine, {"A:spaceRecords", {"_x", "Shared"}})));
    engine->script(Operation::fetchRecord, {Outcome::failure(CloudError::of(CloudError::Code::networkUnavailable))});
    EXPECT_THROW(runOnMain(PersonalSyncEngine::privateRecordExists(*engine, {"A:spaceRecords", zone})), CloudError);
    engine->status = CloudAccountStatus::restricted;
    EXPECT_EQ(runOnMain(PersonalSyncEngine::accountStatus(*engine)), CloudAccountStatus::restricted);
}

}  // namespace
}  // namespace vyre
