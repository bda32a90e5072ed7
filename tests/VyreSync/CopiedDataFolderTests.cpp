// A data folder copied to a second machine while the first one runs (a new laptop, a restored backup, a cloned
// machine): both go on syncing as devices of their own, and nothing either makes is lost.

#include <gtest/gtest.h>

#include <exception>
#include <sstream>

#include "FolderEngineDevices.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {
namespace {

using test::Device;
using testing::runOnMain;

// A copy of a device's data folder, taken while its engine is idle, with an engine of its own over it.
struct CopiedDevice {
    test::ScratchFolder folder;
    std::filesystem::path data = folder.path() / "Data";
    std::unique_ptr<test::SyncedWorkspace> workspace;
    std::shared_ptr<test::RecordingDelegate> delegate = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<FolderSyncEngine> engine;

    explicit CopiedDevice(Device& original) {
        std::filesystem::create_directories(data);
        for (const auto& entry : std::filesystem::directory_iterator(original.workspace.folder.path())) {
            if (entry.path().string().find(".sqlite") != std::string::npos) continue;
            std::filesystem::copy(entry.path(), data / entry.path().filename(), std::filesystem::copy_options::recursive);
        }
        // The databases whole, as they are now.
        original.workspace.pool->writeWithoutTransaction([&](Database& db) {
            db.execute("VACUUM main INTO ?", (data / "Vyre.sqlite").string());
            db.execute("VACUUM vyre_sync INTO ?", (data / "VyreSync.sqlite").string());
        });
        workspace = std::make_unique<test::SyncedWorkspace>(data / "Vyre.sqlite");
        FolderSyncEngine::Configuration configuration = original.configuration;
        configuration.database = workspace->pool;
        configuration.metadatabase = workspace->metadatabase;
        configuration.dataFolder = data;
        engine = FolderSyncEngine::make(configuration);
        engine->setDelegate(delegate);
    }
    ~CopiedDevice() {
        if (engine->isRunning()) engine->stop();
    }
    // As a cloned machine has it: the device file names the copy's own place, with the original's device.
    void asClone(const std::string& device) const {
        JSONWriter writer;
        writer.beginObject().member("deviceID", device).member("place", CloudDevice::placeOf(data)).endObject();
        writeFileAtomically(data / CloudDevice::fileName, writer.finish() + "\n", 0600);
    }
    std::optional<std::string> ruleName(const UUID& id) {
        const auto row = workspace->pool->read([&](Database& db) { return findRecord<BreakpointRuleRecord>(db, id); });
        return row ? std::optional(row->name) : std::nullopt;
    }
};

// An account over a container folder: the machine whose data folder is copied, and a third device of it.
struct OneAccount {
    test::ScratchFolder shared;
    std::filesystem::path folder = shared.path() / "Container";
    CloudContainer container{folder, PersonalSyncEngine::containerIdentifier()};
    CloudIdentity alice = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    Device a, third;
    UUID space;
    OneAccount() {
        container.create();
        container.registerAccount(alice);
        a.signIn(alice);
        third.signIn(CloudIdentity::importText(alice.exportText(), folder));
        space = a.workspace.addSpace(UUID::random(), "Checkout team");
    }
};

// Both machines send at about the same moment; answers what failed.
std::vector<std::string> sendTogether(const std::vector<std::shared_ptr<FolderSyncEngine>>& engines) {
    std::vector<std::string> failures;
    std::size_t done = 0;
    for (const auto& engine : engines) {
        spawnOnMain([engine, &failures, &done]() -> Task<void> {
            try {
                co_await engine->sendChanges();
            } catch (const std::exception& error) {
                failures.push_back(error.what());
            }
            ++done;
        });
    }
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return done == engines.size(); }, std::chrono::seconds(60)));
    return failures;
}

// Copied as it is (on another machine, or into another folder: its place is not the one its device was made
// at) or as a cloned machine has it (the same place, and so the same device id until the two meet in the
// journal): rules made on both at about the same moment, round after round, reach both and a third device of
// the account, which freezes no journal; no batch either wrote is moved aside.
TEST(CopiedDataFolder, EveryRuleMadeOnTheOriginalOrTheCopyReachesEveryMachine) {
    struct Case {
        const char* name;
        bool samePlace;  // the copy's device file names the copy's own place (a cloned machine)
    };
    for (const Case& c : {Case{"copied to another place", false}, Case{"a cloned machine", true}}) {
        SCOPED_TRACE(c.name);
        OneAccount account;
        Device& a = account.a;
        Device& third = account.third;
        const UUID space = account.space;
        const UUID first = a.workspace.addRule(space, UUID::random(), "Made before the copy");
        a.send();
        third.fetch();

        CopiedDevice copy(a);
        const std::string original = CloudDevice::find(a.workspace.folder.path());
        if (c.samePlace) copy.asClone(original);
        EXPECT_EQ(copy.ruleName(first), "Made before the copy") << "every record is kept";

        std::vector<std::pair<UUID, std::string>> made{{first, "Made before the copy"}};
        for (int round = 0; round < 3; ++round) {
            const std::string onA = "On the original " + std::to_string(round);
            const std::string onCopy = "On the copy " + std::to_string(round);
            made.emplace_back(a.workspace.addRule(space, UUID::random(), onA), onA);
            made.emplace_back(copy.workspace->addRule(space, UUID::random(), onCopy), onCopy);
            EXPECT_TRUE(sendTogether({a.engine, copy.engine}).empty());
        }
        // What lost a race went again from the copy's own journal.
        for (int pass = 0; pass < 2; ++pass) {
            runOnMain(copy.engine->synchronizeChanges());
            runOnMain(a.engine->synchronizeChanges());
            runOnMain(third.engine->fetchChanges());
        }
        for (const auto& [id, name] : made) {
            SCOPED_TRACE(name);
            EXPECT_EQ(a.ruleName(id), name);
            EXPECT_EQ(copy.ruleName(id), name);
            EXPECT_EQ(third.ruleName(id), name);
        }
        // Whichever lost a race moved; the other writes on as the device both were.
        const std::string ofCopy = CloudDevice::find(copy.data);
        const std::string ofOriginal = CloudDevice::find(a.workspace.folder.path());
        EXPECT_NE(ofCopy, ofOriginal) << "a device of its own";
        if (!c.samePlace) {
            EXPECT_EQ(ofOriginal, original) << "the copy noticed before it wrote anything";
        }
        for (auto* delegate : {a.delegate.get(), copy.delegate.get(), third.delegate.get()}) {
            for (const auto& notice : delegate->notices) ADD_FAILURE() << notice;
            if (!delegate->problems.empty()) {
                EXPECT_EQ(delegate->problems.back(), std::nullopt);
            }
        }
    }
}

// A file-sync tool that let each machine write its own batch under one name and then kept the other's: a third
// device that took the batch the folder lost freezes the journal when the next batch does not follow it, and
// reads the journal again from its start once it finds the other batch there, so nothing of either is lost.
TEST(CopiedDataFolder, AReaderThatTookTheBatchTheFolderLostReadsTheJournalAgain) {
    OneAccount account;
    Device& a = account.a;
    Device& third = account.third;
    const UUID space = account.space;
    a.send();
    CopiedDevice clone(a);
    const std::string device = CloudDevice::find(a.workspace.folder.path());
    clone.asClone(device);

    const UUID onA = a.workspace.addRule(space, UUID::random(), "On the original");
    a.send();
    third.fetch();
    EXPECT_EQ(third.ruleName(onA), "On the original");
    // The tool keeps the clone's batch under that name instead.
    const auto batch = a.journalFolder() / CloudBatchFile::fileName(2);
    std::filesystem::remove(batch);
    const UUID onClone = clone.workspace->addRule(space, UUID::random(), "On the clone");
    runOnMain(clone.engine->sendChanges());
    ASSERT_TRUE(std::filesystem::exists(batch));
    const UUID later = clone.workspace->addRule(space, UUID::random(), "Later on the clone");
    runOnMain(clone.engine->sendChanges());
    runOnMain(a.engine->synchronizeChanges());  // meets the clone's batch where it kept its own: moves

    for (int pass = 0; pass < 3; ++pass) {
        try {
            third.fetch();
        } catch (const CloudError&) {
        }
        runOnMain(clone.engine->synchronizeChanges());
        runOnMain(a.engine->synchronizeChanges());
    }
    for (const auto& [id, name] : {std::pair{onA, "On the original"}, std::pair{onClone, "On the clone"},
                                   std::pair{later, "Later on the clone"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(third.ruleName(id), name);
        EXPECT_EQ(a.ruleName(id), name);
        EXPECT_EQ(clone.ruleName(id), name);
    }
    EXPECT_NE(CloudDevice::find(a.workspace.folder.path()), device) << "the original met the fork: it moved";
}

// A cloned machine offline at its start: both write under the same batch names, and a file-sync tool then
// keeps the newer file of each name, so the old device's journal holds batches of both. Both meet the fork and
// move to devices of their own, sending again what they wrote; either can then retire the old device, which
// ends the journal: every device shows every rule, and no reader speaks of that journal again.
TEST(CopiedDataFolder, AJournalMixedFromTwoClonesEndsOnceBothMovedAndItIsRetired) {
    OneAccount account;
    Device& a = account.a;
    Device& third = account.third;
    const UUID space = account.space;
    a.send();
    third.fetch();
    CopiedDevice clone(a);
    const std::string device = CloudDevice::find(a.workspace.folder.path());
    clone.asClone(device);
    const auto journal = a.journalFolder();
    const auto batchOf = [&](int after) {
        std::int64_t last = 0;
        for (const auto& entry : std::filesystem::directory_iterator(journal)) {
            last = std::max(last, CloudBatchFile::sequenceOfFileName(entry.path().filename().string()).value_or(0));
        }
        return journal / CloudBatchFile::fileName(last + after);
    };
    const auto first = batchOf(1);
    const auto second = batchOf(2);
    std::vector<std::pair<UUID, std::string>> made;
    const auto make = [&](test::SyncedWorkspace& workspace, const std::string& name) {
        made.emplace_back(workspace.addRule(space, UUID::random(), name), name);
    };
    // Apart: the original writes two batches, which the clone never sees, then the clone the same two names.
    make(a.workspace, "Original 1");
    a.send();
    make(a.workspace, "Original 2");
    a.send();
    const auto originals = account.shared.path() / "original";
    std::filesystem::create_directories(originals);
    for (const auto& file : {first, second}) std::filesystem::rename(file, originals / file.filename());
    make(*clone.workspace, "Clone 1");
    runOnMain(clone.engine->sendChanges());
    make(*clone.workspace, "Clone 2");
    runOnMain(clone.engine->sendChanges());
    ASSERT_TRUE(std::filesystem::exists(second));
    // The tool keeps the original's first and the clone's second.
    std::filesystem::remove(first);
    std::filesystem::rename(originals / first.filename(), first);

    for (int pass = 0; pass < 3; ++pass) {
        for (auto* engine : {a.engine.get(), clone.engine.get(), third.engine.get()}) {
            try {
                runOnMain(engine->synchronizeChanges());
            } catch (const CloudError&) {
            }
        }
    }
    const std::string ofOriginal = CloudDevice::find(a.workspace.folder.path());
    const std::string ofClone = CloudDevice::find(clone.data);
    EXPECT_NE(ofOriginal, device);
    EXPECT_NE(ofClone, device);
    EXPECT_NE(ofOriginal, ofClone);

    const CloudAccountCommand::Environment environment{clone.data, PersonalSyncEngine::containerIdentifier()};
    std::ostringstream out, err;
    ASSERT_EQ(CloudAccountCommand::run({"device", "retire", device}, environment, out, err), 0) << err.str();
    a.restart();
    third.restart();
    for (auto* delegate : {a.delegate.get(), clone.delegate.get(), third.delegate.get()}) delegate->notices.clear();
    runOnMain(a.engine->synchronizeChanges());
    runOnMain(clone.engine->synchronizeChanges());
    runOnMain(third.engine->synchronizeChanges());
    for (const auto& [id, name] : made) {
        SCOPED_TRACE(name);
        EXPECT_EQ(a.ruleName(id), name);
        EXPECT_EQ(clone.ruleName(id), name);
        EXPECT_EQ(third.ruleName(id), name);
    }
    for (auto* delegate : {a.delegate.get(), clone.delegate.get(), third.delegate.get()}) {
        for (const auto& notice : delegate->notices) ADD_FAILURE() << notice;
        if (!delegate->problems.empty()) {
            EXPECT_EQ(delegate->problems.back(), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace vyre
