// A journal its account retired ends at the batch its signed statement names:
// readers take nothing beyond it and see no gap there. Any other statement
// (not the author's, not for this journal, altered) is junk that changes nothing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/CloudJournalEnd.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {
namespace {

using test::ContainerFixture;

std::vector<std::string> entriesRead(const CloudJournalRead& read) {
    std::vector<std::string> out;
    for (const auto& batch : read.batches) {
        for (const auto& entry : batch.entries) out.push_back(entry.recordName);
    }
    return out;
}

// Four batches, a to d, with the third deleted: its device never writes it back.
struct GappedJournal : ContainerFixture {
    std::vector<CloudJournalCursor> after;  // the cursor after each batch
    GappedJournal() {
        CloudJournalCursor cursor;
        for (const char* name : {"a", "b", "c", "d"}) {
            cursor = {cursor.sequence + 1,
                      container.append(journal(), cursor, {test::save(name, cursor.sequence + 1)}, owner).back().hash};
            after.push_back(cursor);
        }
        std::filesystem::remove(batchFile(3));
    }
    std::filesystem::path batchFile(std::int64_t sequence) const {
        return container.journalFolder(journal()) / CloudBatchFile::fileName(sequence);
    }
    std::filesystem::path endFile() const { return container.layout().path(CloudContainerLayout::journalEnd(journal())); }
    std::string statement(std::int64_t sequence, const CloudIdentity& by, std::string_view inContainer = test::kContainerID,
                          std::optional<CloudJournalID> of = std::nullopt) const {
        const std::string hash = sequence == 0 ? "" : after[static_cast<std::size_t>(sequence - 1)].hash;
        return CloudJournalEnd{of.value_or(journal()), sequence, hash, 1700000000, ""}.text(inContainer, by);
    }
    void place(const std::string& text) const {
        std::filesystem::remove(endFile());
        writeFileAtomically(endFile(), text, 0644);
    }
};

TEST(CloudJournalEnd, ARetiredJournalEndsAtItsStatementWithoutAGap) {
    GappedJournal f;
    const auto before = f.container.read(f.journal(), {}, f.keys(f.owner));
    ASSERT_TRUE(before.stop);
    EXPECT_EQ(before.stop->reason, CloudJournalStop::Reason::missing);

    f.place(f.statement(2, f.owner));
    const auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
    EXPECT_EQ(entriesRead(read), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read.cursor, f.after[1]);
    EXPECT_FALSE(read.stop || read.blocked || read.failure);
    EXPECT_FALSE(f.container.hasBatchAfter(f.journal(), read.cursor)) << "nothing beyond the end is looked for";
    // Batch 3 written back after all, or d read before the deletion: nothing beyond the end is taken.
    for (const auto& from : {f.after[1], f.after[3]}) {
        const auto more = f.container.read(f.journal(), from, f.keys(f.owner));
        EXPECT_TRUE(more.batches.empty());
        EXPECT_FALSE(more.stop || more.blocked);
    }
    std::vector<CloudJournalStop> stops;
    const auto fold = f.container.fold(f.zone(), f.owner, &stops);
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(fold.visible().size(), 2u);
    // One step before the gap: the journal ends earlier, and still no gap is said.
    f.place(f.statement(1, f.owner));
    const auto earlier = f.container.read(f.journal(), {}, f.keys(f.owner));
    EXPECT_EQ(entriesRead(earlier), std::vector<std::string>{"a"});
    EXPECT_FALSE(earlier.stop || earlier.blocked);
    EXPECT_EQ(f.container.reader().journalEnd(f.journal())->sequence, 1);
}

TEST(CloudJournalEnd, AStatementThatIsNotTheAuthorsOwnForThisJournalIsJunk) {
    GappedJournal f;
    const CloudIdentity editor = CloudIdentity::create(std::string(test::kContainerID), f.folder);
    f.container.registerAccount(editor);
    const CloudJournalID otherDevice{f.zone(), f.owner.userRecordName(), UUID::random().lowercaseString()};
    const CloudJournalID otherZone{{f.owner.userRecordName(), "OtherZone"}, f.owner.userRecordName(), f.device};
    // The owner's statement ending the journal at 1, its body altered to end it at 2 (the signature kept).
    const auto altered = [&] {
        const auto envelope = JSONValue::parse(f.statement(1, f.owner));
        std::string body = *base64Decoded(*envelope["body"]->stringValue());
        const auto at = body.find("\"sequence\":1");
        EXPECT_NE(at, std::string::npos) << body;
        body.replace(at, 12, "\"sequence\":2");
        JSONWriter writer;
        writer.beginObject()
            .member("format", 1)
            .member("body", base64Encoded(body))
            .member("signature", *envelope["signature"]->stringValue())
            .endObject();
        return writer.finish();
    };
    struct Case {
        std::string name;
        std::function<std::string()> text;
    };
    const std::vector<Case> cases{
        {"not a statement", [] { return std::string("{\"format\":1,\"sequence\":2}"); }},
        {"unsigned", [&] { return std::string("{\"format\":1,\"body\":\"e30=\"}"); }},
        {"signed by another account that can write the folder", [&] { return f.statement(2, editor); }},
        {"the author's, for another of its devices", [&] { return f.statement(2, f.owner, test::kContainerID, otherDevice); }},
        {"the author's, for the device in another zone", [&] { return f.statement(2, f.owner, test::kContainerID, otherZone); }},
        {"the author's, for another container", [&] { return f.statement(2, f.owner, "iCloud.com.example.Other"); }},
        {"the author's, altered after it was signed", altered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.text();
        EXPECT_FALSE(CloudJournalEnd::parse(text, test::kContainerID, f.journal()));
        f.place(text);
        const auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
        EXPECT_EQ(entriesRead(read), (std::vector<std::string>{"a", "b"}));
        ASSERT_TRUE(read.stop);
        EXPECT_EQ(read.stop->reason, CloudJournalStop::Reason::missing) << "the gap is still said";
        EXPECT_TRUE(f.container.hasBatchAfter(f.journal(), read.cursor));
        EXPECT_FALSE(f.container.reader().journalEnd(f.journal()));
    }
    // The author's own statement put in the junk's place is taken.
    f.place(f.statement(2, f.owner));
    const auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
    EXPECT_FALSE(read.stop || read.blocked);
    EXPECT_EQ(CloudJournalEnd::parse(readFile(f.endFile()), test::kContainerID, f.journal())->sequence, 2);
}

// A statement binds the container folder it was made in: the zone key it names is one that zone made there, and
// the batch at its end is the one it names. One copied from another container folder of the same account, for
// the same zone and device, ends nothing here; an earlier release's, which names no zone key, counts where the
// batch at its end is the one it names.
TEST(CloudJournalEnd, AStatementFromAnotherContainerFolderOfTheAccountEndsNothingHere) {
    GappedJournal f;
    const std::filesystem::path otherFolder = f.scratch.path() / "Other";
    CloudContainer other{otherFolder, std::string(test::kContainerID)};
    other.create();
    other.registerAccount(f.owner);
    CloudJournalCursor cursor;
    std::vector<CloudBatch> theirs;
    for (const char* name : {"w", "x", "y", "z"}) {
        theirs.push_back(other.append(f.journal(), cursor, {test::save(name, cursor.sequence + 1)}, f.owner).back());
        cursor = {theirs.back().header.sequence, theirs.back().hash};
    }
    const auto ours = f.container.read(f.journal(), {}, f.keys(f.owner)).batches;
    ASSERT_EQ(ours.size(), 2u);
    const std::string ourKey = ours[1].header.keyID;
    const std::string theirKey = theirs[1].header.keyID;
    ASSERT_NE(ourKey, theirKey);
    const auto statement = [&](std::int64_t sequence, const std::string& hash, const std::string& key) {
        return CloudJournalEnd{f.journal(), sequence, hash, 1700000000, key}.text(test::kContainerID, f.owner);
    };
    struct Case {
        const char* name;
        std::string text;
        bool ends;
    };
    const Case cases[] = {
        {"this folder's", statement(2, ours[1].hash, ourKey), true},
        {"this folder's, from an earlier release", statement(2, ours[1].hash, ""), true},
        {"this folder's, of a journal that holds none", statement(0, "", ourKey), true},
        {"the other folder's", statement(2, theirs[1].hash, theirKey), false},
        {"the other folder's, naming this zone's key", statement(2, theirs[1].hash, ourKey), false},
        {"the other folder's, from an earlier release", statement(2, theirs[1].hash, ""), false},
        {"the other folder's, of a journal that holds none", statement(0, "", theirKey), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.place(c.text);
        const auto read = f.container.read(f.journal(), {}, f.keys(f.owner));
        EXPECT_EQ(f.container.reader().journalEnd(f.journal()).has_value(), c.ends);
        if (c.ends) {
            EXPECT_FALSE(read.stop || read.blocked) << "no gap beyond the end";
        } else {
            EXPECT_EQ(entriesRead(read), (std::vector<std::string>{"a", "b"}));
            ASSERT_TRUE(read.stop);
            EXPECT_EQ(read.stop->reason, CloudJournalStop::Reason::missing) << "the gap is still said";
        }
    }
    // This folder's statement counts with the batch at its end gone too: nothing here says it is another's.
    f.place(statement(2, ours[1].hash, ourKey));
    std::filesystem::remove(f.batchFile(2));
    EXPECT_EQ(f.container.reader().journalEnd(f.journal())->sequence, 2);
}

}  // namespace
}  // namespace vyre
