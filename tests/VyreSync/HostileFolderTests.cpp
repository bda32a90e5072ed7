// The sync folder as outside input: anyone who can write it (a removed
// editor, a viewer, a stranger, the file-sync tool) may delete, add, loop or
// flood files and folders in it. Whatever they do, a writer never reuses a
// sequence, one journal only ever stops itself, bounds count only what can
// count, nothing honest is deleted and the engine says what it met.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudJournalWriter.hpp"
#include "Platform/Cloud/CloudShareCommand.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreSync/FolderEngineDevices.hpp"

namespace vyre {
namespace {

using test::Device;
using test::SharedSpace;
using test::TwoAccounts;
using testing::runOnMain;

// The message a fetch or send asked for fails with, or "" when it succeeds.
std::string failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The last batch file of a journal's folder (what else lies there aside).
std::int64_t lastSequence(const std::filesystem::path& journal) {
    std::int64_t last = 0;
    for (const auto& entry : std::filesystem::directory_iterator(journal)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        last = std::max(last, CloudBatchFile::sequenceOfFileName(entry.path().filename().string()).value_or(0));
    }
    return last;
}

std::string newDevice() { return UUID::random().lowercaseString(); }

// The journal folder of a device of `author` in `zone`.
std::filesystem::path journalOf(const SharedSpace& t, const CloudZoneID& zone, const std::string& author,
                                const std::string& device) {
    return t.container.journalFolder({zone, author, device});
}

std::string deviceOf(const Device& device) { return CloudDevice::loadOrCreate(device.workspace.folder.path()); }
std::string toolDeviceOf(const Device& device) {
    return CloudDevice::loadOrCreate(device.workspace.folder.path(), CloudShareCommand::deviceFileName);
}

// vyre-cloud run for the device's account, when it may fail: its status and what it said.
std::pair<int, std::string> tryCloud(const Device& device, const std::vector<std::string>& arguments) {
    const CloudAccountCommand::Environment environment{device.workspace.folder.path(),
                                                       PersonalSyncEngine::containerIdentifier()};
    std::ostringstream out, err;
    const int status = CloudAccountCommand::run(arguments, environment, out, err);
    return {status, err.str()};
}

// A device of the account imported anew: it reads every zone from its start.
Device& addDevice(std::vector<std::unique_ptr<Device>>& devices, const CloudIdentity& account,
                  const std::filesystem::path& container) {
    devices.push_back(std::make_unique<Device>());
    devices.back()->signIn(CloudIdentity::importText(account.exportText(), container));
    return *devices.back();
}

// The owner's last batch of the Space's zone is gone once everyone read it,
// from the journal vyre-cloud writes with or from the owner core's: the
// removal (or the stop) written next still reaches every reader, the next
// share change too, and a device that reads the zone for the first time
// reads what was gone, written back.
TEST(HostileFolder, ARemovalLandsWhenTheOwnersLastBatchWasDeleted) {
    for (const bool tool : {true, false}) {
        SCOPED_TRACE(tool ? "vyre-cloud's journal" : "the owner core's journal");
        SharedSpace t;
        for (Device* reader : {&t.a, &t.a2, &t.b, &t.v}) reader->fetch();
        const auto journal = journalOf(t, t.zone, t.alice.userRecordName(), tool ? toolDeviceOf(t.a) : deviceOf(t.a));
        const auto last = journal / CloudBatchFile::fileName(lastSequence(journal));
        ASSERT_TRUE(std::filesystem::remove(last));
        if (tool) {
            t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.bob.userRecordName()});
        } else {
            runOnMain(t.a.engine->unshare(t.spaceRecord(t.a, t.space)));
        }
        EXPECT_TRUE(std::filesystem::exists(last)) << "written back";
        t.b.fetch();
        EXPECT_FALSE(t.b.hasSpace(t.space)) << "the removal reached the editor";
        // What the removed editor writes now counts nowhere.
        t.write(t.bob, {t.ruleEntry(t.rule, t.space, "After the removal")},
                CloudJournalID{t.zone, t.bob.userRecordName(), deviceOf(t.b)});
        for (Device* reader : {&t.a, &t.a2}) {
            reader->fetch();
            EXPECT_EQ(reader->ruleName(t.rule), "Hold orders");
        }
        if (tool) {
            // The next share change lands as well: the tool's journal did not freeze.
            t.cloud(t.a, {"share", "invite", t.space.uuidString(), t.bob.userRecordName(), "--permission", "read"});
            const auto listed = t.cloud(t.a, {"share", "list"});
            EXPECT_NE(listed.find(t.bob.userRecordName() + "  read  "), std::string::npos) << listed;
        }
        Device a3;
        a3.signIn(CloudIdentity::importText(t.alice.exportText(), t.folder));
        a3.fetch();
        EXPECT_EQ(a3.ruleName(t.rule), "Hold orders");
    }
}

// The zone's keys gone from the folder (or something else at their names):
// a reader that has not opened them yet is stuck, and says so, until the
// owner's device writes them back at its next pass.
TEST(HostileFolder, ZoneKeysGoneFromTheFolderAreWrittenBackByTheOwner) {
    SharedSpace t;
    const auto keys = t.container.zoneFolder(t.zone) / "keys";
    std::filesystem::remove_all(keys);
    std::filesystem::create_directories(keys);
    const auto foldAsBob = [&] {
        const CloudContainer fresh(t.folder, PersonalSyncEngine::containerIdentifier());  // no key opened yet
        std::vector<CloudJournalStop> stops;
        const auto fold = fresh.fold(t.zone, t.bob, &stops);
        return std::pair{fold.find(t.zone, t.root()) != nullptr, stops};
    };
    const auto [before, stops] = foldAsBob();
    EXPECT_FALSE(before);
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.front().reason, CloudJournalStop::Reason::keyMissing);
    t.a.fetch();
    EXPECT_TRUE(foldAsBob().first) << "written back by the owner's pass";
}

// vyre-cloud's removal is gone from the folder before any reader took it,
// and vyre-cloud does not run again: the owner's core, whose data folder
// keeps what vyre-cloud wrote, writes it back, so the removal lands; and so
// does what vyre-cloud wrote after the core first looked.
TEST(HostileFolder, TheOwnersCoreWritesBackWhatVyreCloudWrote) {
    SharedSpace t;
    t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.vic.userRecordName()});
    const auto journal = journalOf(t, t.zone, t.alice.userRecordName(), toolDeviceOf(t.a));
    const auto removal = journal / CloudBatchFile::fileName(lastSequence(journal));
    ASSERT_TRUE(std::filesystem::remove(removal));
    t.a.fetch();
    EXPECT_TRUE(std::filesystem::exists(removal)) << "written back by the owner's core";
    t.v.fetch();
    EXPECT_FALSE(t.v.hasSpace(t.space)) << "the removal reached the viewer";

    t.cloud(t.a, {"share", "invite", t.space.uuidString(), t.bob.userRecordName(), "--permission", "read"});
    const auto lowering = journal / CloudBatchFile::fileName(lastSequence(journal));
    ASSERT_NE(lowering, removal);
    ASSERT_TRUE(std::filesystem::remove(lowering));
    t.a.fetch();
    EXPECT_TRUE(std::filesystem::exists(lowering));
    t.b.fetch();
    const UUID made = t.b.workspace.addRule(t.space, UUID::random(), "Made while viewing");
    EXPECT_EQ(failureOf([&] { t.b.send(); }), CloudError::readOnlyShareMessage) << "the lowering reached the editor";
    t.a.fetch();
    EXPECT_FALSE(t.a.ruleName(made));
}

// The owner's core stopped sharing, and a batch of its journal is gone from
// the folder before it synced again: vyre-cloud, run in the same data
// folder, writes it back before it folds, so it sees the stop and writes no
// share over it.
TEST(HostileFolder, VyreCloudSeesTheCoresStopWhenABatchOfItIsGone) {
    SharedSpace t;
    runOnMain(t.a.engine->unshare(t.spaceRecord(t.a, t.space)));
    const auto journal = journalOf(t, t.zone, t.alice.userRecordName(), deviceOf(t.a));
    const auto first = journal / CloudBatchFile::fileName(1);
    ASSERT_TRUE(std::filesystem::remove(first));
    const CloudAccountCommand::Environment environment{t.a.workspace.folder.path(), PersonalSyncEngine::containerIdentifier()};
    std::ostringstream out, err;
    EXPECT_EQ(CloudAccountCommand::run({"share", "invite", t.space.uuidString(), t.bob.userRecordName(), "--permission",
                                        "write"},
                                       environment, out, err),
              CloudAccountCommand::exitFailure);
    EXPECT_NE(err.str().find("is not shared"), std::string::npos) << err.str();
    EXPECT_TRUE(std::filesystem::exists(first));
    t.b.fetch();
    EXPECT_FALSE(t.b.hasSpace(t.space)) << "the stop reached the editor";
}

// An editor's device writes back its own batch of a zone whose share was
// stopped, as before: what it wrote inside its span still counts, and the
// owner's device that had not read it yet takes it.
TEST(HostileFolder, ADeviceWritesBackItsBatchesOfAShareItNoLongerTakesPartIn) {
    SharedSpace t;
    const UUID bobs = t.b.workspace.addRule(t.space, UUID::random(), "Bob's");
    t.b.send();
    t.a.fetch();
    runOnMain(t.a.engine->unshare(t.spaceRecord(t.a, t.space)));
    t.b.fetch();
    ASSERT_FALSE(t.b.hasSpace(t.space));
    const auto journal = journalOf(t, t.zone, t.bob.userRecordName(), deviceOf(t.b));
    const auto last = journal / CloudBatchFile::fileName(lastSequence(journal));
    ASSERT_TRUE(std::filesystem::remove(last));
    t.b.fetch();
    EXPECT_TRUE(std::filesystem::exists(last)) << "written back";
    t.a2.fetch();
    EXPECT_EQ(t.a2.ruleName(bobs), "Bob's");
    EXPECT_EQ(t.a.ruleName(bobs), "Bob's");
}

// Plain editing never reaches a bound: an editor's many large rules and their
// many edits keep only what can still count, over rounds of a small read
// budget. A viewer's flood of saves, which can never count, is not kept at
// all; an editor's flood of what does not count stops only that editor's
// journal, and says so.
TEST(HostileFolder, BoundsCountOnlyWhatCanCountAndStopOnlyTheirAccount) {
    const auto small = [](FolderSyncEngine::Configuration& configuration) {
        configuration.maximumKeptBytesPerAccount = 64 * 1024;
        configuration.readBudget = 32 * 1024;
    };
    SharedSpace t(CloudFileSystem::posix(), small);
    const std::string large(8 * 1024, 'x');
    std::vector<UUID> rules;
    for (int i = 0; i < 20; ++i) rules.push_back(t.b.workspace.addRule(t.space, UUID::random(), std::to_string(i) + large));
    t.b.send();
    for (int edit = 0; edit < 40; ++edit) {
        t.renameRule(t.b, rules.front(), "edit " + std::to_string(edit) + large);
        t.b.send();
    }
    std::vector<CloudRecordEntry> flood;
    for (int i = 0; i < 400; ++i) flood.push_back(t.ruleEntry(UUID::random(), t.space, "flood"));
    t.write(t.vic, flood);
    for (Device* reader : {&t.a, &t.a2}) {
        EXPECT_EQ(failureOf([&] { reader->fetch(); }), "");
        EXPECT_EQ(reader->ruleName(rules.back()), "19" + large);
        EXPECT_EQ(reader->ruleName(rules.front()).value_or("none").substr(0, 10), ("edit 39" + large).substr(0, 10));
    }
    // The editor floods the zone with rules in Spaces nobody sees.
    flood.clear();
    for (int i = 0; i < 400; ++i) {
        const UUID unseen = UUID::random();
        flood.push_back(t.ruleEntry(UUID::random(), unseen, "flood", SyncedTables::recordName("spaceRecords", unseen)));
    }
    t.write(t.bob, flood);
    const UUID alices = t.a.workspace.addRule(t.space, UUID::random(), "Alice's");
    t.a.send();
    const auto failure = failureOf([&] { t.v.fetch(); });
    EXPECT_NE(failure.find(t.bob.userRecordName()), std::string::npos) << failure;
    EXPECT_EQ(t.v.ruleName(alices), "Alice's") << "the owner's changes arrive all the same";
}

// Empty folders named as devices of the owner's account (and of the editor's)
// in the Space's zone and in the owner's own zone count toward no bound: the
// owner's devices and the editor go on syncing, and the editor's new rules
// are neither lost nor held back.
TEST(HostileFolder, EmptyFoldersNamedAsDevicesStopNothing) {
    const auto few = [](FolderSyncEngine::Configuration& configuration) { configuration.maximumJournalsPerAccount = 4; };
    SharedSpace t(CloudFileSystem::posix(), few);
    const CloudZoneID own{t.alice.userRecordName(), "VyreWorkspace"};
    for (int i = 0; i < 16; ++i) {
        const std::string device = "00000000-0000-4000-8000-" + std::string(10, '0') + (i < 10 ? "0" : "") + std::to_string(i);
        for (const auto& [zone, author] : {std::pair{t.zone, t.alice.userRecordName()}, std::pair{own, t.alice.userRecordName()},
                                           std::pair{t.zone, t.bob.userRecordName()}}) {
            std::filesystem::create_directories(journalOf(t, zone, author, device));
        }
    }
    const UUID privateSpace = t.a.workspace.addSpace(UUID::random(), "Alice's own");
    const UUID privateRule = t.a.workspace.addRule(privateSpace, UUID::random(), "Private");
    t.a.send();
    t.a2.fetch();
    EXPECT_EQ(t.a2.ruleName(privateRule), "Private");
    const UUID bobs = t.b.workspace.addRule(t.space, UUID::random(), "Bob's new rule");
    EXPECT_EQ(failureOf([&] { t.b.send(); }), "");
    EXPECT_EQ(t.b.ruleName(bobs), "Bob's new rule");
    for (Device* reader : {&t.a, &t.a2, &t.v}) {
        EXPECT_EQ(failureOf([&] { reader->fetch(); }), "");
        EXPECT_EQ(reader->ruleName(bobs), "Bob's new rule");
    }
}

// A name nobody can read (a link to itself) in a journal of an account that
// takes no part in a zone is ignored; in a participant's journal that holds
// no verified batch it is no device's and stops nothing, while everything
// else flows and the owner can still manage the share.
TEST(HostileFolder, AnUnreadableNameStopsOnlyItsJournalAndIsReported) {
    SharedSpace t;
    const CloudZoneID own{t.alice.userRecordName(), "VyreWorkspace"};
    const std::string nobody = "_" + std::string(40, '7');
    const auto strangers = journalOf(t, own, nobody, newDevice());
    std::filesystem::create_directories(strangers);
    std::filesystem::create_symlink("0000000000000001.batch", strangers / "0000000000000001.batch");
    const UUID privateSpace = t.a.workspace.addSpace(UUID::random(), "Alice's own");
    const UUID privateRule = t.a.workspace.addRule(privateSpace, UUID::random(), "Private");
    t.a.send();
    for (int pass = 0; pass < 2; ++pass) t.a2.fetch();  // the stranger's link is no problem of the owner's
    EXPECT_EQ(t.a2.ruleName(privateRule), "Private");

    const auto bobsNew = journalOf(t, t.zone, t.bob.userRecordName(), newDevice());
    std::filesystem::create_directories(bobsNew);
    const auto loop = bobsNew / "0000000000000001.batch";
    std::filesystem::create_symlink(loop.filename(), loop);
    const UUID shared = t.a.workspace.addRule(t.space, UUID::random(), "Shared");
    t.a.send();
    const UUID bobs = t.b.workspace.addRule(t.space, UUID::random(), "Bob's");
    t.b.send();
    t.b.fetch();
    t.a.fetch();
    // A journal of the participant's that holds no verified batch: no device's, so nothing is stuck.
    EXPECT_EQ(failureOf([&] { t.a.fetch(); }), "");
    EXPECT_EQ(t.a.ruleName(bobs), "Bob's");
    EXPECT_EQ(t.b.ruleName(shared), "Shared");
    EXPECT_NE(t.cloud(t.a, {"share", "list"}).find(t.bob.userRecordName() + "  write  accepted"), std::string::npos);
    std::filesystem::remove(loop);
    EXPECT_EQ(failureOf([&] { t.a.fetch(); }), "");
}

// A file that is no batch in the journal of an account the share no longer
// lists (a removed viewer's new device) is logged and ignored, not the
// owner's problem. A folder where a device writes its next batch is moved
// aside like a file, and the device sends on.
TEST(HostileFolder, JunkFromNobodyIsIgnoredAndAFolderAtTheNextNameIsMovedAside) {
    SharedSpace t;
    t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.vic.userRecordName()});
    t.v.fetch();
    const auto junk = journalOf(t, t.zone, t.vic.userRecordName(), newDevice());
    std::filesystem::create_directories(junk);
    writeFileAtomically(junk / "0000000000000001.batch", "not a batch");
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(failureOf([&] { t.a.fetch(); }), "");

    const auto mine = journalOf(t, t.zone, t.alice.userRecordName(), deviceOf(t.a));
    const auto next = mine / CloudBatchFile::fileName(lastSequence(mine) + 1);
    std::filesystem::create_directories(next / "inside");
    const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "Later");
    EXPECT_EQ(failureOf([&] { t.a.send(); }), "");
    EXPECT_TRUE(std::filesystem::is_regular_file(next));
    t.b.fetch();
    EXPECT_EQ(t.b.ruleName(later), "Later");
}

// Files and folders where the other kind belongs: a file where a device's
// journal folder would be, a folder named like a batch far ahead in an
// editor's journal, a link to itself at an editor's next batch name. No send
// fails for them, vyre-cloud still lists and invites, and a reader is held
// only at the one journal, until the editor's device moves the link aside.
TEST(HostileFolder, FilesAndFoldersWhereTheOtherKindBelongsStopOnlyTheirJournal) {
    SharedSpace t;
    writeFileAtomically(journalOf(t, t.zone, t.bob.userRecordName(), newDevice()), "a file, not a folder");
    const auto bobsJournal = journalOf(t, t.zone, t.bob.userRecordName(), deviceOf(t.b));
    std::filesystem::create_directories(bobsJournal / CloudBatchFile::fileName(99));
    const UUID bobs = t.b.workspace.addRule(t.space, UUID::random(), "Bob's");
    EXPECT_EQ(failureOf([&] { t.b.send(); }), "");
    const UUID alices = t.a.workspace.addRule(t.space, UUID::random(), "Alice's");
    EXPECT_EQ(failureOf([&] { t.a.send(); }), "");
    EXPECT_NE(t.cloud(t.a, {"share", "list"}).find(t.vic.userRecordName()), std::string::npos);
    t.cloud(t.a, {"share", "invite", t.space.uuidString(), t.vic.userRecordName(), "--permission", "write"});
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(bobs), "Bob's");

    const auto next = bobsJournal / CloudBatchFile::fileName(lastSequence(bobsJournal) + 1);
    std::filesystem::create_symlink(next.filename(), next);
    t.a.fetch();
    const auto failure = failureOf([&] { t.a.fetch(); });
    EXPECT_NE(failure.find(next.string()), std::string::npos) << failure.substr(0, 600);
    t.v.fetch();
    EXPECT_EQ(t.v.ruleName(alices), "Alice's") << "the owner's journal flows on";
    t.b.fetch();  // the editor's device moves the link aside and writes on
    const UUID after = t.b.workspace.addRule(t.space, UUID::random(), "After the link");
    t.b.send();
    EXPECT_EQ(failureOf([&] { t.a.fetch(); }), "");
    EXPECT_EQ(t.a.ruleName(after), "After the link");
}

// A change the share refuses stays on the device that made it, and the send
// says why; once the share allows it, it goes out.
TEST(HostileFolder, ARefusedChangeStaysAndGoesOutOnceTheShareAllowsIt) {
    SharedSpace t;
    t.cloud(t.a, {"share", "invite", t.space.uuidString(), t.bob.userRecordName(), "--permission", "read"});
    t.b.fetch();
    UUID made = t.b.workspace.addRule(t.space, UUID::random(), "Made while viewing");
    EXPECT_EQ(failureOf([&] { t.b.send(); }), CloudError::readOnlyShareMessage);
    t.b.fetch();
    EXPECT_EQ(t.b.ruleName(made), "Made while viewing") << "nothing made here is deleted";
    t.a.fetch();
    EXPECT_FALSE(t.a.ruleName(made));
    // Made and deleted again before it could go: settled here, with nothing to say.
    const UUID gone = t.b.workspace.addRule(t.space, UUID::random(), "Gone again");
    EXPECT_EQ(failureOf([&] { t.b.send(); }), CloudError::readOnlyShareMessage);
    t.b.workspace.write([&](Database& db) { deleteRecord<BreakpointRuleRecord>(db, gone); });
    t.b.workspace.write([&](Database& db) { deleteRecord<BreakpointRuleRecord>(db, made); });
    EXPECT_EQ(failureOf([&] { t.b.send(); }), "");
    EXPECT_FALSE(t.b.workspace.metadata("breakpointRuleRecords", gone));
    made = t.b.workspace.addRule(t.space, UUID::random(), "Made while viewing");
    t.cloud(t.a, {"share", "invite", t.space.uuidString(), t.bob.userRecordName(), "--permission", "write"});
    t.b.fetch();
    EXPECT_EQ(failureOf([&] { t.b.send(); }), "");
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(made), "Made while viewing");
}

// A journal rewritten after a reader took it freezes there, and the reader
// says so once.
TEST(HostileFolder, AJournalRewrittenAfterItWasReadIsNoticedOnce) {
    SharedSpace t;
    t.renameRule(t.b, t.rule, "Bob's edit");
    t.b.send();
    t.a.fetch();
    const CloudJournalID journal{t.zone, t.bob.userRecordName(), deviceOf(t.b)};
    const auto folder = t.container.journalFolder(journal);
    const auto last = lastSequence(folder);
    const auto keys = [&](std::string_view id) { return t.container.readingKey(t.zone, id, t.bob); };
    CloudJournalCursor before;
    for (const auto& batch : t.container.read(journal, {}, keys).batches) {
        if (batch.header.sequence < last) before = {batch.header.sequence, batch.hash, false};
    }
    std::filesystem::remove(folder / CloudBatchFile::fileName(last));
    const auto rewritten = t.container.append(journal, before, {t.ruleEntry(t.rule, t.space, "Rewritten")}, t.bob);
    t.container.append(journal, {rewritten.back().header.sequence, rewritten.back().hash, false},
                       {t.ruleEntry(t.rule, t.space, "After")}, t.bob);
    t.a.fetch();
    t.a.fetch();
    const auto& notices = t.a.delegate->notices;
    EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                            [](const std::string& notice) { return notice.find("was rewritten") != std::string::npos; }),
              1);
    EXPECT_EQ(t.a.ruleName(t.rule), "Bob's edit");
}

// Engines that sync on their own, with the delays of a test.
void quick(FolderSyncEngine::Configuration& configuration) {
    configuration.sendDelay = std::chrono::milliseconds(50);
    configuration.fetchDelay = std::chrono::milliseconds(50);
}

// Whether the device shows the rule's name within a while, its engine running on the main thread meanwhile.
bool arrives(Device& device, const UUID& rule, const std::string& name) {
    std::atomic<bool> arrived{false};
    std::thread poll([&] {
        for (int i = 0; i < 400 && !arrived; ++i) {
            if (device.ruleName(rule) == name) arrived = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        arrived = arrived || device.ruleName(rule) == name;
    });
    const bool done = MainExecutor::shared().runUntil([&] { return arrived.load(); }, std::chrono::seconds(20));
    arrived = true;
    poll.join();
    return done;
}

// Every name, kind and size below `folder`, links not followed.
std::string listingOf(const std::filesystem::path& folder) {
    std::string listing;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const auto type = entry.symlink_status().type();
        listing += entry.path().string() + " " + std::to_string(static_cast<int>(type)) + " " +
                   (type == std::filesystem::file_type::regular ? std::to_string(entry.file_size()) : "") + "\n";
    }
    return listing;
}

// Folders named "d", each in the one before, below a folder; removed from the
// top, level by level, since a recursive removal walks ever longer paths.
struct Chain {
    std::filesystem::path folder;
    Chain(std::filesystem::path in, int depth) : folder(std::move(in)) {
        FileDescriptor at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (int level = 0; level < depth && at; ++level) {
            if (::mkdirat(at.get(), "d", 0755) != 0) break;
            at.reset(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
    }
    ~Chain() {
        std::error_code error;
        while (!error && std::filesystem::exists(folder / "d" / "d", error)) {
            std::filesystem::rename(folder / "d" / "d", folder / "next", error);
            std::filesystem::remove(folder / "d", error);
            std::filesystem::rename(folder / "next", folder / "d", error);
        }
        std::filesystem::remove(folder / "d", error);
    }
};

// Two links to the folder they lie in, in the viewer's journal and among the
// owner's zones: every core still answers a sync asked for, and the owner's
// new rule still reaches the viewer by itself (the rescan is 30 s away: the
// watch brings it).
TEST(HostileFolder, LinksToTheirOwnFolderStopNoCoreAndNoAutomaticSync) {
    SharedSpace t(CloudFileSystem::posix(), quick);
    const auto vics = journalOf(t, t.zone, t.vic.userRecordName(), deviceOf(t.v));
    for (const auto& folder : {vics, t.folder / "zones" / t.alice.userRecordName()}) {
        std::filesystem::create_directory_symlink(".", folder / "a");
        std::filesystem::create_directory_symlink(".", folder / "b");
    }
    runOnMain(t.a.engine->start());
    runOnMain(t.v.engine->start());
    runOnMain(t.v.engine->synchronizeChanges());
    runOnMain(t.a.engine->synchronizeChanges());
    const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "After the links");
    EXPECT_TRUE(arrives(t.v, later, "After the links"));
    EXPECT_EQ(t.v.delegate->problems.empty() ? std::nullopt : t.v.delegate->problems.back(), std::nullopt);
    t.a.engine->stop();
    t.v.engine->stop();
}

// A viewer plants 10,000 folders beside its journal (half of them named as
// devices) and a chain 1,500 deep in it: the cores' watches stay few, and
// the owner's rule still reaches the viewer by itself.
TEST(HostileFolder, PlantedFoldersAndADeepChainLeaveTheWatchSmall) {
    SharedSpace t(CloudFileSystem::posix(), quick);
    const auto vics = journalOf(t, t.zone, t.vic.userRecordName(), deviceOf(t.v));
    for (int i = 0; i < 5000; ++i) {
        char device[40];
        std::snprintf(device, sizeof device, "00000000-0000-4000-8000-%012d", i);
        std::filesystem::create_directory(vics.parent_path() / device);
        std::filesystem::create_directory(vics.parent_path() / ("folder-" + std::to_string(i)));
    }
    const Chain chain(vics, 1500);
    const auto before = test::inotifyWatches();
    runOnMain(t.a.engine->start());
    runOnMain(t.v.engine->start());
    const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "After the folders");
    EXPECT_TRUE(arrives(t.v, later, "After the folders"));
    // Per core: its zones, their journals folders, the authors read there and a few journals each.
    EXPECT_LE(test::inotifyWatches() - before, 100u);
    runOnMain(t.v.engine->synchronizeChanges());
    EXPECT_LE(test::inotifyWatches() - before, 100u);
    t.a.engine->stop();
    t.v.engine->stop();
}

// A folder on the way to the owner's private journal (the zone's, its
// journals folder, the account's, the device's) replaced by a link to where
// it now lies, outside the container: the account's other device takes
// nothing through it; the owner's device makes the folder again and writes
// its batches back, writing nothing outside; the other device then takes
// them from inside.
TEST(HostileFolder, AFolderReplacedByALinkOutsideIsNeitherReadNorWritten) {
    enum class Place { zone, journals, author, journal };
    for (const auto place : {Place::zone, Place::journals, Place::author, Place::journal}) {
        SCOPED_TRACE(static_cast<int>(place));
        test::TwoAccounts t;
        const UUID hidden = t.a.workspace.addRule(t.space, UUID::random(), "Behind the link");
        t.a.send();
        t.a.fetch();  // its pass keeps the zone's key in its data folder
        const auto journal = t.a.journalFolder();
        const auto replaced = place == Place::zone       ? journal.parent_path().parent_path().parent_path()
                              : place == Place::journals ? journal.parent_path().parent_path()
                              : place == Place::author   ? journal.parent_path()
                                                         : journal;
        const auto outside = t.shared.path() / "Outside";
        std::filesystem::create_directories(outside);
        std::filesystem::rename(replaced, outside / "moved");
        std::filesystem::create_directory_symlink(outside / "moved", replaced);
        const auto before = listingOf(outside);
        EXPECT_EQ(failureOf([&] { t.a2.fetch(); }), "");
        EXPECT_FALSE(t.a2.ruleName(t.rule)) << "read through the link";
        EXPECT_FALSE(t.a2.ruleName(hidden)) << "read through the link";
        for (int pass = 0; pass < 2; ++pass) {
            for (Device* device : {&t.a, &t.a2}) failureOf([&] { device->fetch(); });
        }
        EXPECT_EQ(t.a2.ruleName(hidden), "Behind the link");
        EXPECT_EQ(std::filesystem::symlink_status(replaced).type(), std::filesystem::file_type::directory);
        EXPECT_EQ(listingOf(outside), before);
    }
}

// The Space's keys gone from the folder (here behind a link) when the owner
// next sends, without a fetch first: it writes back the keys it keeps rather
// than make one for itself alone, so the participants read its change.
TEST(HostileFolder, AnOwnerWhoseZoneKeysAreGoneWritesThemBackBeforeItSends) {
    SharedSpace t;
    t.a.fetch();  // its pass keeps the zone's keys in its data folder
    const auto keys = t.container.zoneFolder(t.zone) / "keys";
    const auto outside = t.shared.path() / "Outside";
    std::filesystem::create_directories(outside);
    std::filesystem::rename(keys, outside / "keys");
    std::filesystem::create_directory_symlink(outside / "keys", keys);
    const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "After the keys went");
    EXPECT_EQ(failureOf([&] { t.a.send(); }), "");
    for (Device* reader : {&t.b, &t.v}) {
        EXPECT_EQ(failureOf([&] { reader->fetch(); }), "");
        EXPECT_EQ(reader->ruleName(later), "After the keys went");
    }
}

// vyre-cloud removes the viewer (or the owner's core stops sharing), and the
// new key written for it is gone from the folder before the core's next
// pass: the core writes it back from its data folder and writes under it,
// not under the key before it, which the removed accounts still read.
TEST(HostileFolder, ARotatedKeyGoneFromTheFolderIsWrittenBackNotWrittenAround) {
    for (const bool tool : {true, false}) {
        SCOPED_TRACE(tool ? "vyre-cloud removes the viewer" : "the core stops sharing");
        SharedSpace t;
        if (tool) {
            t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.vic.userRecordName()});
        } else {
            runOnMain(t.a.engine->unshare(t.spaceRecord(t.a, t.space)));
        }
        const auto keys = t.container.zoneFolder(t.zone) / "keys";
        for (const auto& key : std::filesystem::directory_iterator(keys)) {
            if (!std::filesystem::exists(key.path() / (t.vic.userRecordName() + ".key"))) std::filesystem::remove_all(key.path());
        }
        const UUID later = t.a.workspace.addRule(t.space, UUID::random(), "After the removal");
        EXPECT_EQ(failureOf([&] { t.a.send(); }), "");
        const auto name = SyncedTables::recordName("breakpointRuleRecords", later);
        const CloudContainer fresh(t.folder, PersonalSyncEngine::containerIdentifier());  // no key opened yet
        EXPECT_EQ(fresh.fold(t.zone, t.bob).find(t.zone, name) != nullptr, tool) << "the editor's reading";
        EXPECT_FALSE(fresh.fold(t.zone, t.vic).find(t.zone, name)) << "readable to the viewer";
    }
}

// The editor's folder swapped for a link to where it now lies, outside the
// container, just as its device writes a batch there: the write fails and
// lands nowhere outside; the next send moves the link aside and writes
// inside, and the owner takes the rule.
TEST(HostileFolder, AFolderSwappedForALinkWhileADeviceWritesTakesNothingOutside) {
    auto files = std::make_shared<test::FaultyFileSystem>();
    std::function<bool(const std::filesystem::path&)> beforeWrite;  // true once it acted
    files->fails = [&](test::FaultyFileSystem::Operation operation, const std::filesystem::path& path) {
        if (operation == test::FaultyFileSystem::Operation::write && beforeWrite && beforeWrite(path)) beforeWrite = nullptr;
        return 0;
    };
    SharedSpace t(files);
    const auto bobs = t.container.zoneFolder(t.zone) / "journals" / t.bob.userRecordName();
    const auto outside = t.shared.path() / "Outside";
    std::filesystem::create_directories(outside);
    std::string before;
    beforeWrite = [&](const std::filesystem::path& path) {
        if (path.parent_path().parent_path() != bobs) return false;
        std::filesystem::rename(bobs, outside / "moved");
        std::filesystem::create_directory_symlink(outside / "moved", bobs);
        before = listingOf(outside);
        return true;
    };
    const UUID made = t.b.workspace.addRule(t.space, UUID::random(), "Bob's");
    EXPECT_NE(failureOf([&] { t.b.send(); }), "");
    ASSERT_FALSE(before.empty()) << "swapped as the batch was written";
    EXPECT_EQ(listingOf(outside), before);
    EXPECT_EQ(failureOf([&] { t.b.send(); }), "");
    EXPECT_EQ(listingOf(outside), before);
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(made), "Bob's");
}

// The owner removes the editor with vyre-cloud, then invites the viewer to
// write (a batch after the removal); the removed editor overwrites the
// removal with random bytes of its very size, in place, its modification
// time set back, and writes a rule. Whether the owner's core had read the
// removal or not, and whether it or vyre-cloud looks first, the removal is
// written back: the editor's rule reaches nobody, the share list does not
// name the editor again, and an unrelated invite keeps the removal.
TEST(HostileFolder, ARemovalOverwrittenBySameSizeJunkIsWrittenBack) {
    for (const bool awake : {false, true}) {
        for (const bool toolFirst : {false, true}) {
            SCOPED_TRACE(std::string(awake ? "the owner's core read the removal" : "no core read it") +
                         (toolFirst ? ", vyre-cloud looks first" : ", the owner's core looks first"));
            SharedSpace t;
            const std::string bob = t.bob.userRecordName();
            const std::string vic = t.vic.userRecordName();
            t.cloud(t.a, {"share", "remove", t.space.uuidString(), bob});
            const auto journal = journalOf(t, t.zone, t.alice.userRecordName(), toolDeviceOf(t.a));
            const auto removal = journal / CloudBatchFile::fileName(lastSequence(journal));
            const std::string written = readFile(removal);
            t.cloud(t.a, {"share", "invite", t.space.uuidString(), vic, "--permission", "write"});
            if (awake) {
                t.a.fetch();
                EXPECT_EQ(t.a.ruleName(t.rule), "Hold orders");
            }
            test::replaceBySameSize(removal, true);
            t.write(t.bob, {t.ruleEntry(t.rule, t.space, "After the removal")},
                    CloudJournalID{t.zone, bob, deviceOf(t.b)});
            const auto listsBobRemoved = [&] {
                const auto listed = t.cloud(t.a, {"share", "list"});
                EXPECT_NE(listed.find(bob + "  none  removed"), std::string::npos) << listed;
            };
            if (toolFirst) listsBobRemoved();
            for (Device* reader : {&t.a, &t.a2, &t.v}) {
                EXPECT_EQ(failureOf([&] { reader->fetch(); }), "");
                EXPECT_EQ(reader->ruleName(t.rule), "Hold orders");
            }
            EXPECT_TRUE(readFile(removal) == written) << "written back";
            listsBobRemoved();
            t.cloud(t.a, {"share", "invite", t.space.uuidString(), vic, "--permission", "read"});
            listsBobRemoved();
            for (Device* reader : {&t.a, &t.a2, &t.v}) {
                reader->fetch();
                EXPECT_EQ(reader->ruleName(t.rule), "Hold orders");
            }
        }
    }
}

// A batch of the owner's other device in the Space's zone replaced by junk
// of its size, or deleted while a later one is there: vyre-cloud, whose data
// folder does not keep it, writes no share change and says what to do; once
// that device synced (writing it back), it does.
TEST(HostileFolder, VyreCloudWritesNoShareWhileABatchOfTheOwnersOtherDeviceIsNotThere) {
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "replaced");
        SharedSpace t;
        t.a2.fetch();
        for (const char* name : {"A2's first", "A2's second"}) {
            t.renameRule(t.a2, t.rule, name);
            t.a2.send();
        }
        const auto journal = journalOf(t, t.zone, t.alice.userRecordName(), deviceOf(t.a2));
        const auto damaged = journal / CloudBatchFile::fileName(lastSequence(journal) - 1);
        if (deleted) {
            ASSERT_TRUE(std::filesystem::remove(damaged));
        } else {
            test::replaceBySameSize(damaged, false);
        }
        const std::vector<std::string> invite{"share", "invite", t.space.uuidString(), t.vic.userRecordName(),
                                              "--permission", "write"};
        const auto [status, said] = tryCloud(t.a, invite);
        EXPECT_EQ(status, CloudAccountCommand::exitFailure);
        EXPECT_NE(said.find(damaged.string()), std::string::npos) << said;
        EXPECT_NE(said.find("Let that device of the account sync once"), std::string::npos) << said;
        t.a2.fetch();
        t.cloud(t.a, invite);
        t.v.fetch();
        const UUID made = t.v.workspace.addRule(t.space, UUID::random(), "Made by Vic");
        EXPECT_EQ(failureOf([&] { t.v.send(); }), "");
        t.a.fetch();
        EXPECT_EQ(t.a.ruleName(made), "Made by Vic");
    }
}

// A device's own batches replaced by junk of their very size: the second of
// four while its core is stopped, and the one it has just written, at once,
// in place with its modification time set back. Its core writes both back
// byte for byte, and a new device of the account takes every rule.
TEST(HostileFolder, ADevicesOwnBatchesReplacedBySameSizeJunkAreWrittenBack) {
    TwoAccounts t;
    std::vector<UUID> rules{t.rule};
    for (int i = 2; i <= 4; ++i) {
        rules.push_back(t.a.workspace.addRule(t.space, UUID::random(), "Rule " + std::to_string(i)));
        t.a.send();
    }
    const auto journal = t.a.journalFolder();
    ASSERT_EQ(lastSequence(journal), 4);
    const std::string second = readFile(journal / CloudBatchFile::fileName(2));
    t.a.restart([&] { test::replaceBySameSize(journal / CloudBatchFile::fileName(2), false); });
    EXPECT_EQ(failureOf([&] { t.a.fetch(); }), "");
    EXPECT_TRUE(readFile(journal / CloudBatchFile::fileName(2)) == second) << "written back after the restart";

    rules.push_back(t.a.workspace.addRule(t.space, UUID::random(), "Rule 5"));
    t.a.send();
    const auto fifth = journal / CloudBatchFile::fileName(5);
    const std::string written = readFile(fifth);
    test::replaceBySameSize(fifth, true);
    t.a.fetch();
    EXPECT_TRUE(readFile(fifth) == written) << "the batch just written, written back";

    std::vector<std::unique_ptr<Device>> more;
    for (Device* reader : {&t.a2, &addDevice(more, t.alice, t.folder)}) {
        EXPECT_EQ(failureOf([&] { reader->fetch(); }), "");
        for (const auto& rule : rules) EXPECT_TRUE(reader->ruleName(rule)) << rule.uuidString();
    }
}

// The file a batch of `author` would be at its place in `journal` under
// `sequence` (sealed with a key nobody holds): a head that is right for that place.
std::string sealedFor(const CloudIdentity& author, const CloudJournalID& journal, std::int64_t sequence) {
    CloudBatchHeader header;
    header.container = PersonalSyncEngine::containerIdentifier();
    header.journal = journal;
    header.sequence = sequence;
    header.keyID = "0123456789abcdef0123456789abcdef";
    return CloudBatchFile::seal(header, {test::save("A:ruleRecords", 1)}, std::string(32, '\1'), author).bytes;
}

// 400 made-up devices of the owner's account in its own zone, each with one
// 16 MiB sparse file at its first batch's name whose first bytes show it is
// no batch there: they do not parse, they are another device's batch, or a
// batch of that place claiming another size, or of another zone. A device
// reads a few KiB of each once (no device's: nothing is stuck for them),
// then none of them while they stay as they
// are; past the bound it looks at only as many, logged once; one changed is
// looked at again, and a new device of the account that writes after the
// junk came is read at once. The owner's changes flow throughout.
TEST(HostileFolder, JunkAtBatchNamesIsJudgedFromItsHeadOnceAndBounded) {
    test::TwoAccounts t;
    const CloudZoneID own{t.alice.userRecordName(), std::string(PersonalSyncEngine::defaultZoneName)};
    const auto journals = t.container.zoneFolder(own) / "journals" / t.alice.userRecordName();
    const auto isJunk = [](const std::filesystem::path& file) {
        return file.parent_path().filename().string().starts_with("00000000-");
    };
    auto files = std::make_shared<test::CountingFileSystem>(isJunk);
    constexpr std::size_t bound = 100;
    test::TestClock clock;
    Device reader(files, std::chrono::seconds(30), std::chrono::milliseconds(0), std::chrono::seconds(30),
                  [&clock](FolderSyncEngine::Configuration& configuration) {
                      configuration.maximumJournalsPerAccount = bound;
                      configuration.clock = clock.clock();
                  });
    reader.signIn(CloudIdentity::importText(t.alice.exportText(), t.folder));
    reader.fetch();
    ASSERT_EQ(reader.ruleName(t.rule), "Hold orders");

    const std::string realHead = readRegularFile(journals / deviceOf(t.a) / CloudBatchFile::fileName(1)).substr(0, 2048);
    constexpr int junkDevices = 400;
    std::vector<std::filesystem::path> junk;
    for (int i = 0; i < junkDevices; ++i) {
        char device[40];
        std::snprintf(device, sizeof device, "00000000-0000-4000-8000-%012d", i);
        const CloudJournalID journal{own, t.alice.userRecordName(), device};
        const auto file = t.container.journalFolder(journal) / CloudBatchFile::fileName(1);
        std::string head;
        switch (i % 4) {
            case 0: break;  // nothing but zeros
            case 1: head = realHead; break;
            case 2: head = sealedFor(t.alice, journal, 1); break;
            default: head = sealedFor(t.alice, {{own.ownerName, "Elsewhere"}, journal.author, journal.device}, 1);
        }
        std::filesystem::create_directories(file.parent_path());
        writeFileAtomically(file, head);
        std::filesystem::resize_file(file, CloudBatchFile::maximumSize);
        junk.push_back(file);
    }
    clock.advance(std::chrono::seconds(3));  // the junk's change times settle
    test::CloudLogCapture log;
    const UUID first = t.a.workspace.addRule(t.space, UUID::random(), "First");
    t.a.send();
    EXPECT_EQ(failureOf([&] { reader.fetch(); }), "");
    EXPECT_EQ(reader.ruleName(first), "First");
    const auto judged = files->take();
    EXPECT_EQ(judged.files, std::size_t{junkDevices});
    EXPECT_LE(judged.bytes, junkDevices * CloudBatchFile::headSize);

    // No device of the account ever wrote a batch there: nothing is stuck, no machine is named; read no more.
    const UUID second = t.a.workspace.addRule(t.space, UUID::random(), "Second");
    t.a.send();
    EXPECT_EQ(failureOf([&] { reader.fetch(); }), "");
    EXPECT_EQ(reader.ruleName(second), "Second");
    EXPECT_EQ(files->take().files, 0u);
    EXPECT_EQ(log.count("left out " + std::to_string(junkDevices - bound) + " journals of " + t.alice.userRecordName()), 1u);

    // A junk file replaced by other junk of its size is looked at again; the rest is still read no more.
    std::filesystem::remove(junk[4]);
    writeFileAtomically(junk[4], "{\"format\":2}");
    std::filesystem::resize_file(junk[4], CloudBatchFile::maximumSize);
    clock.advance(std::chrono::seconds(3));
    Device a3;
    a3.signIn(CloudIdentity::importText(t.alice.exportText(), t.folder));
    const UUID third = a3.workspace.addRule(a3.workspace.addSpace(UUID::random(), "A3's"), UUID::random(), "Third");
    a3.send();
    failureOf([&] { reader.fetch(); });
    EXPECT_EQ(reader.ruleName(third), "Third") << "a new device of the account is read past the bound";
    const auto again = files->take();
    EXPECT_EQ(again.files, 1u);
    EXPECT_LE(again.bytes, CloudBatchFile::headSize);
    EXPECT_EQ(log.count("left out"), 1u);
}

// What a participant writes drives nothing of what vyre-cloud keeps of the
// zone: of a viewer's 20,000 saves and its batches of entries typed as
// acceptances (its own again and again, the editor's, one of a share that is
// not there) with a KiB of fields each, only its own acceptance's greatest
// version, without fields; of what an editor lowered to a viewer writes
// after, nothing. vyre-cloud lists and changes the share all the same, and
// reads nothing of the account's zone that holds no share (junk there
// included).
TEST(HostileFolder, VyreCloudKeepsOnlyWhatCanCountAndFoldsOnlyTheShareZones) {
    SharedSpace t;
    const std::string& vic = t.vic.userRecordName();
    const std::string& bob = t.bob.userRecordName();
    std::vector<CloudRecordEntry> entries;
    for (int i = 0; i < 20000; ++i) entries.push_back(t.ruleEntry(UUID::random(), t.space, "saved by a viewer"));
    t.write(t.vic, entries);
    const std::string padding = R"({"padding":")" + std::string(1024, 'p') + R"("})";
    const std::string acceptances[] = {CloudShare::acceptanceRecordName(t.made.shareName, vic),
                                       CloudShare::acceptanceRecordName(t.made.shareName, bob),
                                       CloudShare::acceptanceRecordName("share-" + newDevice(), vic)};
    for (int batch = 0; batch < 3; ++batch) {
        entries.clear();
        for (int i = 0; i < 3000; ++i) {
            entries.push_back({CloudRecordEntry::Kind::save, std::string(CloudShare::acceptanceRecordType),
                               acceptances[i % 3], std::nullopt, ++t.stamp, padding});
        }
        t.write(t.vic, entries);
    }
    t.cloud(t.a, {"share", "invite", t.space.uuidString(), bob, "--permission", "read"});
    entries.clear();
    for (int i = 0; i < 5000; ++i) entries.push_back(t.ruleEntry(UUID::random(), t.space, "saved once lowered"));
    t.write(t.bob, entries);

    // What vyre-cloud folds of the zone.
    std::map<std::string, std::size_t> versions;
    std::size_t fields = 0;
    for (const auto& version : t.container.fold(t.zone, t.alice).kept()) {
        if (version.stamp.author == t.alice.userRecordName()) continue;
        versions[version.stamp.author] += 1;
        fields += version.entry.fields.size();
    }
    EXPECT_EQ(versions[vic], 1u) << "its own acceptance";
    EXPECT_EQ(versions[bob], 1u) << "its own acceptance";
    EXPECT_EQ(fields, 0u);

    const CloudZoneID own{t.alice.userRecordName(), std::string(PersonalSyncEngine::defaultZoneName)};
    const auto junk = t.container.journalFolder({own, t.alice.userRecordName(), "00000000-0000-4000-8000-000000000001"}) /
                      CloudBatchFile::fileName(1);
    std::filesystem::create_directories(junk.parent_path());
    writeFileAtomically(junk, "");
    std::filesystem::resize_file(junk, CloudBatchFile::maximumSize);
    auto files = std::make_shared<test::CountingFileSystem>([&](const std::filesystem::path& file) {
        return file.parent_path() == junk.parent_path();
    });
    const CloudAccountCommand::Environment environment{t.a.workspace.folder.path(), PersonalSyncEngine::containerIdentifier(),
                                                       files};
    const auto run = [&](std::vector<std::string> arguments) {
        std::ostringstream out, err;
        EXPECT_EQ(CloudAccountCommand::run(arguments, environment, out, err), 0) << err.str();
        return out.str();
    };
    const auto listed = run({"share", "list"});
    EXPECT_NE(listed.find(vic + "  read  accepted"), std::string::npos) << listed;
    EXPECT_NE(listed.find(bob + "  read  accepted"), std::string::npos) << listed;
    run({"share", "remove", t.space.uuidString(), vic});
    EXPECT_EQ(files->take().files, 0u) << "the account's own zone was folded";
    t.v.fetch();
    EXPECT_FALSE(t.v.hasSpace(t.space));
}


// The container's descriptor deleted or replaced (junk, another app's
// identifier): the account's devices, whose file verifies there, write it
// back (the replaced one moved aside), sync goes on, vyre-cloud invites, and
// the state never says the folder can't be reached.
TEST(HostileFolder, ADescriptorDeletedOrReplacedIsWrittenBackAndSyncGoesOn) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> damage;
    };
    const Case cases[] = {
        {"deleted", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
        {"junk", [](const std::filesystem::path& file) { writeFileAtomically(file, "\xff\xfe junk", 0644); }},
        {"another app's identifier",
         [](const std::filesystem::path& file) {
             writeFileAtomically(file, R"({"format":1,"identifier":"iCloud.com.other.App"})", 0644);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TwoAccounts t;
        const auto descriptor = t.folder / "container.json";
        const auto isRight = [&] {
            return std::filesystem::is_regular_file(descriptor) && t.container.isDescriptor(readRegularFile(descriptor));
        };
        t.share();
        c.damage(descriptor);
        // vyre-cloud, a device of the account of its own, writes it back before it writes a share.
        const auto [status, said] = tryCloud(t.a, {"share", "invite", t.space.uuidString(), t.bob.userRecordName(),
                                                   "--permission", "write"});
        EXPECT_EQ(status, 0) << said;
        EXPECT_TRUE(isRight()) << "written back by vyre-cloud";

        c.damage(descriptor);
        EXPECT_EQ(runOnMain(t.a2.engine->accountStatus()), CloudAccountStatus::available);
        const UUID rule = t.a.workspace.addRule(t.space, UUID::random(), "Made meanwhile");
        EXPECT_EQ(failureOf([&] { t.a.send(); }), "");
        EXPECT_TRUE(isRight()) << "written back by the core";
        EXPECT_EQ(failureOf([&] { t.a2.fetch(); }), "");
        EXPECT_EQ(t.a2.ruleName(rule), "Made meanwhile");

        c.damage(descriptor);
        EXPECT_EQ(failureOf([&] { t.b.fetch(); }), "") << "the other account's device reads on";
        EXPECT_TRUE(isRight()) << "and writes it back too, its account verifying there";
        for (Device* device : {&t.a, &t.a2, &t.b}) {
            for (const auto& problem : device->delegate->problems) {
                EXPECT_EQ(problem.value_or("").find("can't be reached"), std::string::npos) << *problem;
                EXPECT_EQ(problem.value_or("").find("another app"), std::string::npos) << *problem;
            }
        }
        const auto kept = t.a.workspace.folder.path() / CloudJournalWriter::descriptorFileName;
        EXPECT_TRUE(std::filesystem::exists(kept)) << "kept in the data folder";
    }
}

}  // namespace
}  // namespace vyre
