#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudShare.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/JSON/JSONValue.hpp"

namespace vyre {
namespace {

using test::ContainerFixture;
using Operation = test::FaultyFileSystem::Operation;

std::vector<std::string> names(const CloudJournalRead& read) {
    std::vector<std::string> out;
    for (const auto& batch : read.batches) {
        for (const auto& entry : batch.entries) out.push_back(entry.recordName);
    }
    return out;
}

std::filesystem::path batchFile(const ContainerFixture& f, std::int64_t sequence) {
    return f.container.journalFolder(f.journal()) / CloudBatchFile::fileName(sequence);
}

TEST(CloudContainer, AJournalIsReadFromItsCursorAndSkipsOtherNames) {
    ContainerFixture f;
    const auto first = f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
    const auto second = f.container.append(f.journal(), {1, first.back().hash}, {test::save("b", 2)}, f.owner);
    // What sync tools and half-done writers leave beside the batches.
    for (const char* other : {".0000000000000003.batch.9f.tmp", "0000000000000003.batch.sync-conflict", "notes.txt"}) {
        writeFileAtomically(f.container.journalFolder(f.journal()) / other, "{}");
    }
    auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
    EXPECT_EQ(names(read), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read.cursor, (CloudJournalCursor{2, second.back().hash, false}));
    EXPECT_TRUE(f.container.read(f.journal(), read.cursor, f.keys(f.owner)).batches.empty());
    EXPECT_FALSE(f.container.hasBatchAfter(f.journal(), read.cursor));
    EXPECT_EQ(f.container.lastWritten(f.journal(), f.owner), read.cursor);
    EXPECT_EQ(f.container.journals(f.zone()), std::vector<CloudJournalID>{f.journal()});
}

// A batch missing while a later batch of its journal is there was deleted:
// the read stops at it and says so, until it arrives. Junk at later names
// (or a batch of another place) is no such evidence: the journal ends there.
TEST(CloudContainer, AGapStopsTheJournalAndIsSaidUntilTheMissingBatchArrives) {
    ContainerFixture f;
    CloudJournalCursor cursor;
    for (const char* name : {"a", "b", "c"}) {
        cursor = {cursor.sequence + 1, f.container.append(f.journal(), cursor, {test::save(name, cursor.sequence + 1)}, f.owner).back().hash};
    }
    const auto held = batchFile(f, 2).string() + ".held";
    std::filesystem::rename(batchFile(f, 2), held);
    auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
    EXPECT_EQ(names(read), std::vector<std::string>{"a"});
    EXPECT_TRUE(read.blocked);
    ASSERT_TRUE(read.stop);
    EXPECT_EQ(read.stop->reason, CloudJournalStop::Reason::missing);
    EXPECT_EQ(read.stop->sequence, 2);
    EXPECT_EQ(read.stop->file, batchFile(f, 2));
    EXPECT_TRUE(f.container.hasBatchAfter(f.journal(), read.cursor)) << "there is a gap to say";
    EXPECT_EQ(f.container.read(f.journal(), read.cursor, f.keys(f.owner)).stop, read.stop) << "the same again";

    const auto heldLast = batchFile(f, 3).string() + ".held";
    std::filesystem::rename(batchFile(f, 3), heldLast);
    writeFileAtomically(batchFile(f, 4), "not a batch", 0644);
    writeFileAtomically(batchFile(f, 5), readFile(batchFile(f, 1)), 0644);
    const auto ended = f.container.read(f.journal(), read.cursor, f.keys(f.owner));
    EXPECT_TRUE(ended.batches.empty());
    EXPECT_FALSE(ended.blocked || ended.stop);
    EXPECT_FALSE(f.container.hasBatchAfter(f.journal(), read.cursor));

    std::filesystem::rename(held, batchFile(f, 2));
    std::filesystem::rename(heldLast, batchFile(f, 3));
    read = f.container.read(f.journal(), read.cursor, f.keys(f.owner));
    EXPECT_EQ(names(read), (std::vector<std::string>{"b", "c"}));
}

// A file the read cannot take stops it there and says where and why, the
// same way while the file stays as it is; the reader judges when that means
// the journal is stuck, so nothing is logged here.
TEST(CloudContainer, AFileThatIsNotWholeOrDoesNotVerifyStopsTheReadWhereItLies) {
    using Reason = CloudJournalStop::Reason;
    ContainerFixture f;
    f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
    const std::string whole = readFile(batchFile(f, 1));
    std::string tampered = whole;
    tampered[tampered.find("\"ciphertext\":\"") + 20] ^= 1;
    test::CloudLogCapture log;
    struct Case {
        const char* name;
        std::string bytes;
        Reason reason;
    };
    const Case cases[] = {
        {"still arriving", whole.substr(0, 40), Reason::unreadable},
        {"bytes changed", tampered, Reason::unverifiable},
        {"too large", std::string(CloudBatchFile::maximumSize + 1, ' '), Reason::tooLarge},
    };
    std::set<std::string> contents;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileAtomically(batchFile(f, 1), c.bytes);
        const auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
        EXPECT_TRUE(read.batches.empty());
        EXPECT_EQ(read.cursor, CloudJournalCursor{});
        ASSERT_TRUE(read.stop);
        EXPECT_EQ(read.stop->reason, c.reason);
        EXPECT_EQ(read.stop->file, batchFile(f, 1));
        EXPECT_EQ(read.stop->journal, f.journal());
        EXPECT_EQ(read.stop->sequence, 1);
        EXPECT_EQ(f.container.read(f.journal(), {}, f.keys(f.owner)).stop, read.stop) << "the same while it stays";
        contents.insert(read.stop->content);
    }
    EXPECT_EQ(contents.size(), std::size(cases));
    EXPECT_EQ(log.count("ignored"), 0u);

    writeFileAtomically(batchFile(f, 1), whole);
    const auto mended = f.container.read(f.journal(), {}, f.keys(f.owner));
    EXPECT_EQ(names(mended), std::vector<std::string>{"a"});
    EXPECT_FALSE(mended.stop);
    EXPECT_FALSE(f.container.read(f.journal(), mended.cursor, f.keys(f.owner)).stop) << "the journal's end is no stop";
}

// A batch that is there but cannot be read now is no journal's end: the read
// says so, logs once per error, and reads it once it can. A fold takes what
// came before it, and the read error stops that journal only.
TEST(CloudContainer, ABatchThatCannotBeReadNowIsNoEnd) {
    ContainerFixture f;
    CloudJournalCursor cursor;
    for (const char* name : {"a", "b"}) {
        cursor = {cursor.sequence + 1, f.container.append(f.journal(), cursor, {test::save(name, cursor.sequence + 1)}, f.owner).back().hash};
    }
    const CloudJournalID other{f.zone(), f.owner.userRecordName(), UUID::random().lowercaseString()};
    f.container.append(other, {}, {test::save("c", 3)}, f.owner);
    test::CloudLogCapture log;
    f.files->fails = [&](Operation operation, const std::filesystem::path& path) {
        return operation == Operation::read && path == batchFile(f, 2) ? EIO : 0;
    };
    for (int i = 0; i < 2; ++i) {
        const auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
        EXPECT_EQ(names(read), std::vector<std::string>{"a"});
        ASSERT_TRUE(read.failure);
        EXPECT_NE(read.failure->find(batchFile(f, 2).string()), std::string::npos);
        ASSERT_TRUE(read.stop);
        EXPECT_EQ(read.stop->reason, CloudJournalStop::Reason::readFailed);
    }
    EXPECT_EQ(log.count("cannot read"), 1u);
    std::vector<CloudJournalStop> stops;
    const auto held = f.container.fold(f.zone(), f.owner, &stops);
    EXPECT_TRUE(held.find(f.zone(), "a") && held.find(f.zone(), "c"));
    EXPECT_FALSE(held.find(f.zone(), "b"));
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].file, batchFile(f, 2));
    f.files->fails = [](Operation, const std::filesystem::path&) { return 0; };
    const auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
    EXPECT_EQ(names(read), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(read.failure);
    EXPECT_FALSE(f.container.fold(f.zone(), f.owner).find(f.zone(), "b")->isDeleted());
}

// Anyone who can write the folder can put a folder, a link or a file where
// the other kind belongs. A read never follows a link and stops at what is
// no batch like at any other file it cannot take; a name that is no folder
// where a journal's belongs holds no journal; the rest of the zone reads on.
TEST(CloudContainer, WhatIsNoBatchOrNoFolderStopsOnlyTheJournalItLiesIn) {
    using Reason = CloudJournalStop::Reason;
    ContainerFixture f;
    f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
    const CloudJournalID other{f.zone(), f.owner.userRecordName(), UUID::random().lowercaseString()};
    f.container.append(other, {}, {test::save("b", 2)}, f.owner);
    const auto next = batchFile(f, 2);
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a folder", [&] { std::filesystem::create_directory(next); }},
        {"a link to itself", [&] { std::filesystem::create_symlink(next.filename(), next); }},
        {"a link to a batch that verifies",
         [&] { std::filesystem::create_symlink(f.container.journalFolder(other) / CloudBatchFile::fileName(1), next); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(next.c_str(), 0644), 0); }},
    };
    const CloudJournalCursor afterFirst{1, f.container.read(f.journal(), {}, f.keys(f.owner)).cursor.hash, false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(next);
        c.plant();
        const auto read = f.container.read(f.journal(), afterFirst, f.keys(f.owner));
        EXPECT_TRUE(read.batches.empty());
        EXPECT_FALSE(read.failure);
        ASSERT_TRUE(read.stop);
        EXPECT_EQ(read.stop->reason, Reason::notAFile);
        std::vector<CloudJournalStop> stops;
        const auto fold = f.container.fold(f.zone(), f.owner, &stops);
        EXPECT_TRUE(fold.find(f.zone(), "a") && fold.find(f.zone(), "b"));
        EXPECT_EQ(stops.size(), 1u);
    }
    std::filesystem::remove_all(next);

    // A file, or a link to a folder, where a device's journal folder or an author's belongs.
    const auto journals = f.container.zoneFolder(f.zone()) / "journals";
    writeFileAtomically(journals / f.owner.userRecordName() / UUID::random().lowercaseString(), "junk");
    std::filesystem::create_symlink(f.container.journalFolder(other),
                                    journals / f.owner.userRecordName() / UUID::random().lowercaseString());
    const std::string stranger = "_" + std::string(40, '1');
    writeFileAtomically(journals / stranger, "junk");
    auto found = f.container.journals(f.zone());
    std::sort(found.begin(), found.end());
    std::vector<CloudJournalID> expected{f.journal(), other};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

// Only the owner's journals and those of the accounts the zone's shares list
// can hold writes that count: nobody else's are read, whatever they hold.
TEST(CloudContainer, AFoldReadsTheOwnersJournalsAndThoseOfWhomItsSharesList) {
    ContainerFixture f;
    const auto listed = CloudIdentity::create(std::string(test::kContainerID), f.folder);
    const auto stranger = CloudIdentity::create(std::string(test::kContainerID), f.folder);
    f.container.registerAccount(listed);
    f.container.registerAccount(stranger);
    const CloudZoneID zone{f.owner.userRecordName(), "Space-team"};
    CloudShare share = CloudShare::make({"ROOT:spaceRecords", zone}, "Team", f.owner.keys());
    share.setParticipant(listed.keys(), CloudSharePermission::readWrite, {});
    f.container.append({zone, f.owner.userRecordName(), f.device}, {}, {share.entry(1)}, f.owner);
    f.container.shareZoneKeys(zone, listed.keys(), f.owner);
    f.container.shareZoneKeys(zone, stranger.keys(), f.owner);  // a key it got some other way
    const auto device = UUID::random().lowercaseString();
    f.container.append({zone, listed.userRecordName(), device}, {},
                       {CloudShare::acceptanceEntry(share.shareName, listed.userRecordName(), 2)}, listed);
    f.container.append({zone, stranger.userRecordName(), device}, {}, {test::save("s", 3)}, stranger);
    std::filesystem::create_directories(f.container.zoneFolder(zone) / "journals" / stranger.userRecordName() /
                                        UUID::random().lowercaseString());
    writeFileAtomically(f.container.zoneFolder(zone) / "journals" / stranger.userRecordName() / device / "x", "");
    std::vector<CloudJournalStop> stops;
    const auto fold = f.container.fold(zone, f.owner, &stops);
    EXPECT_EQ(fold.share(zone, share.shareName)->participant(listed.userRecordName())->acceptanceStatus,
              CloudShareAcceptance::accepted);
    EXPECT_EQ(fold.journalSequences(zone).count(stranger.userRecordName()), 0u);
    EXPECT_EQ(fold.participants(zone), std::vector<std::string>{listed.userRecordName()});
    EXPECT_TRUE(stops.empty());
}

// One round of reading a zone keeps its bounds: a budget spent leaves the
// rest to another round, another account past what is kept of it (or its
// journals past their number) is left out while the owner never is, the
// trouble of whom it does not count is set apart, and an author whose
// journals cannot be listed fails the round or stops only itself.
TEST(CloudJournalReader, ARoundKeepsItsBoundsAndSaysWhoseTroubleCounts) {
    using Policy = CloudJournalReader::Policy;
    struct Result {
        std::size_t taken = 0;  // journals that moved
        bool more = false;
        std::vector<std::string> capped = {};
        std::size_t stops = 0;
        std::size_t ignored = 0;
        std::size_t frozen = 0;
        bool fails = false;
        std::size_t unlisted = 0;
    };
    struct Case {
        const char* what;
        std::function<void(Policy&, const std::string& other)> adjust;
        bool junkOfTheOther = false;
        bool unlistable = false;
        bool ownerFrozen = false;
        Result expected;
    };
    const std::int64_t beyond = CloudJournalReader::maximumKeptBytesPerAccount + 1;
    const Case cases[] = {
        {"everything within its bounds", [](Policy&, const std::string&) {}, false, false, false, {.taken = 4}},
        {"a budget spent after the first batch",
         [](Policy& p, const std::string&) { p.byteBudget = 1; }, false, false, false, {.taken = 1, .more = true}},
        {"a count spent on each journal", [](Policy& p, const std::string&) { p.batchesPerRead = 1; }, false, false,
         false, {.taken = 4, .more = true}},
        {"another account past what is kept of it",
         [&](Policy& p, const std::string& other) { p.keptBytes[other] = beyond; }, false, false, false,
         {.taken = 2, .capped = {"other"}}},
        {"the owner past it too, never bounded",
         [&](Policy& p, const std::string&) { p.keptBytes[""] = beyond; }, false, false, false, {.taken = 4}},
        {"another account's journals past their number",
         [](Policy& p, const std::string&) { p.maximumJournalsPerAccount = 1; }, false, false, false,
         {.taken = 3, .capped = {"other"}}},
        {"a file of the other's that counts", [](Policy&, const std::string&) {}, true, false, false, {.taken = 3, .stops = 1}},
        {"a file of the other's that does not count",
         [](Policy& p, const std::string& other) { p.counts = [other](const std::string& a) { return a != other; }; },
         true, false, false, {.taken = 3, .ignored = 1}},
        {"the other's journals cannot be listed", [](Policy&, const std::string&) {}, false, true, false,
         {.fails = true}},
        {"the other's journals cannot be listed, and it stops only itself",
         [](Policy& p, const std::string&) { p.unlistedAuthorsAreLeftOut = true; }, false, true, false,
         {.taken = 2, .unlisted = 1}},
        {"a journal of the owner's rewritten after it was read", [](Policy&, const std::string&) {}, false, false, true,
         {.taken = 3, .frozen = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ContainerFixture f;
        const auto other = CloudIdentity::create(std::string(test::kContainerID), f.folder);
        f.container.registerAccount(other);
        f.container.writingKey(f.zone(), f.owner);
        f.container.shareZoneKeys(f.zone(), other.keys(), f.owner);
        // Two journals of each, two batches in each.
        std::map<CloudJournalID, CloudJournalCursor> cursors;
        std::vector<CloudJournalID> journals;
        for (const CloudIdentity* author : {static_cast<const CloudIdentity*>(&f.owner), &other}) {
            for (int device = 0; device < 2; ++device) {
                const CloudJournalID journal{f.zone(), author->userRecordName(), UUID::random().lowercaseString()};
                const auto first = f.container.append(journal, {}, {test::save("a", 1)}, *author).back();
                f.container.append(journal, {1, first.hash, false}, {test::save("b", 2)}, *author);
                journals.push_back(journal);
            }
        }
        const auto& otherJournal = journals[2];
        if (c.junkOfTheOther) {
            // Its first batch replaced by junk: the journal stops at it.
            writeFileAtomically(f.container.journalFolder(otherJournal) / CloudBatchFile::fileName(1), "junk");
        }
        if (c.unlistable) {
            const auto author = f.container.zoneFolder(f.zone()) / "journals" / other.userRecordName();
            f.files->fails = [author](Operation operation, const std::filesystem::path& path) {
                return operation == Operation::list && path == author ? EIO : 0;
            };
        }
        if (c.ownerFrozen) cursors[journals[0]] = {2, "another history", true};
        Policy policy;
        c.adjust(policy, other.userRecordName());
        if (policy.keptBytes.contains("")) policy.keptBytes[f.owner.userRecordName()] = policy.keptBytes[""];
        CloudJournalReader::RoundRead round;
        bool failed = false;
        try {
            round = f.container.reader().readRound({f.zone(), {f.owner.userRecordName(), other.userRecordName()},
                                                    &cursors, f.container.keys().readingKeys(f.zone(), f.owner), policy});
        } catch (const CloudError&) {
            failed = true;
        }
        EXPECT_EQ(failed, c.expected.fails);
        if (failed) continue;
        EXPECT_EQ(std::count_if(round.taken.begin(), round.taken.end(), [](const auto& t) { return t.moved(); }),
                  static_cast<std::ptrdiff_t>(c.expected.taken));
        EXPECT_EQ(round.more, c.expected.more);
        std::vector<std::string> capped = {};
        for (const auto& author : round.capped) capped.push_back(author == other.userRecordName() ? "other" : author);
        EXPECT_EQ(capped, c.expected.capped);
        EXPECT_EQ(round.stops.size(), c.expected.stops);
        EXPECT_EQ(round.ignored.size(), c.expected.ignored);
        EXPECT_EQ(round.frozen.size(), c.expected.frozen);
        EXPECT_EQ(round.unlisted.size(), c.expected.unlisted);
        for (const auto& taken : round.taken) EXPECT_FALSE(taken.read.stop) << "stops are the round's";
    }
}

TEST(CloudContainer, TwoDifferentBatchesUnderOneSequenceFreezeTheJournal) {
    ContainerFixture f;
    const auto one = f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner).back();
    const CloudJournalCursor afterOne{1, one.hash, false};
    f.container.append(f.journal(), afterOne, {test::save("b", 2)}, f.owner);
    const auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
    ASSERT_EQ(read.cursor.sequence, 2);

    // The same identity and device on a second machine (a copied data
    // folder) wrote its own batches 1 and 2 and then 3 after them.
    std::filesystem::remove(batchFile(f, 1));
    std::filesystem::remove(batchFile(f, 2));
    const auto other = f.container.append(f.journal(), {}, {test::save("x", 1)}, f.owner).back();
    const auto otherTwo = f.container.append(f.journal(), {1, other.hash}, {test::save("y", 2)}, f.owner).back();
    f.container.append(f.journal(), {2, otherTwo.hash}, {test::save("z", 3)}, f.owner);

    test::CloudLogCapture log;
    const auto next = f.container.read(f.journal(), read.cursor, f.keys(f.owner));
    EXPECT_TRUE(next.batches.empty());
    EXPECT_TRUE(next.cursor.frozen);
    EXPECT_EQ(next.cursor.sequence, 2);
    EXPECT_EQ(log.count("froze the journal"), 1u);
    EXPECT_TRUE(f.container.read(f.journal(), next.cursor, f.keys(f.owner)).batches.empty());
}

// What lies at a name the device writes next and is not its batch (junk, a
// copy of an older batch, a partial or oversized file, a folder, a link, a
// pipe) is moved aside, with a warning, whether the device remembers its
// last batch or finds it.
TEST(CloudContainer, AStrayFileWhereTheDeviceWritesNextIsMovedAsideAndTheDeviceWritesOn) {
    for (const bool remembered : {true, false}) {
        ContainerFixture probe;
        probe.container.append(probe.journal(), {}, {test::save("a", 1)}, probe.owner);
        const std::string older = readFile(batchFile(probe, 1));
        struct Case {
            const char* name;
            std::optional<std::string> bytes;  // a file of them; else `plant` puts something else there
            std::function<void(const std::filesystem::path&)> plant = nullptr;
        };
        const Case cases[] = {
            {"junk", "these are not the droids"},
            {"a copy of an older batch", older},
            {"half a batch", older.substr(0, older.size() / 2)},
            {"too large", std::string(CloudBatchFile::maximumSize + 1, 'x')},
            {"a folder", std::nullopt, [](const auto& at) { std::filesystem::create_directories(at / "inside"); }},
            {"a link to itself", std::nullopt, [](const auto& at) { std::filesystem::create_symlink(at.filename(), at); }},
            {"a pipe", std::nullopt, [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (remembered ? ", remembered" : ", found"));
            ContainerFixture f;
            const auto first = f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner).back();
            const CloudJournalCursor afterFirst{1, first.hash, false};
            if (c.bytes) {
                writeFileAtomically(batchFile(f, 2), *c.bytes);
            } else {
                c.plant(batchFile(f, 2));
            }
            test::CloudLogCapture log;
            const auto tail = f.container.settleJournal(
                f.journal(), remembered ? std::optional(afterFirst) : std::nullopt, f.owner);
            EXPECT_EQ(tail.last, afterFirst);
            ASSERT_EQ(tail.movedAside.size(), 1u);
            EXPECT_TRUE(tail.movedAside[0].filename().string().starts_with("0000000000000002.batch."));
            if (c.bytes) {
                EXPECT_EQ(readFile(tail.movedAside[0]), *c.bytes);
            }
            EXPECT_EQ(log.count("moved"), 1u);

            f.container.append(f.journal(), tail.last, {test::save("b", 2)}, f.owner);
            EXPECT_EQ(names(f.container.read(f.journal(), {}, f.keys(f.owner))), (std::vector<std::string>{"a", "b"}));
            EXPECT_TRUE(f.container.settleJournal(f.journal(), std::nullopt, f.owner).movedAside.empty());
        }
    }
}

TEST(CloudContainer, ABatchTheDeviceWroteBeforeItCouldRememberItIsTakenAndAnotherMachinesIsRefused) {
    ContainerFixture f;
    const auto first = f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner).back();
    const CloudJournalCursor afterFirst{1, first.hash, false};
    const auto second = f.container.append(f.journal(), afterFirst, {test::save("b", 2)}, f.owner).back();
    const auto tail = f.container.settleJournal(f.journal(), afterFirst, f.owner);
    EXPECT_EQ(tail.last, (CloudJournalCursor{2, second.hash, false}));
    EXPECT_TRUE(tail.movedAside.empty());

    // A batch 3 that follows another batch 2: the same device on a second machine.
    f.container.append(f.journal(), {2, "an-other-hash"}, {test::save("c", 3)}, f.owner);
    const std::string three = readFile(batchFile(f, 3));
    try {
        f.container.settleJournal(f.journal(), tail.last, f.owner);
        ADD_FAILURE() << "took another machine's batch";
    } catch (const CloudError& error) {
        EXPECT_NE(std::string(error.what()).find("Another copy of this data folder"), std::string::npos) << error.what();
    }
    EXPECT_EQ(readFile(batchFile(f, 3)), three) << "left where it is";
}

// The owner wrapped the zone key for the account; an identity whose
// agreement key is not the account's (a damaged export) cannot open it, and
// says so instead of waiting for a key that has arrived.
TEST(CloudContainer, AZoneKeyThatDoesNotOpenWithTheIdentitysKeysStopsTheReadWithTheReason) {
    ContainerFixture f;
    f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
    auto document = JSONValue::parse(f.owner.exportText());
    JSONObject object = *document.objectValue();
    auto secret = *base64Decoded(*document["agreementKey"]->stringValue());
    secret[3] = static_cast<char>(secret[3] ^ 1);
    object.set("agreementKey", JSONValue(base64Encoded(secret)));
    const auto damaged = CloudIdentity::importText(JSONValue(std::move(object)).jsonString(), f.folder);
    ASSERT_EQ(damaged.userRecordName(), f.owner.userRecordName());

    const auto read = f.container.read(f.journal(), {}, f.keys(damaged));
    EXPECT_TRUE(read.batches.empty());
    ASSERT_TRUE(read.stop);
    EXPECT_EQ(read.stop->reason, CloudJournalStop::Reason::unusableKey);
    EXPECT_NE(read.stop->detail.find("vyre-cloud account import"), std::string::npos) << read.stop->detail;
    const auto accountFile = f.folder / "accounts" / (f.owner.userRecordName() + ".json");
    const std::string account = readFile(accountFile);
    for (const auto& writes : std::vector<std::function<void()>>{[&] { f.container.writingKey(f.zone(), damaged); },
                                                                 [&] { f.container.registerAccount(damaged); }}) {
        try {
            writes();
            ADD_FAILURE() << "wrote with the damaged identity";
        } catch (const CloudError& error) {
            EXPECT_EQ(error.code(), CloudError::Code::notAuthenticated);
            EXPECT_NE(std::string(error.what()).find("vyre-cloud account import"), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(readFile(accountFile), account) << "the account's file stays the account's";
    EXPECT_EQ(names(f.container.read(f.journal(), {}, f.keys(f.owner))), std::vector<std::string>{"a"});
}

TEST(CloudContainer, AWriterNeverReplacesABatchOfItsJournal) {
    ContainerFixture f;
    f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
    const std::string before = readFile(batchFile(f, 1));
    try {
        f.container.append(f.journal(), {}, {test::save("b", 2)}, f.owner);
        ADD_FAILURE() << "wrote over batch 1";
    } catch (const CloudError& error) {
        EXPECT_EQ(error.code(), CloudError::Code::internalError);
        EXPECT_NE(std::string(error.what()).find("Another copy of this data folder"), std::string::npos);
    }
    EXPECT_EQ(readFile(batchFile(f, 1)), before);
}

TEST(CloudContainer, ManyEntriesAreSplitIntoBatchesThatChain) {
    ContainerFixture f;
    std::vector<CloudRecordEntry> entries;
    const std::string big = R"({"body":")" + std::string(900 * 1024, 'x') + R"("})";
    for (int i = 0; i < 6; ++i) entries.push_back(test::save("r" + std::to_string(i), i + 1, big));
    const auto written = f.container.append(f.journal(), {}, entries, f.owner);
    ASSERT_GT(written.size(), 1u);
    const auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
    EXPECT_EQ(read.batches.size(), written.size());
    EXPECT_EQ(names(read).size(), entries.size());
    EXPECT_EQ(read.cursor.hash, written.back().hash);
}

TEST(CloudContainer, AFullDiskFailsTheWriteWithTheQuotaError) {
    for (const int error : {ENOSPC, EDQUOT}) {
        SCOPED_TRACE(error);
        ContainerFixture f;
        f.container.writingKey(f.zone(), f.owner);
        f.files->fails = [error](Operation operation, const std::filesystem::path& path) {
            return operation == Operation::write && path.extension() == ".batch" ? error : 0;
        };
        try {
            f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
            ADD_FAILURE() << "written";
        } catch (const CloudError& failure) {
            EXPECT_EQ(failure.code(), CloudError::Code::quotaExceeded);
            EXPECT_EQ(std::string(failure.what()),
                      "The sync folder " + f.folder.string() + " is on a full disk. Free some space there; sync goes on by itself.");
        }
        EXPECT_FALSE(f.container.hasBatchAfter(f.journal(), {}));
    }
}

TEST(CloudContainer, AnotherAccountReadingTheFolderSeesNoRecordText) {
    ContainerFixture f;
    const std::string secret = "Staging token rule 7f3a";
    f.container.append(f.journal(), {},
                       {{CloudRecordEntry::Kind::save, "rewriteRuleRecords", "B5A3C9D2:rewriteRuleRecords", "S:spaceRecords",
                         1, R"({"name":")" + secret + R"("})"}},
                       f.owner);
    const auto third = CloudIdentity::create(std::string(test::kContainerID), f.folder);
    f.container.registerAccount(third);

    // Nothing in the folder holds the text, the record's type or its name.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = readFile(entry.path());
        for (const std::string& hidden : {secret, std::string("rewriteRuleRecords"), std::string("B5A3C9D2")}) {
            EXPECT_EQ(bytes.find(hidden), std::string::npos) << entry.path() << " holds " << hidden;
        }
    }
    // The third account gets no key to the zone, so not its batches either.
    const auto keyID = f.container.writingKey(f.zone(), f.owner).keyID;
    EXPECT_FALSE(f.container.readingKey(f.zone(), keyID, third));
    EXPECT_THROW(f.container.writingKey(f.zone(), third), CloudError);
    const auto read = f.container.read(f.journal(), {}, f.keys(third));
    EXPECT_TRUE(read.batches.empty());
    EXPECT_EQ(read.cursor.sequence, 0);
}

TEST(CloudContainer, ZoneKeysAreKeptAndOnlyTheOwnersCount) {
    ContainerFixture f;
    const auto made = f.container.writingKey(f.zone(), f.owner);
    // A second device of the same account finds the same key in the folder.
    CloudContainer second(f.folder, std::string(test::kContainerID));
    EXPECT_EQ(second.writingKey(f.zone(), f.owner).keyID, made.keyID);
    EXPECT_EQ(second.readingKey(f.zone(), made.keyID, f.owner), made.key);

    // A key file for the owner's zone written by someone else does not count.
    ContainerFixture other;
    const auto planted = other.container.writingKey(other.zone(), other.owner);
    std::filesystem::create_directories(f.container.zoneFolder(f.zone()) / "keys" / planted.keyID);
    std::filesystem::copy_file(other.container.zoneFolder(other.zone()) / "keys" / planted.keyID /
                                   (other.owner.userRecordName() + ".key"),
                               f.container.zoneFolder(f.zone()) / "keys" / planted.keyID / (f.owner.userRecordName() + ".key"));
    CloudContainer fresh(f.folder, std::string(test::kContainerID));
    EXPECT_FALSE(fresh.readingKey(f.zone(), planted.keyID, f.owner));
    EXPECT_EQ(fresh.writingKey(f.zone(), f.owner).keyID, made.keyID);
}

TEST(CloudContainer, AnAccountFileMustVerify) {
    ContainerFixture f;
    EXPECT_EQ(f.container.account(f.owner.userRecordName()), f.owner.keys());
    const auto file = f.folder / "accounts" / (f.owner.userRecordName() + ".json");
    // Another account's keys under this name, or a replaced agreement key.
    const auto other = CloudIdentity::create(std::string(test::kContainerID), f.folder);
    f.container.registerAccount(other);
    std::filesystem::copy_file(f.folder / "accounts" / (other.userRecordName() + ".json"), file,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(f.container.account(f.owner.userRecordName()));
    EXPECT_FALSE(f.container.account("../escape"));
    // Registering again puts the true file back.
    f.container.registerAccount(f.owner);
    EXPECT_EQ(f.container.account(f.owner.userRecordName()), f.owner.keys());
}

TEST(CloudContainer, TheAccountStatusFollowsTheFolder) {
    using S = CloudAccountStatus;
    struct Case {
        const char* what;
        std::function<void(ContainerFixture&)> arrange;
        bool signedIn;
        S expected;
    };
    const auto failing = [](Operation operation, int error) {
        return [operation, error](ContainerFixture& f) {
            f.files->fails = [operation, error, &f](Operation o, const std::filesystem::path& path) {
                return o == operation && path == f.folder ? error : 0;
            };
        };
    };
    const Case cases[] = {
        {"no identity", [](ContainerFixture&) {}, false, S::noAccount},
        {"ready", [](ContainerFixture&) {}, true, S::available},
        {"the folder gone", [](ContainerFixture& f) { std::filesystem::remove_all(f.folder); }, true,
         S::temporarilyUnavailable},
        {"a mount that went away", failing(Operation::probe, ENOTCONN), true, S::temporarilyUnavailable},
        {"a stale network mount", failing(Operation::probe, ESTALE), true, S::temporarilyUnavailable},
        {"not allowed in", failing(Operation::probe, EACCES), true, S::restricted},
        {"read-only", failing(Operation::probeForWriting, EROFS), true, S::restricted},
        {"not writable", failing(Operation::probeForWriting, EACCES), true, S::restricted},
        // The account's own file says the folder is its container: the descriptor is written back.
        {"the descriptor deleted", [](ContainerFixture& f) { std::filesystem::remove(f.folder / "container.json"); },
         true, S::available},
        {"the descriptor replaced by another app's",
         [](ContainerFixture& f) { writeFileAtomically(f.folder / "container.json", R"({"format":1,"identifier":"x"})"); },
         true, S::available},
        {"a damaged descriptor", [](ContainerFixture& f) { writeFileAtomically(f.folder / "container.json", "{"); },
         true, S::available},
        {"a folder at the descriptor's name",
         [](ContainerFixture& f) {
             std::filesystem::remove(f.folder / "container.json");
             std::filesystem::create_directory(f.folder / "container.json");
         },
         true, S::available},
        // Nothing of the account there: an empty mount point, a folder not synced yet, another app's.
        {"an empty folder",
         [](ContainerFixture& f) {
             std::filesystem::remove_all(f.folder);
             std::filesystem::create_directory(f.folder);
         },
         true, S::temporarilyUnavailable},
        {"another app's folder",
         [](ContainerFixture& f) {
             writeFileAtomically(f.folder / "container.json", R"({"format":1,"identifier":"x"})");
             std::filesystem::remove(f.folder / "accounts" / (f.owner.userRecordName() + ".json"));
         },
         true, S::couldNotDetermine},
        {"another account's folder without a descriptor",
         [](ContainerFixture& f) {
             std::filesystem::remove(f.folder / "container.json");
             std::filesystem::remove(f.folder / "accounts" / (f.owner.userRecordName() + ".json"));
         },
         true, S::temporarilyUnavailable},
        {"no account file",
         [](ContainerFixture& f) { std::filesystem::remove(f.folder / "accounts" / (f.owner.userRecordName() + ".json")); },
         true, S::couldNotDetermine},
        {"an unexpected failure", failing(Operation::probe, ELOOP), true, S::couldNotDetermine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ContainerFixture f;
        c.arrange(f);
        EXPECT_EQ(f.container.status(c.signedIn ? &f.owner : nullptr), c.expected);
    }
}


// Users who share a group folder each make folders in it (accounts/, a zone,
// a journal) that the others then write in: every folder made takes the
// container folder's group and its group's bits, whatever the maker's umask.
TEST(CloudContainer, FoldersMadeInAGroupFolderTakeItsGroupAndGroupWrite) {
    struct Umask {
        mode_t before = ::umask(022);
        ~Umask() { ::umask(before); }
    } umask;
    // Root can give the folder any group; another user only its own.
    const gid_t group = ::geteuid() == 0 ? 4242 : ::getegid();
    struct Case {
        const char* what;
        mode_t mode;
    };
    const Case cases[] = {
        {"a setgid group folder", 02775},
        {"a group-writable folder of another group", 0775},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFolder scratch;
        const auto folder = scratch.path() / "Team";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const CloudContainer container(folder, std::string(test::kContainerID));
        const auto owner = CloudIdentity::create(std::string(test::kContainerID), folder);
        container.create();
        container.registerAccount(owner);
        const CloudJournalID journal{{owner.userRecordName(), test::kZoneName}, owner.userRecordName(), "device"};
        container.append(journal, {}, {test::save("a", 1)}, owner);
        std::size_t folders = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (!entry.is_directory() || entry.is_symlink()) continue;
            SCOPED_TRACE(entry.path().string());
            struct stat made {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &made), 0);
            EXPECT_EQ(made.st_gid, group);
            EXPECT_EQ(made.st_mode & 07070, c.mode & 07070);
            ++folders;
        }
        EXPECT_GE(folders, 6u) << "accounts, zones and the journal's folders";
    }
}

// A folder another user made without group write refuses this user's files:
// the message names that folder, not the sync folder, which is writable.
TEST(CloudContainer, AFolderThatCannotBeWrittenIsTheOneNamed) {
    ContainerFixture f;
    const auto second = CloudIdentity::create(std::string(test::kContainerID), f.folder);
    f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
    struct Case {
        const char* what;
        std::filesystem::path refused;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"accounts/, made by another user", f.folder / "accounts", [&] { f.container.registerAccount(second); }},
        {"a journals folder a core made", f.container.journalFolder(f.journal()).parent_path(),
         [&] {
             const CloudJournalID other{f.zone(), f.owner.userRecordName(), "another-device"};
             f.container.append(other, {}, {test::save("b", 2)}, f.owner);
         }},
        {"a journal's own folder", f.container.journalFolder(f.journal()),
         [&] { f.container.append(f.journal(), f.container.lastWritten(f.journal(), f.owner), {test::save("c", 3)}, f.owner); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // As a folder's modes refuse it: no file or folder made in it.
        f.files->fails = [&c](Operation operation, const std::filesystem::path& path) {
            const bool makes = operation == Operation::write || operation == Operation::makeFolders;
            return makes && path.parent_path() == c.refused ? EACCES : 0;
        };
        try {
            c.write();
            ADD_FAILURE() << "written";
        } catch (const CloudError& error) {
            EXPECT_EQ(error.code(), CloudError::Code::permissionFailure);
            const std::string said = error.what();
            EXPECT_NE(said.find("The folder " + c.refused.string() + " in the sync folder can't be written"),
                      std::string::npos)
                << said;
        }
    }
}

}  // namespace
}  // namespace vyre
