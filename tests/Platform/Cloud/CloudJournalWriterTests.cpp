#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudJournalWriter.hpp"
#include "Platform/Foundation/Files.hpp"

namespace vyre {
namespace {

using Operation = test::FaultyFileSystem::Operation;

// A container, and the data folder of the device that writes its journal.
struct WriterFixture : test::ContainerFixture {
    std::filesystem::path data = scratch.path() / "Data";
    std::filesystem::path elsewhere = scratch.path() / "Elsewhere";  // where planted links lead

    test::TestClock clock;

    WriterFixture() { std::filesystem::create_directories(elsewhere); }
    // A writer as a program started anew has it: knowing only what the data folder keeps.
    CloudJournalWriter writer() const { return CloudJournalWriter(data, files, clock.clock()); }
    std::filesystem::path syncBatch(std::int64_t sequence) const {
        return container.journalFolder(journal()) / CloudBatchFile::fileName(sequence);
    }
    std::filesystem::path keptBatch(std::int64_t sequence) const {
        return data / CloudJournalWriter::folderName / zone().ownerName / zone().zoneName / owner.userRecordName() /
               device / CloudBatchFile::fileName(sequence);
    }
    // What a reader that took the journal up to `from` takes next.
    CloudJournalRead readFrom(const CloudJournalCursor& from) const {
        return container.read(journal(), from, keys(owner));
    }
};

std::vector<std::string> recordNames(const CloudJournalRead& read) {
    std::vector<std::string> out;
    for (const auto& batch : read.batches) {
        for (const auto& entry : batch.entries) out.push_back(entry.recordName);
    }
    return out;
}

mode_t permissionsOf(const std::filesystem::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Waits until the clock is past the files' time stamps, so what a writer
// compares of them now it trusts later.
void settle(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        while (!isSettled(CloudFileSystem::posix()->status(file).fileIdentity().value())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// Whatever someone who can write the sync folder did to a device's journal,
// the device's next batch goes after the last one it wrote, the batches it
// lost there are written back, and so every reader takes the new batch:
// those that had read the batches gone and those that had not.
TEST(CloudJournalWriter, AppendsAfterItsLastBatchWhateverTheFolderShowsAndWritesBackWhatWentMissing) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const WriterFixture&)> damage;
        std::size_t movedAside;
    };
    const auto replaceFolder = [](const fs::path& folder, const std::function<void(const fs::path&)>& plant) {
        fs::remove_all(folder);
        plant(folder);
    };
    const auto linkElsewhere = [](const WriterFixture& f) {
        return [&f](const fs::path& at) { fs::create_directory_symlink(f.elsewhere, at); };
    };
    const Case cases[] = {
        {"the last batch deleted", [](const auto& f) { fs::remove(f.syncBatch(3)); }, 0},
        {"a batch in the middle deleted", [](const auto& f) { fs::remove(f.syncBatch(2)); }, 0},
        {"every batch deleted", [](const auto& f) { fs::remove_all(f.container.journalFolder(f.journal())); }, 0},
        {"a folder at the next name", [](const auto& f) { fs::create_directories(f.syncBatch(4) / "inside"); }, 1},
        {"a link to itself at the next name",
         [](const auto& f) { fs::create_symlink(f.syncBatch(4).filename(), f.syncBatch(4)); }, 1},
        {"a file at the next name", [](const auto& f) { writeFileAtomically(f.syncBatch(4), "not a batch"); }, 1},
        {"a folder at a kept batch's name",
         [&](const auto& f) { replaceFolder(f.syncBatch(3), [](const auto& at) { fs::create_directory(at); }); }, 1},
        {"a link to itself at a kept batch's name",
         [&](const auto& f) {
             replaceFolder(f.syncBatch(2), [](const auto& at) { fs::create_symlink(at.filename(), at); });
         },
         1},
        {"a file at the last kept batch's name",
         [](const auto& f) { writeFileAtomically(f.syncBatch(3), "not a batch"); }, 1},
        {"a file at a kept batch's name in the middle",
         [](const auto& f) { writeFileAtomically(f.syncBatch(2), "not a batch"); }, 1},
        {"the journal's folder replaced by a file",
         [&](const auto& f) {
             replaceFolder(f.container.journalFolder(f.journal()), [](const auto& at) { writeFileAtomically(at, "x"); });
         },
         1},
        {"the journal's folder replaced by a link",
         [&](const auto& f) { replaceFolder(f.container.journalFolder(f.journal()), linkElsewhere(f)); }, 1},
        {"the author's folder replaced by a link",
         [&](const auto& f) { replaceFolder(f.container.journalFolder(f.journal()).parent_path(), linkElsewhere(f)); },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriterFixture f;
        {
            auto writer = f.writer();
            for (const char* name : {"a", "b", "c"}) writer.append(f.container, f.journal(), {test::save(name, 1)}, f.owner);
        }
        const auto whole = f.readFrom({});
        ASSERT_EQ(whole.cursor.sequence, 3);
        const CloudJournalCursor tookAll = whole.cursor;
        const CloudJournalCursor tookFirst{1, whole.batches[0].hash, false};
        c.damage(f);

        test::CloudLogCapture log;
        auto writer = f.writer();
        EXPECT_EQ(writer.last(f.container, f.journal(), f.owner), tookAll) << "the data folder says where it ends";
        std::vector<std::filesystem::path> movedAside;
        const auto written = writer.append(f.container, f.journal(), {test::save("d", 2)}, f.owner, &movedAside);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].header.sequence, 4);
        EXPECT_EQ(written[0].header.previous, tookAll.hash);
        ASSERT_EQ(movedAside.size(), c.movedAside);
        for (const auto& moved : movedAside) {
            EXPECT_NE(moved.filename().string().find(".moved-aside-"), std::string::npos) << moved;
        }
        EXPECT_EQ(log.count("moved"), c.movedAside);

        const CloudJournalCursor afterNew{4, written[0].hash, false};
        const auto ahead = f.readFrom(tookAll);
        EXPECT_EQ(recordNames(ahead), std::vector<std::string>{"d"});
        EXPECT_EQ(ahead.cursor, afterNew);
        const auto behind = f.readFrom(tookFirst);
        EXPECT_EQ(recordNames(behind), (std::vector<std::string>{"b", "c", "d"}));
        EXPECT_EQ(behind.cursor, afterNew);
        EXPECT_EQ(recordNames(f.readFrom({})), (std::vector<std::string>{"a", "b", "c", "d"}));
        EXPECT_TRUE(fs::is_empty(f.elsewhere)) << "nothing was written through a link";
    }
}

// A device that wrote before its data folder kept batches: the folder says
// once where its journal ends, and from then on the data folder alone.
TEST(CloudJournalWriter, AJournalTheDataFolderKeepsNothingOfIsTakenOverOnceFromTheFolder) {
    const auto writeThree = [](WriterFixture& f) {
        std::vector<CloudJournalCursor> cursors{{}};
        for (const char* name : {"a", "b", "c"}) {
            const auto batch = f.container.append(f.journal(), cursors.back(), {test::save(name, 1)}, f.owner).back();
            cursors.push_back({batch.header.sequence, batch.hash, false});
        }
        return cursors;
    };
    {
        SCOPED_TRACE("found in the folder");
        WriterFixture f;
        const auto cursors = writeThree(f);
        writeFileAtomically(f.syncBatch(5), "not a batch");
        EXPECT_EQ(f.writer().last(f.container, f.journal(), f.owner), cursors[3]);
        for (std::int64_t sequence = 1; sequence <= 3; ++sequence) {
            EXPECT_EQ(readFile(f.keptBatch(sequence)), readFile(f.syncBatch(sequence)));
            EXPECT_EQ(permissionsOf(f.keptBatch(sequence)), 0600u);
        }
        for (auto folder = f.keptBatch(1).parent_path(); folder != f.data; folder = folder.parent_path()) {
            EXPECT_EQ(permissionsOf(folder), 0700u) << folder;
        }
        // Gone from the folder afterwards: the data folder still knows, and writes them back.
        std::filesystem::remove(f.syncBatch(2));
        std::filesystem::remove(f.syncBatch(3));
        auto writer = f.writer();
        EXPECT_EQ(writer.last(f.container, f.journal(), f.owner), cursors[3]);
        const auto written = writer.append(f.container, f.journal(), {test::save("d", 2)}, f.owner);
        EXPECT_EQ(written.back().header.sequence, 4);
        EXPECT_EQ(recordNames(f.readFrom(cursors[1])), (std::vector<std::string>{"b", "c", "d"}));
        EXPECT_EQ(writer.journals(), std::vector<CloudJournalID>{f.journal()});
    }
    {
        SCOPED_TRACE("after the batch the device's record names, which the folder lost");
        WriterFixture f;
        const auto cursors = writeThree(f);
        std::filesystem::remove(f.syncBatch(3));
        EXPECT_EQ(f.writer().last(f.container, f.journal(), f.owner, cursors[3]), cursors[3]);
        EXPECT_FALSE(std::filesystem::exists(f.keptBatch(3)));
        EXPECT_EQ(f.writer().last(f.container, f.journal(), f.owner), cursors[3]) << "kept without its bytes";
        const auto written = f.writer().append(f.container, f.journal(), {test::save("d", 2)}, f.owner);
        EXPECT_EQ(written.back().header.sequence, 4);
        EXPECT_EQ(recordNames(f.readFrom(cursors[3])), std::vector<std::string>{"d"});
        EXPECT_EQ(f.writer().last(f.container, f.journal(), f.owner).sequence, 4);
    }
    {
        SCOPED_TRACE("batches written after the one the device's record names");
        WriterFixture f;
        const auto cursors = writeThree(f);
        EXPECT_EQ(f.writer().last(f.container, f.journal(), f.owner, cursors[1]), cursors[3]);
        EXPECT_EQ(readFile(f.keptBatch(3)), readFile(f.syncBatch(3)));
    }
}

// A batch is in the data folder before the sync folder gets it: one the
// sync folder refused is written there by the next repair, and the journal
// goes on after it.
TEST(CloudJournalWriter, ABatchIsKeptBeforeItIsWrittenAndAnotherMachinesBatchIsRefused) {
    WriterFixture f;
    auto writer = f.writer();
    writer.append(f.container, f.journal(), {test::save("a", 1)}, f.owner);
    bool full = true;
    f.files->fails = [&](Operation operation, const std::filesystem::path& path) {
        return full && operation == Operation::write && path.string().starts_with(f.folder.string()) ? ENOSPC : 0;
    };
    try {
        writer.append(f.container, f.journal(), {test::save("b", 2)}, f.owner);
        ADD_FAILURE() << "written on a full disk";
    } catch (const CloudError& error) {
        EXPECT_EQ(error.code(), CloudError::Code::quotaExceeded);
    }
    EXPECT_TRUE(std::filesystem::exists(f.keptBatch(2)));
    EXPECT_FALSE(std::filesystem::exists(f.syncBatch(2)));
    full = false;
    EXPECT_TRUE(f.writer().repair(f.container, f.journal()).empty());
    EXPECT_EQ(readFile(f.syncBatch(2)), readFile(f.keptBatch(2)));
    EXPECT_EQ(writer.append(f.container, f.journal(), {test::save("c", 3)}, f.owner).back().header.sequence, 3);
    EXPECT_EQ(recordNames(f.readFrom({})), (std::vector<std::string>{"a", "b", "c"}));

    // The same device on a second machine (a copied data folder) wrote a batch 4 of its own.
    f.container.append(f.journal(), {3, "another-machines-hash"}, {test::save("x", 4)}, f.owner);
    const std::string theirs = readFile(f.syncBatch(4));
    try {
        writer.append(f.container, f.journal(), {test::save("d", 5)}, f.owner);
        ADD_FAILURE() << "wrote after another machine's batch";
    } catch (const CloudError& error) {
        EXPECT_NE(std::string(error.what()).find("Another copy of this data folder"), std::string::npos) << error.what();
    }
    EXPECT_EQ(readFile(f.syncBatch(4)), theirs) << "left where it is";
}

// Cheap enough for every pass: once its files were compared, a whole journal
// costs one listing of its folder and no read of a file there, for the writer
// that compared them and for one started anew (what was found is kept in the
// data folder); a damaged record of it only means comparing again.
TEST(CloudJournalWriter, ARepairOfAWholeJournalListsItsFolderOnceAndReadsNoBatch) {
    WriterFixture f;
    auto writer = f.writer();
    for (const char* name : {"a", "b", "c"}) writer.append(f.container, f.journal(), {test::save(name, 1)}, f.owner);
    f.clock.advance(std::chrono::seconds(3));  // the batches' change times settle
    EXPECT_TRUE(writer.repair(f.container, f.journal()).empty());  // compared once
    std::map<Operation, int> synced;  // operations on the sync folder
    f.files->fails = [&](Operation operation, const std::filesystem::path& path) {
        if (path.string().starts_with(f.folder.string())) ++synced[operation];
        return 0;
    };
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(writer.repair(f.container, f.journal()).empty());
    EXPECT_EQ(synced, (std::map<Operation, int>{{Operation::list, 3}}));
    synced.clear();
    EXPECT_TRUE(f.writer().repair(f.container, f.journal()).empty());
    EXPECT_EQ(synced, (std::map<Operation, int>{{Operation::list, 1}})) << "started anew";

    const auto record = f.keptBatch(1).parent_path() / CloudJournalWriter::checkedFileName;
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(permissionsOf(record), 0600u);
    writeFileAtomically(record, "vyre-checked-files 1\n1 2 3\n");
    synced.clear();
    EXPECT_TRUE(f.writer().repair(f.container, f.journal()).empty());
    EXPECT_EQ(synced[Operation::read], 3) << "compared again";
    synced.clear();
    EXPECT_TRUE(f.writer().repair(f.container, f.journal()).empty());
    EXPECT_EQ(synced[Operation::read], 0) << "and kept again";
}

// Whatever replaced a kept batch in the sync folder, of its very size, with
// its modification time set back, and whenever (right after it was written,
// after a writer compared it, while no writer ran), is moved aside and the
// kept batch written back, by the same writer or one started anew.
TEST(CloudJournalWriter, ASameSizeReplacementOfAKeptBatchIsFoundByItsContent) {
    struct Case {
        const char* what;
        std::int64_t replaced;
        bool comparedBefore;  // a repair compared the files before
        bool inPlace;
        bool restarted;  // the repair after is a new writer's
    };
    const Case cases[] = {
        {"the batch just written, in place", 3, false, true, false},
        {"the batch just written, a new file", 3, false, false, false},
        {"a batch compared before, in place", 2, true, true, false},
        {"a batch compared before, while no writer ran", 2, true, false, true},
        {"a batch compared before, in place while no writer ran", 1, true, true, true},
        {"a batch nobody compared, while no writer ran", 2, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriterFixture f;
        auto writer = f.writer();
        for (const char* name : {"a", "b", "c"}) {
            writer.append(f.container, f.journal(), {test::save(name, 1)}, f.owner);
        }
        if (c.comparedBefore) {
            settle({f.syncBatch(1), f.syncBatch(2), f.syncBatch(3)});
            EXPECT_TRUE(writer.repair(f.container, f.journal()).empty());
        }
        const std::string kept = readFile(f.keptBatch(c.replaced));
        const std::string junk = test::replaceBySameSize(f.syncBatch(c.replaced), c.inPlace);
        auto restarted = f.writer();
        auto& repairing = c.restarted ? restarted : writer;
        const auto moved = repairing.repair(f.container, f.journal());
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_TRUE(readFile(moved[0]) == junk);
        EXPECT_TRUE(readFile(f.syncBatch(c.replaced)) == kept);
        EXPECT_EQ(recordNames(f.readFrom({})), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_TRUE(repairing.repair(f.container, f.journal()).empty()) << "the batch written back is the kept one";
    }
}

// A batch replaced by another file after the writer saw it, even one of the
// same size, is moved aside and written back at the next repair.
TEST(CloudJournalWriter, ABatchReplacedAfterItWasSeenIsWrittenBack) {
    WriterFixture f;
    auto writer = f.writer();
    for (const char* name : {"a", "b", "c"}) writer.append(f.container, f.journal(), {test::save(name, 1)}, f.owner);
    EXPECT_TRUE(writer.repair(f.container, f.journal()).empty());
    const std::string second = readFile(f.syncBatch(2));
    std::string forged = second;
    forged[forged.size() / 2] ^= 1;
    std::filesystem::remove(f.syncBatch(2));
    writeFileAtomically(f.syncBatch(2), forged);
    const auto moved = writer.repair(f.container, f.journal());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(readFile(moved[0]), forged);
    EXPECT_EQ(readFile(f.syncBatch(2)), second);
    EXPECT_EQ(recordNames(f.readFrom({})), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(writer.repair(f.container, f.journal()).empty()) << "the batch written back is the kept one";
}

// The owner keeps every key file of its zone it signed, and writes back one
// that is gone or has something else at its name; another owner's zone is
// none of its business.
TEST(CloudJournalWriter, TheOwnersKeyFilesAreKeptAndWrittenBack) {
    WriterFixture f;
    const auto participant = CloudIdentity::create(std::string(test::kContainerID), f.folder);
    f.container.registerAccount(participant);
    auto writer = f.writer();
    writer.append(f.container, f.journal(), {test::save("a", 1)}, f.owner);
    f.container.shareZoneKeys(f.zone(), participant.keys(), f.owner);
    EXPECT_TRUE(writer.repairKeys(f.container, f.zone(), f.owner).empty());
    const auto entries = f.container.keyEntries(f.zone());
    ASSERT_EQ(entries.size(), 1u);
    const std::string keyID = entries.begin()->first;
    const auto mine = f.container.keyFile(f.zone(), keyID, f.owner.userRecordName());
    const auto theirs = f.container.keyFile(f.zone(), keyID, participant.userRecordName());
    const std::string myKey = readFile(mine);
    const std::string theirKey = readFile(theirs);
    std::filesystem::remove(mine);
    std::filesystem::remove(theirs);
    std::filesystem::create_directory(theirs);
    EXPECT_EQ(writer.repairKeys(f.container, f.zone(), participant).size(), 0u) << "not the owner";
    EXPECT_FALSE(std::filesystem::exists(mine));
    const auto moved = f.writer().repairKeys(f.container, f.zone(), f.owner);
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_EQ(readFile(mine), myKey);
    EXPECT_EQ(readFile(theirs), theirKey);
    const CloudContainer fresh(f.folder, std::string(test::kContainerID));
    EXPECT_TRUE(fresh.readingKey(f.zone(), keyID, participant)) << "the participant opens it again";
}

// Whoever writes the folder can delete or replace its descriptor; a device of
// the account whose file verifies there writes it back (from the copy its
// data folder keeps), moving aside what lay there.
TEST(CloudJournalWriter, TheDescriptorIsKeptAndWrittenBackWhereTheAccountVerifies) {
    const auto descriptor = [](const WriterFixture& f) { return f.folder / "container.json"; };
    const auto movedAside = [](const WriterFixture& f) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(f.folder)) {
            if (entry.path().filename().string().starts_with("container.json.moved-aside-")) {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    };
    struct Case {
        const char* what;
        std::function<void(WriterFixture&)> arrange;
        bool replaced;  // something lay at its name
    };
    const Case cases[] = {
        {"deleted", [&](WriterFixture& f) { std::filesystem::remove(descriptor(f)); }, false},
        {"junk", [&](WriterFixture& f) { writeFileAtomically(descriptor(f), "\x01\x02 not json"); }, true},
        {"another app's identifier",
         [&](WriterFixture& f) { writeFileAtomically(descriptor(f), R"({"format":1,"identifier":"iCloud.other"})"); },
         true},
        {"a folder",
         [&](WriterFixture& f) {
             std::filesystem::remove(descriptor(f));
             std::filesystem::create_directories(descriptor(f) / "inside");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriterFixture f;
        // As the account program wrote it, with a member of its own a new one would not have.
        const std::string original = "{\"format\": 1, \"identifier\": \"" + std::string(test::kContainerID) +
                                     "\", \"note\": \"as first written\"}\n";
        writeFileAtomically(descriptor(f), original);
        f.writer().repairDescriptor(f.container, f.owner);
        EXPECT_EQ(readFile(f.data / CloudJournalWriter::descriptorFileName), original) << "kept";
        c.arrange(f);
        f.writer().repairDescriptor(f.container, f.owner);
        EXPECT_EQ(readFile(descriptor(f)), original) << "written back from the kept copy";
        EXPECT_EQ(movedAside(f).size(), c.replaced ? 1u : 0u);
        EXPECT_EQ(f.container.status(&f.owner), CloudAccountStatus::available);
        // The next writer finds it right and writes nothing.
        f.writer().repairDescriptor(f.container, f.owner);
        EXPECT_EQ(movedAside(f).size(), c.replaced ? 1u : 0u);
    }
}

TEST(CloudJournalWriter, ADescriptorIsWrittenBackOnlyIntoTheAccountsOwnContainer) {
    struct Case {
        const char* what;
        std::function<void(WriterFixture&)> arrange;
        bool writtenBack;
    };
    const auto accountFile = [](const WriterFixture& f) {
        return f.folder / "accounts" / (f.owner.userRecordName() + ".json");
    };
    const Case cases[] = {
        // Nothing kept yet: a new descriptor of the app's.
        {"nothing kept", [](WriterFixture&) {}, true},
        {"a damaged copy kept",
         [](WriterFixture& f) {
             std::filesystem::create_directories(f.data);
             writeFileAtomically(f.data / CloudJournalWriter::descriptorFileName, "{");
         },
         true},
        {"a copy kept too large to be one",
         [](WriterFixture& f) {
             std::filesystem::create_directories(f.data);
             writeFileAtomically(f.data / CloudJournalWriter::descriptorFileName, std::string(1 << 20, ' '));
         },
         true},
        // An empty mount point, or another folder put at the path, holds no file of the account.
        {"the account file gone too", [&](WriterFixture& f) { std::filesystem::remove(accountFile(f)); }, false},
        {"the account file planted by another account",
         [&](WriterFixture& f) {
             const auto other = CloudIdentity::create(std::string(test::kContainerID), f.folder);
             std::filesystem::remove(accountFile(f));
             f.container.registerAccount(other);
             std::filesystem::rename(f.folder / "accounts" / (other.userRecordName() + ".json"), accountFile(f));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriterFixture f;
        c.arrange(f);
        std::filesystem::remove(f.folder / "container.json");
        f.writer().repairDescriptor(f.container, f.owner);
        EXPECT_EQ(std::filesystem::exists(f.folder / "container.json"), c.writtenBack);
        if (!c.writtenBack) continue;
        EXPECT_TRUE(f.container.isDescriptor(readFile(f.folder / "container.json")));
        EXPECT_EQ(readFile(f.data / CloudJournalWriter::descriptorFileName), readFile(f.folder / "container.json"));
    }
}

// The account's file is public: a folder swapped in at the container's path
// holding a copy of it is not the container the data folder knew, and gets
// no descriptor. The folder the descriptor was last found in gets it back,
// as does any folder holding the account's file for a data folder that never
// found one (made before folders were kept), which keeps that folder from
// then on; a folder the descriptor is found in (copied there) is the one.
TEST(CloudJournalWriter, ADescriptorIsWrittenBackOnlyIntoTheFolderItWasFoundIn) {
    namespace fs = std::filesystem;
    WriterFixture f;
    const auto descriptor = f.folder / "container.json";
    const auto account = fs::path("accounts") / (f.owner.userRecordName() + ".json");
    const fs::path aside = f.folder.string() + "-aside";
    // Another folder at the path, with a copy of the account's file and no descriptor.
    const auto swapIn = [&] {
        fs::rename(f.folder, aside);
        fs::create_directories(f.folder / "accounts");
        fs::copy_file(aside / account, f.folder / account);
    };
    const auto swapBack = [&] {
        fs::remove_all(f.folder);
        fs::rename(aside, f.folder);
    };
    f.writer().repairDescriptor(f.container, f.owner);
    ASSERT_TRUE(fs::exists(f.data / CloudJournalWriter::containerFolderFileName));

    swapIn();
    test::CloudLogCapture log;
    auto writer = f.writer();
    writer.repairDescriptor(f.container, f.owner);
    writer.repairDescriptor(f.container, f.owner);
    EXPECT_FALSE(fs::exists(descriptor)) << "nothing written into another folder";
    EXPECT_EQ(log.count("is another folder than the one this data folder found its descriptor in"), 1u);

    swapBack();
    fs::remove(descriptor);
    f.writer().repairDescriptor(f.container, f.owner);
    EXPECT_TRUE(fs::exists(descriptor)) << "the container it was found in gets it back";

    // Found in another folder (the whole container copied there): that folder is the one from now on.
    const fs::path copy = f.folder.string() + "-copy";
    fs::copy(f.folder, copy, fs::copy_options::recursive);
    fs::rename(f.folder, aside);
    fs::rename(copy, f.folder);
    f.writer().repairDescriptor(f.container, f.owner);
    fs::remove(descriptor);
    f.writer().repairDescriptor(f.container, f.owner);
    EXPECT_TRUE(fs::exists(descriptor));
    fs::remove_all(aside);

    // A data folder that kept no folder: the account's file is all it goes by, as before.
    fs::remove(f.data / CloudJournalWriter::containerFolderFileName);
    swapIn();
    f.writer().repairDescriptor(f.container, f.owner);
    EXPECT_TRUE(fs::exists(descriptor));
    EXPECT_TRUE(fs::exists(f.data / CloudJournalWriter::containerFolderFileName));
}

// Writers make their folders walking down from the container folder: what
// is no folder where one belongs is moved aside, never written through.
TEST(CloudContainer, WritersMakeTheirFoldersAndNeverWriteThroughWhatIsNoFolder) {
    namespace fs = std::filesystem;
    enum class Write { account, batch };
    struct Case {
        const char* what;
        std::function<fs::path(const WriterFixture&)> place;  // where something else is planted
        bool link;                                            // a link elsewhere, else a file
        Write write;
    };
    const Case cases[] = {
        {"the accounts folder a file", [](const auto& f) { return f.folder / "accounts"; }, false, Write::account},
        {"the accounts folder a link", [](const auto& f) { return f.folder / "accounts"; }, true, Write::account},
        {"the owner's zones a link", [](const auto& f) { return f.folder / "zones" / f.owner.userRecordName(); }, true,
         Write::batch},
        {"the zone's keys a file", [](const auto& f) { return f.container.zoneFolder(f.zone()) / "keys"; }, false,
         Write::batch},
        {"the zone's journals a link", [](const auto& f) { return f.container.zoneFolder(f.zone()) / "journals"; },
         true, Write::batch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriterFixture f;
        const auto place = c.place(f);
        fs::remove_all(place);
        fs::create_directories(place.parent_path());
        if (c.link) {
            fs::create_directory_symlink(f.elsewhere, place);
        } else {
            writeFileAtomically(place, "x");
        }
        test::CloudLogCapture log;
        if (c.write == Write::account) {
            const auto other = CloudIdentity::create(std::string(test::kContainerID), f.folder);
            f.container.registerAccount(other);
            EXPECT_EQ(f.container.account(other.userRecordName()), other.keys());
        } else {
            f.container.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
            EXPECT_EQ(recordNames(f.readFrom({})), std::vector<std::string>{"a"});
        }
        EXPECT_EQ(fs::symlink_status(place).type(), fs::file_type::directory);
        EXPECT_EQ(log.count("moved"), 1u);
        EXPECT_TRUE(fs::is_empty(f.elsewhere));
    }

    // The container folder itself is the user's choice, and may be a link.
    WriterFixture f;
    const auto linked = f.scratch.path() / "Linked";
    fs::create_directory_symlink(f.folder, linked);
    const CloudContainer throughLink(linked, std::string(test::kContainerID), f.files);
    throughLink.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
    EXPECT_EQ(recordNames(f.readFrom({})), std::vector<std::string>{"a"});
    // One that is not there, or is an empty mount point, is a folder not mounted yet: nothing is made there.
    const auto unmounted = f.scratch.path() / "Unmounted";
    for (const bool mountPoint : {false, true}) {
        if (mountPoint) fs::create_directory(unmounted);
        const CloudContainer missing(unmounted, std::string(test::kContainerID), f.files);
        try {
            missing.append(f.journal(), {}, {test::save("a", 1)}, f.owner);
            ADD_FAILURE() << "written where no container is";
        } catch (const CloudError& error) {
            EXPECT_EQ(error.code(), CloudError::Code::networkUnavailable);
        }
        EXPECT_TRUE(!fs::exists(unmounted) || fs::is_empty(unmounted));
    }
}

}  // namespace
}  // namespace vyre

namespace vyre {
namespace {

// Two data folders that wrote one device's journal (one a copy of the other): the batch the sync folder
// holds is never moved aside or written over. The later writer hears where the fork is, whether it lost the
// race for a name, finds the other's batch at a name it keeps another for, or finds one after its last; what it
// kept from there is answered to send again, and once given up the journal's repair leaves the other's batches.
TEST(CloudJournalWriter, ABatchOfItsDeviceAnotherDataFolderWroteIsAForkNeverMovedAside) {
    struct Case {
        const char* name;
        bool keptOwn;   // the later writer kept a batch of its own at the name before it lost the race
        bool appends;   // the fork is met by an append (else by a repair)
    };
    for (const Case& c : std::initializer_list<Case>{{"its batch refused by the sync folder, the other's written there", true, true},
                                                     {"its kept batch is another's there, met by a repair", true, false},
                                                     {"the other wrote after its last batch", false, true}}) {
        SCOPED_TRACE(c.name);
        WriterFixture f;
        f.writer().append(f.container, f.journal(), {test::save("a", 1)}, f.owner);
        const auto copy = f.scratch.path() / "Copy";
        std::filesystem::copy(f.data, copy, std::filesystem::copy_options::recursive);
        CloudJournalWriter later(copy, f.files, f.clock.clock());
        if (c.keptOwn) {
            // The copy kept its batch 2, and the sync folder refused it (the disk under it was full a moment).
            f.files->fails = [&](Operation operation, const std::filesystem::path& path) {
                return operation == Operation::write && path.string().starts_with(f.folder.string()) ? ENOSPC : 0;
            };
            EXPECT_THROW(later.append(f.container, f.journal(), {test::save("mine", 2)}, f.owner), CloudError);
            f.files->fails = [](Operation, const std::filesystem::path&) { return 0; };
        }
        f.writer().append(f.container, f.journal(), {test::save("theirs", 2)}, f.owner);
        const std::string theirs = readFile(f.syncBatch(2));
        try {
            if (c.appends) {
                later.append(f.container, f.journal(), {test::save("next", 3)}, f.owner);
            } else {
                later.repair(f.container, f.journal());
            }
            ADD_FAILURE() << "no fork said";
        } catch (const CloudJournalForked& fork) {
            EXPECT_EQ(fork.journal(), f.journal());
            EXPECT_EQ(fork.sequence(), 2);
            const auto lost = later.keptFrom(f.journal(), 2);
            ASSERT_EQ(lost.size(), c.keptOwn ? 1U : 0U);
            const CloudJournalCursor left = later.giveUpFrom(f.journal(), 2);
            EXPECT_EQ(left.sequence, 1);
            EXPECT_TRUE(later.keptFrom(f.journal(), 2).empty());
        }
        EXPECT_EQ(readFile(f.syncBatch(2)), theirs) << "left where it is";
        EXPECT_TRUE(later.repair(f.container, f.journal()).empty());
        EXPECT_TRUE(CloudJournalWriter(copy, f.files, f.clock.clock()).repair(f.container, f.journal()).empty());
        EXPECT_EQ(readFile(f.syncBatch(2)), theirs) << "left where it is, by a writer started anew too";
        EXPECT_EQ(recordNames(f.readFrom({})), (std::vector<std::string>{"a", "theirs"}));
    }
}

}  // namespace
}  // namespace vyre
