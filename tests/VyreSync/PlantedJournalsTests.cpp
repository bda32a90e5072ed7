// What anyone who can write the sync folder plants under an account: journals
// of devices that never wrote a verified batch, zone folders no device of
// the account made. They stop nothing, blame no machine and cost the reader
// only a look; what the sync state said of a file is judged again once the
// file goes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudShare.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreSync/FolderEngineDevices.hpp"

namespace vyre {
namespace {

using test::Device;
using test::TwoAccounts;
using testing::runOnMain;

// The message `sync now` fails with, or "" when it succeeds.
std::string syncNow(Device& device) {
    try {
        runOnMain(device.engine->synchronizeChanges());
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

constexpr const char* kMadeUpDevice = "00000000-0000-4000-8000-00000000abcd";

// One junk file at the first batch's name of a device nobody has, in the
// account's own zone or in a zone folder planted beside it: every `sync now`
// of another device of the account succeeds, the sync state never names the
// made-up device, and the account's changes flow.
TEST(PlantedJournals, JunkUnderAMadeUpDeviceStopsNothingAndBlamesNoMachine) {
    struct Case {
        const char* what;
        std::string zone;
        std::string junk;
    };
    const std::vector<Case> cases{
        {"the Default zone", std::string(PersonalSyncEngine::defaultZoneName), "not a batch"},
        {"a planted zone", "Space-" + UUID::random().lowercaseString(), "not a batch"},
        {"a planted zone, a big empty file", "Space-" + UUID::random().lowercaseString(), std::string(70000, '\0')},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        TwoAccounts t;
        const CloudZoneID zone{t.alice.userRecordName(), each.zone};
        const auto file = t.container.journalFolder({zone, t.alice.userRecordName(), kMadeUpDevice}) /
                          CloudBatchFile::fileName(1);
        std::filesystem::create_directories(file.parent_path());
        writeFileAtomically(file, each.junk);
        for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(syncNow(t.a2), "");
        EXPECT_EQ(t.a2.ruleName(t.rule), "Hold orders");
        const UUID later = t.a2.workspace.addRule(t.space, UUID::random(), "Later");
        EXPECT_EQ(syncNow(t.a2), "");
        EXPECT_EQ(syncNow(t.a), "");
        EXPECT_EQ(t.a.ruleName(later), "Later");
        for (const auto* device : {&t.a, &t.a2}) {
            for (const auto& problem : device->delegate->problems) {
                EXPECT_EQ(problem.value_or("").find(kMadeUpDevice), std::string::npos) << *problem;
            }
        }
        EXPECT_TRUE(t.a2.delegate->problems.empty() || !t.a2.delegate->problems.back());
    }
}

// A batch of a device the reader took the journal of before, replaced by
// junk, is stuck and said; once it is deleted the running engine says so
// on its own (the watch sees the file go, or the next periodic pass), with
// no `sync now`.
TEST(PlantedJournals, WhatTheStateSaysOfAFileIsJudgedAgainWhenTheFileGoes) {
    const auto rescanSoon = [](FolderSyncEngine::Configuration& configuration) {
        configuration.rescanInterval = std::chrono::seconds(1);
    };
    TwoAccounts t(std::chrono::milliseconds(50), CloudFileSystem::posix(), rescanSoon);
    t.a2.fetch();
    ASSERT_EQ(t.a2.ruleName(t.rule), "Hold orders");
    t.a.workspace.addRule(t.space, UUID::random(), "Second");
    t.a.send();
    std::filesystem::path last;
    for (const auto& entry : std::filesystem::directory_iterator(t.a.journalFolder())) {
        if (last.empty() || entry.path().filename() > last.filename()) last = entry.path();
    }
    writeFileAtomically(last, "junk where a batch was");
    syncNow(t.a2);  // it may still be arriving
    const auto failure = syncNow(t.a2);
    EXPECT_NE(failure.find(t.a.deviceID()), std::string::npos) << failure;
    const auto& problems = t.a2.delegate->problems;
    ASSERT_FALSE(problems.empty());
    ASSERT_TRUE(problems.back().has_value());

    runOnMain(t.a2.engine->start());
    std::filesystem::remove(last);
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return !problems.back().has_value(); }, std::chrono::seconds(20)))
        << problems.back().value_or("");
    t.a2.engine->stop();
}

// Thousands of zone folders planted under the owner's account, one junk
// journal each, and a copy of a real zone's folder under its name in
// capitals: a device of the account reads none of their files and watches
// none of them; of the zones its devices made it reads as many as its bound
// (said once). 3,000 show it as well as 15,000, whose folders alone take a
// minute to make on a busy disk.
TEST(PlantedJournals, PlantedZoneFoldersAreNeitherFoldedNorWatched) {
    TwoAccounts t;
    t.share();
    const UUID second = t.a.workspace.addSpace(UUID::random(), "Second team");
    runOnMain(t.a.engine->share(t.spaceRecord(t.a, second), [](CloudShare& share) {
        share.publicPermission = CloudSharePermission::none;
    }));
    const UUID own = t.a.workspace.addRule(t.a.workspace.addSpace(UUID::random(), "Alice's own"), UUID::random(), "Own");
    t.a.send();
    const auto zones = t.folder / "zones" / t.alice.userRecordName();
    for (int i = 0; i < 3000; ++i) {
        const auto journal = zones / ("Space-" + UUID::random().lowercaseString()) / "journals" /
                             t.alice.userRecordName() / kMadeUpDevice;
        std::filesystem::create_directories(journal);
        writeFileAtomically(journal / CloudBatchFile::fileName(1), "junk");
    }
    const auto real = zones / ("Space-" + t.space.lowercaseString());
    ASSERT_TRUE(std::filesystem::is_directory(real / "keys"));
    std::filesystem::copy(real, zones / ("SPACE-" + t.space.uuidString()), std::filesystem::copy_options::recursive);

    const auto planted = [](const std::filesystem::path& file) {
        // Their journals' files; the copied key is read once, found not the account's there.
        const auto text = file.string();
        return text.find("/journals/") != std::string::npos &&
               (file.parent_path().filename() == kMadeUpDevice || text.find("/SPACE-") != std::string::npos);
    };
    auto files = std::make_shared<test::CountingFileSystem>(planted);
    Device reader(files, std::chrono::milliseconds(50), std::chrono::milliseconds(0), std::chrono::seconds(30),
                  [](FolderSyncEngine::Configuration& configuration) { configuration.maximumZonesPerAccount = 1; });
    reader.signIn(CloudIdentity::importText(t.alice.exportText(), t.folder));
    test::CloudLogCapture log;
    const auto before = test::inotifyWatches();
    runOnMain(reader.engine->start());
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(syncNow(reader), "");
    EXPECT_EQ(reader.ruleName(own), "Own");
    EXPECT_EQ(files->take().files, 0u) << "no journal of a planted zone is read";
    // The account's zones folder, its own zone and the one other it reads, each with a few journals.
    EXPECT_LE(test::inotifyWatches() - before, 20u);
    EXPECT_EQ(log.count("zones in the sync folder: only 1 are read"), 1u);
    reader.engine->stop();
}

// Zone folders planted under the account (a junk journal in each, and in
// half of them a junk key file at the account's name) cost a device of the
// account a look each at most once per rescan interval, however many passes
// run in it: `sync now` after `sync now` looks into none of them again. A
// folder that was there before a device of the account made a zone of it is
// read once the interval passed.
TEST(PlantedJournals, PlantedZoneFoldersAreLookedAtOncePerRescanInterval) {
    TwoAccounts t;
    const auto zones = t.folder / "zones" / t.alice.userRecordName();
    constexpr std::string_view kPlanted = "Space-planted-";
    for (int i = 0; i < 200; ++i) {
        const auto zone = zones / (std::string(kPlanted) + std::to_string(i));
        const auto journal = zone / "journals" / t.alice.userRecordName() / kMadeUpDevice;
        std::filesystem::create_directories(journal);
        writeFileAtomically(journal / CloudBatchFile::fileName(1), "junk");
        if (i % 2 == 0) continue;
        const auto key = zone / "keys" / std::string(32, 'a') / (t.alice.userRecordName() + ".key");
        std::filesystem::create_directories(key.parent_path());
        writeFileAtomically(key, "not a key");
    }
    // Alice's other device makes a zone of this folder later.
    const UUID later = t.a.workspace.addSpace(UUID::random(), "Later team");
    t.a.send();
    std::filesystem::create_directories(zones / ("Space-" + later.lowercaseString()) / "journals");

    const auto planted = [&](const std::filesystem::path& path) {
        return path.string().find("/" + std::string(kPlanted)) != std::string::npos;
    };
    auto files = std::make_shared<test::CountingFileSystem>(planted);
    const auto reader = [&](std::chrono::milliseconds rescan) {
        auto device = std::make_unique<Device>(files, std::chrono::milliseconds(50), std::chrono::milliseconds(0), rescan);
        device->signIn(CloudIdentity::importText(t.alice.exportText(), t.folder));
        return device;
    };
    const auto steady = reader(std::chrono::hours(1));
    EXPECT_EQ(syncNow(*steady), "");
    EXPECT_GE(files->take().looks, 200u) << "each planted folder is looked at once";
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(syncNow(*steady), "");
    EXPECT_EQ(files->take().looks, 0u) << "and not again within the rescan interval";

    const auto soon = reader(std::chrono::milliseconds(300));
    EXPECT_EQ(syncNow(*soon), "");
    runOnMain(t.a.engine->share(t.spaceRecord(t.a, later), [](CloudShare& share) {
        share.publicPermission = CloudSharePermission::none;
    }));
    const UUID rule = t.a.workspace.addRule(later, UUID::random(), "Made later");
    t.a.send();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (soon->ruleName(rule) != "Made later" && std::chrono::steady_clock::now() < deadline) EXPECT_EQ(syncNow(*soon), "");
    EXPECT_EQ(soon->ruleName(rule), "Made later");
}

}  // namespace
}  // namespace vyre
