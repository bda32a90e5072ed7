#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudFold.hpp"
#include "Platform/Cloud/CloudShare.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Cloud/CloudShareCommand.hpp"
#include "Platform/Foundation/Files.hpp"
#include "ShellCommandTestSupport.hpp"

namespace vyre {
namespace {

using Verdict = CloudShareRules::Verdict;

const std::string kRoot = "5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3:spaceRecords";
const std::string kSpaceID = "5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3";

CloudRecordEntry child(std::string name, std::int64_t lamport, std::string fields = R"({"v":"owner"})") {
    return {CloudRecordEntry::Kind::save, "ruleRecords", std::move(name), kRoot, lamport, std::move(fields)};
}
CloudRecordEntry childDeletion(std::string name, std::int64_t lamport) {
    return {CloudRecordEntry::Kind::deletion, "ruleRecords", std::move(name), kRoot, lamport, ""};
}
CloudRecordEntry root(std::int64_t lamport) {
    return {CloudRecordEntry::Kind::save, "spaceRecords", kRoot, std::nullopt, lamport, R"({"name":"Team"})"};
}

// Accounts with real keys (a share lists keys that must certify their names).
struct People {
    CloudIdentity owner = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    CloudIdentity editor = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    CloudIdentity viewer = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    CloudIdentity stranger = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    CloudIdentity removed = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    CloudZoneID zone{owner.userRecordName(), "Space-test"};
};

const std::string kDevice = "dddddddd-0000-4000-8000-000000000000";
const std::string kOtherDevice = "eeeeeeee-0000-4000-8000-000000000000";

CloudBatch shareBatch(const CloudZoneID& zone, const CloudIdentity& author, std::int64_t sequence,
                      std::vector<CloudRecordEntry> entries, const std::string& device = kDevice) {
    CloudBatch b;
    b.header.container = std::string(test::kContainerID);
    b.header.journal = {zone, author.userRecordName(), device};
    b.header.sequence = sequence;
    b.entries = std::move(entries);
    return b;
}

// The owner's Space with one rule and its share: editor and viewer accepted,
// `removed` was an editor whose first batch counted before it was removed.
std::vector<CloudBatch> sharedSpace(const People& p, CloudShare& share) {
    share = CloudShare::make({kRoot, p.zone}, "Team", p.owner.keys());
    share.setParticipant(p.editor.keys(), CloudSharePermission::readWrite, {});
    share.setParticipant(p.viewer.keys(), CloudSharePermission::readOnly, {});
    share.setParticipant(p.removed.keys(), CloudSharePermission::readWrite, {});
    share.removeParticipant(p.removed.userRecordName(), {{kDevice, 2}});
    const auto accept = [&](const CloudIdentity& who) {
        return shareBatch(p.zone, who, 1, {CloudShare::acceptanceEntry(share.shareName, who.userRecordName(), 3)});
    };
    return {shareBatch(p.zone, p.owner, 1, {root(1), child("KEEP:ruleRecords", 2), share.entry(2)}), accept(p.editor),
            accept(p.viewer), accept(p.removed), shareBatch(p.zone, p.removed, 2, {child("EARLY:ruleRecords", 4, R"({"v":"early"})")})};
}

TEST(CloudShare, EveryReaderCountsAWriteAsTheShareAllowsItsAuthor) {
    People p;
    CloudShare share;
    const auto base = sharedSpace(p, share);
    CloudShare hijacked = share;
    hijacked.title = "Hijacked";
    hijacked.setParticipant(p.stranger.keys(), CloudSharePermission::readWrite, {});

    enum class Action { saveChild, deleteChild, deleteRoot, saveShare };
    struct Case {
        const char* who;
        const CloudIdentity& author;
        std::int64_t sequence;  // of the author's next batch
        bool counts[4];         // per action
    };
    const Case cases[] = {
        {"owner", p.owner, 2, {true, true, true, true}},
        {"editor", p.editor, 2, {true, true, false, false}},
        {"viewer", p.viewer, 2, {false, false, false, false}},
        {"stranger", p.stranger, 1, {false, false, false, false}},
        {"removed", p.removed, 3, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        for (const Action action : {Action::saveChild, Action::deleteChild, Action::deleteRoot, Action::saveShare}) {
            SCOPED_TRACE(std::string(c.who) + " action " + std::to_string(static_cast<int>(action)));
            std::vector<CloudRecordEntry> entries;
            switch (action) {
                case Action::saveChild: entries = {child("NEW:ruleRecords", 10, R"({"v":"new"})")}; break;
                case Action::deleteChild: entries = {childDeletion("KEEP:ruleRecords", 10)}; break;
                case Action::deleteRoot:
                    entries = {{CloudRecordEntry::Kind::deletion, "spaceRecords", kRoot, std::nullopt, 10, ""}};
                    break;
                case Action::saveShare: entries = {hijacked.entry(10)}; break;
            }
            auto batches = base;
            batches.push_back(shareBatch(p.zone, c.author, c.sequence, entries));
            // One outcome for every order of arrival.
            for (int order = 0; order < 3; ++order) {
                if (order == 1) std::reverse(batches.begin(), batches.end());
                if (order == 2) std::rotate(batches.begin(), batches.begin() + 2, batches.end());
                CloudZoneFold fold;
                for (const auto& b : batches) fold.add(b);
                bool changed = false;
                switch (action) {
                    case Action::saveChild: changed = fold.find(p.zone, "NEW:ruleRecords") != nullptr; break;
                    case Action::deleteChild: changed = fold.find(p.zone, "KEEP:ruleRecords")->isDeleted(); break;
                    case Action::deleteRoot: changed = fold.find(p.zone, kRoot)->isDeleted(); break;
                    case Action::saveShare: changed = fold.share(p.zone, share.shareName)->title == "Hijacked"; break;
                }
                EXPECT_EQ(changed, c.counts[static_cast<int>(action)]) << "order " << order;
                // What the removed editor wrote while it could stays (while its Space does).
                if (!fold.find(p.zone, kRoot)->isDeleted()) {
                    const auto* early = fold.find(p.zone, "EARLY:ruleRecords");
                    ASSERT_NE(early, nullptr);
                    EXPECT_EQ(early->entry.fields, R"({"v":"early"})");
                }
            }
        }
    }
}

TEST(CloudShare, VerdictsNameWhyAWriteDoesNotCount) {
    People p;
    CloudShare share;
    CloudZoneFold fold;
    for (const auto& b : sharedSpace(p, share)) fold.add(b);
    const auto judge = [&](const CloudIdentity& who, std::int64_t sequence, const CloudRecordEntry& entry) {
        return fold.judge(p.zone, who.userRecordName(), kDevice, sequence, entry);
    };
    EXPECT_EQ(judge(p.editor, 2, child("N:ruleRecords", 9)), Verdict::counts);
    EXPECT_EQ(judge(p.viewer, 2, child("N:ruleRecords", 9)), Verdict::readOnly);
    EXPECT_EQ(judge(p.removed, 3, child("N:ruleRecords", 9)), Verdict::readOnly);
    EXPECT_EQ(judge(p.stranger, 1, child("N:ruleRecords", 9)), Verdict::notAParticipant);
    EXPECT_EQ(judge(p.editor, 2, {CloudRecordEntry::Kind::deletion, "spaceRecords", kRoot, std::nullopt, 9, ""}),
              Verdict::rootDeletion);
    EXPECT_EQ(judge(p.editor, 2, share.entry(9)), Verdict::shareRecord);
    // A record hanging from a parent nobody may see, or from a root no share has.
    EXPECT_EQ(judge(p.editor, 2, {CloudRecordEntry::Kind::save, "savedRequests", "R:savedRequests",
                                  "GONE:savedRequestCollections", 9, "{}"}),
              Verdict::notAParticipant);
    EXPECT_EQ(judge(p.editor, 2, {CloudRecordEntry::Kind::save, "spaceRecords", "OTHER:spaceRecords", std::nullopt, 9, "{}"}),
              Verdict::notAParticipant);
    // Only one's own acceptance counts, and only of a share that lists one.
    EXPECT_EQ(judge(p.stranger, 1, CloudShare::acceptanceEntry(share.shareName, p.stranger.userRecordName(), 9)),
              Verdict::notAParticipant);
    EXPECT_EQ(judge(p.viewer, 2, CloudShare::acceptanceEntry(share.shareName, p.editor.userRecordName(), 9)),
              Verdict::notAParticipant);
    // An editor who has not accepted writes nothing.
    CloudShare another;
    CloudZoneFold unaccepted;
    unaccepted.add(sharedSpace(p, another).front());
    EXPECT_EQ(unaccepted.judge(p.zone, p.editor.userRecordName(), kDevice, 1, child("N:ruleRecords", 9)),
              Verdict::notAParticipant);
    // The shares a reader folds show who accepted.
    const auto folded = fold.share(p.zone, share.shareName);
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->participant(p.editor.userRecordName())->acceptanceStatus, CloudShareAcceptance::accepted);
    EXPECT_EQ(folded->participant(p.removed.userRecordName())->acceptanceStatus, CloudShareAcceptance::removed);
}

TEST(CloudShare, AnEditorsEntryThatWouldChangeWhatOthersSeeOfTheShareNeverCounts) {
    People p;
    CloudShare share;
    CloudZoneFold fold;
    for (const auto& b : sharedSpace(p, share)) fold.add(b);
    const std::string lowerRoot = "5a0b1c2d-3e4f-4a5b-8c6d-7e8f90a1b2c3:spaceRecords";
    const auto judge = [&](const CloudRecordEntry& entry) {
        return fold.judge(p.zone, p.editor.userRecordName(), kDevice, 2, entry);
    };
    struct Case {
        const char* what;
        CloudRecordEntry entry;
        Verdict verdict;
    };
    const Case cases[] = {
        {"the root deleted under another spelling",
         {CloudRecordEntry::Kind::deletion, "spaceRecords", lowerRoot, kRoot, 9, ""}, Verdict::anotherSpelling},
        {"a record under the root spelled otherwise",
         {CloudRecordEntry::Kind::save, "ruleRecords", "N:ruleRecords", lowerRoot, 9, "{}"}, Verdict::anotherSpelling},
        {"the root hung from itself", {CloudRecordEntry::Kind::save, "spaceRecords", kRoot, kRoot, 9, "{}"},
         Verdict::rootWithParent},
        {"a record named like the editor's acceptance",
         {CloudRecordEntry::Kind::save, "ruleRecords",
          CloudShare::acceptanceRecordName(share.shareName, p.editor.userRecordName()), kRoot, 9, "{}"},
         Verdict::notAnAcceptance},
        {"a deletion that claims another parent",
         {CloudRecordEntry::Kind::deletion, "ruleRecords", "KEEP:ruleRecords", "ELSEWHERE:ruleRecords", 9, ""},
         Verdict::parentMismatch},
        {"a record hung from itself",
         {CloudRecordEntry::Kind::save, "ruleRecords", "KEEP:ruleRecords", "KEEP:ruleRecords", 9, "{}"},
         Verdict::parentLoop},
        {"a record in the one spelling", child("N:ruleRecords", 9), Verdict::counts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judge(c.entry), c.verdict);
    }
    // None of them changes the fold, whatever else arrives, and the editor's acceptance stays.
    auto entries = std::vector<CloudRecordEntry>{};
    for (const auto& c : cases) {
        if (c.verdict != Verdict::counts) entries.push_back(c.entry);
    }
    fold.add(shareBatch(p.zone, p.editor, 2, entries));
    EXPECT_FALSE(fold.find(p.zone, kRoot)->isDeleted());
    EXPECT_FALSE(fold.find(p.zone, kRoot)->entry.parentRecordName);
    EXPECT_FALSE(fold.find(p.zone, "KEEP:ruleRecords")->isDeleted());
    EXPECT_EQ(fold.find(p.zone, "KEEP:ruleRecords")->entry.parentRecordName, kRoot);
    EXPECT_EQ(fold.find(p.zone, lowerRoot), nullptr);
    EXPECT_EQ(fold.share(p.zone, share.shareName)->participant(p.editor.userRecordName())->acceptanceStatus,
              CloudShareAcceptance::accepted);
    EXPECT_EQ(judge(child("M:ruleRecords", 10)), Verdict::counts);
}

// Where a record hangs in a fold, by short names ("A" for "A:ruleRecords"): its
// visible parent, "root", "x" when deleted, "-" when it shows nothing.
std::string placeOf(const CloudZoneFold& fold, const CloudZoneID& zone, const std::string& name) {
    const auto* version = fold.find(zone, name + ":ruleRecords");
    if (!version) return "-";
    if (version->isDeleted()) return "x";
    const auto parent = version->entry.parentRecordName.value_or("");
    if (parent == kRoot) return "root";
    return parent.substr(0, parent.find(':'));
}

// Whether a visible record hangs from the root through the visible records,
// as a participant's reader takes it.
bool hangsFromTheRoot(const CloudZoneFold& fold, const CloudZoneID& zone, std::string name) {
    for (int step = 0; step <= 16; ++step) {
        if (name == kRoot) return true;
        const auto* version = fold.find(zone, name);
        if (!version || !version->entry.parentRecordName) return false;
        name = *version->entry.parentRecordName;
    }
    return false;
}

// A participant's version counts only where, with the versions that count
// beside it, its record hangs from a root: not when it hangs its record from
// itself (a loop of one or more records, in one batch, across batches, or
// closed by two participants at once), and not once later moves leave it
// deeper than any reader follows. The record keeps the place it had,
// whatever order the batches arrive in.
TEST(CloudShare, AParticipantsVersionThatHangsFromNoRootCountsForNothing) {
    People p;
    const CloudIdentity second = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    CloudShare share = CloudShare::make({kRoot, p.zone}, "Team", p.owner.keys());
    share.setParticipant(p.editor.keys(), CloudSharePermission::readWrite, {});
    share.setParticipant(second.keys(), CloudSharePermission::readWrite, {});
    const auto accept = [&](const CloudIdentity& who) {
        return shareBatch(p.zone, who, 1, {CloudShare::acceptanceEntry(share.shareName, who.userRecordName(), 3)});
    };
    const std::vector<CloudBatch> base{
        shareBatch(p.zone, p.owner, 1, {root(1), child("K:ruleRecords", 2), share.entry(2)}), accept(p.editor),
        accept(second)};
    // `name` saved under `parent` ("" for the root).
    const auto at = [](const std::string& name, const std::string& parent, std::int64_t lamport) {
        return CloudRecordEntry{CloudRecordEntry::Kind::save, "ruleRecords", name + ":ruleRecords",
                                parent.empty() ? kRoot : parent + ":ruleRecords", lamport, "{}"};
    };
    const auto gone = [](const std::string& name, const std::string& parent, std::int64_t lamport) {
        return CloudRecordEntry{CloudRecordEntry::Kind::deletion, "ruleRecords", name + ":ruleRecords",
                                parent.empty() ? kRoot : parent + ":ruleRecords", lamport, ""};
    };
    const auto editor = [&](std::int64_t sequence, std::vector<CloudRecordEntry> entries) {
        return shareBatch(p.zone, p.editor, sequence, std::move(entries));
    };
    const auto other = [&](std::int64_t sequence, std::vector<CloudRecordEntry> entries) {
        return shareBatch(p.zone, second, sequence, std::move(entries));
    };
    // Two chains under K, "X1".."X11" and "Y1".."Y4", and V under Y4, 6 steps below the root. X11 counts
    // in a round after V's: moving Y1 under it takes V 17 steps down, past the 16 a chain is followed.
    std::vector<CloudRecordEntry> chains;
    const auto chain = [&](const std::string& prefix, int length, std::int64_t lamport) {
        for (int i = 1; i <= length; ++i) {
            chains.push_back(at(prefix + std::to_string(i), i == 1 ? "K" : prefix + std::to_string(i - 1), lamport + i));
        }
    };
    chain("X", 11, 10);
    chain("Y", 4, 30);

    struct Case {
        const char* what;
        std::vector<CloudBatch> batches;
        std::vector<std::pair<std::string, std::string>> places;  // record, where it hangs
    };
    const Case cases[] = {
        {"a record saved as its own parent", {editor(2, {at("K", "K", 10)})}, {{"K", "root"}}},
        {"a new record and the one it hangs from saved under each other in one batch",
         {editor(2, {at("K", "A", 10), at("A", "K", 11)})},
         {{"K", "root"}, {"A", "K"}}},
        {"two records under each other across two batches",
         {editor(2, {at("A", "K", 10)}), editor(3, {at("K", "A", 20)})},
         {{"K", "root"}, {"A", "K"}}},
        {"a loop of four records",
         {editor(2, {at("A", "K", 10), at("B", "A", 11), at("C", "B", 12)}), editor(3, {at("K", "C", 20)})},
         {{"K", "root"}, {"A", "K"}, {"B", "A"}, {"C", "B"}}},
        {"two participants closing one loop at once: the earlier move stands",
         {editor(2, {at("A", "", 10)}), other(2, {at("B", "", 11)}), editor(3, {at("A", "B", 20)}),
          other(3, {at("B", "A", 21)})},
         {{"A", "B"}, {"B", "root"}}},
        {"a chain a later move takes deeper than readers follow",
         {editor(2, chains), other(2, {at("V", "Y4", 50)}), editor(3, {at("Y1", "X11", 60)})},
         {{"Y1", "X11"}, {"Y4", "Y3"}, {"V", "-"}}},
        {"a participant's record under another participant's",
         {editor(2, {at("A", "K", 10)}), other(2, {at("B", "A", 11)})},
         {{"A", "K"}, {"B", "A"}}},
        {"a record moved under its sibling",
         {editor(2, {at("A", "", 10), at("B", "", 11)}), editor(3, {at("A", "B", 12)})},
         {{"A", "B"}, {"B", "root"}}},
        {"a record deleted with what hangs from it",
         {editor(2, {at("B", "K", 10)}), other(2, {gone("B", "K", 12), gone("K", "", 13)})},
         {{"K", "x"}, {"B", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto batches = base;
        batches.insert(batches.end(), c.batches.begin(), c.batches.end());
        std::mt19937 shuffler(7);
        for (int order = 0; order < 5; ++order) {
            SCOPED_TRACE("order " + std::to_string(order));
            if (order == 1) std::reverse(batches.begin(), batches.end());
            if (order >= 2) std::shuffle(batches.begin(), batches.end(), shuffler);
            CloudZoneFold fold;
            for (const auto& b : batches) fold.add(b);
            for (const auto& [name, place] : c.places) EXPECT_EQ(placeOf(fold, p.zone, name), place) << name;
            for (const auto& [key, version] : fold.visible()) {
                if (version.entry.recordType != "ruleRecords") continue;
                EXPECT_TRUE(hangsFromTheRoot(fold, p.zone, key.second)) << key.second;
            }
        }
    }
}

TEST(CloudShare, AClosedSpanCountsOnlyTheBatchesItsHashLeadsTo) {
    People p;
    CloudShare share = CloudShare::make({kRoot, p.zone}, "Team", p.owner.keys());
    share.setParticipant(p.editor.keys(), CloudSharePermission::readWrite, {});
    const auto accepted = shareBatch(p.zone, p.editor, 1, {CloudShare::acceptanceEntry(share.shareName, p.editor.userRecordName(), 3)});
    auto edit = shareBatch(p.zone, p.editor, 2, {child("KEEP:ruleRecords", 4, R"({"v":"editor"})")});
    edit.hash = std::string(64, 'a');
    // Removed after the owner read both batches: the span ends at batch 2 with its hash.
    share.removeParticipant(p.editor.userRecordName(), {{kDevice, 2}}, {{kDevice, edit.hash}});
    EXPECT_EQ(CloudShare::fromFields(share.fields(), p.zone, share.shareName), share) << "the hashes travel with the share";
    auto rewritten = edit;
    rewritten.hash = std::string(64, 'b');
    rewritten.entries = {child("KEEP:ruleRecords", 5, R"({"v":"rewritten"})")};
    auto later = shareBatch(p.zone, p.editor, 3, {child("KEEP:ruleRecords", 6, R"({"v":"later"})")});
    later.hash = std::string(64, 'c');
    struct Case {
        const char* what;
        std::vector<CloudBatch> editors;
        std::string fields;
    };
    const Case cases[] = {
        {"the batches the owner read", {accepted, edit}, R"({"v":"editor"})"},
        {"batch 2 rewritten", {accepted, rewritten}, R"({"v":"owner"})"},
        {"batch 2 rewritten, batch 3 after it", {accepted, rewritten, later}, R"({"v":"owner"})"},
        {"a batch after the end", {accepted, edit, later}, R"({"v":"editor"})"},
        {"batch 2 not read yet", {accepted}, R"({"v":"owner"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CloudZoneFold fold;
        fold.add(shareBatch(p.zone, p.owner, 1, {root(1), child("KEEP:ruleRecords", 2), share.entry(2)}));
        for (const auto& b : c.editors) fold.add(b);
        EXPECT_EQ(fold.find(p.zone, "KEEP:ruleRecords")->entry.fields, c.fields);
    }
}

TEST(CloudShare, OnlyCountedStampsRaiseTheClockAndNoneCountsFarPastTheOwners) {
    People p;
    CloudShare share;
    CloudZoneFold fold;
    for (const auto& b : sharedSpace(p, share)) fold.add(b);
    const auto highest = fold.highestLamport();
    EXPECT_EQ(highest, 4);
    fold.add(shareBatch(p.zone, p.viewer, 2, {child("KEEP:ruleRecords", CloudBatchFile::maximumStamp, R"({"v":"viewer"})")}));
    // The owner's highest stamp is 2.
    fold.add(shareBatch(p.zone, p.editor, 2, {child("KEEP:ruleRecords", 2 + CloudZoneFold::stampReach + 1, R"({"v":"far"})")}));
    EXPECT_EQ(fold.highestLamport(), highest);
    EXPECT_EQ(fold.find(p.zone, "KEEP:ruleRecords")->entry.fields, R"({"v":"owner"})");
    fold.add(shareBatch(p.zone, p.editor, 3, {child("KEEP:ruleRecords", 2 + CloudZoneFold::stampReach, R"({"v":"near"})")}));
    EXPECT_EQ(fold.find(p.zone, "KEEP:ruleRecords")->entry.fields, R"({"v":"near"})");
    EXPECT_EQ(fold.highestLamport(), 2 + CloudZoneFold::stampReach);
    // The owner's stamps count as signed, however far ahead: what a fold shows is its batches' alone.
    fold.add(shareBatch(p.zone, p.owner, 3, {child("KEEP:ruleRecords", CloudBatchFile::maximumStamp, R"({"v":"owner far"})")}));
    EXPECT_EQ(fold.find(p.zone, "KEEP:ruleRecords")->entry.fields, R"({"v":"owner far"})");
    EXPECT_EQ(fold.highestLamport(), CloudBatchFile::maximumStamp);
}

TEST(CloudShare, AParticipantsWritesCountInsideTheSpansItWasAllowedToWrite) {
    People p;
    CloudShare share = CloudShare::make({kRoot, p.zone}, "Team", p.owner.keys());
    const auto& name = p.editor.userRecordName();
    // Invited as an editor, lowered after reading d1 up to 2, raised after
    // reading d1 up to 3 and d2 up to 1, removed after reading d1 up to 5 and d2 up to 2.
    share.setParticipant(p.editor.keys(), CloudSharePermission::readWrite, {});
    share.setParticipant(p.editor.keys(), CloudSharePermission::readOnly, {{kDevice, 2}});
    share.setParticipant(p.editor.keys(), CloudSharePermission::readWrite, {{kDevice, 3}, {kOtherDevice, 1}});
    const CloudShare raised = share;
    share.removeParticipant(name, {{kDevice, 5}, {kOtherDevice, 2}});
    struct Case {
        const std::string& device;
        std::int64_t sequence;
        bool whileRaised;
        bool afterRemoval;
    };
    const Case cases[] = {
        {kDevice, 1, true, true},        {kDevice, 2, true, true},          {kDevice, 3, false, false},
        {kDevice, 4, true, true},        {kDevice, 5, true, true},          {kDevice, 6, true, false},
        {kOtherDevice, 1, false, false}, {kOtherDevice, 2, true, true},     {kOtherDevice, 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.substr(0, 1) + std::to_string(c.sequence));
        EXPECT_EQ(raised.participant(name)->mayWrite(c.device, c.sequence), c.whileRaised);
        EXPECT_EQ(share.participant(name)->mayWrite(c.device, c.sequence), c.afterRemoval);
    }
    // The spans travel with the share.
    const auto again = CloudShare::fromFields(share.fields(), p.zone, share.shareName);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, share);
    // Invited again after the removal: pending until it accepts again.
    share.setParticipant(p.editor.keys(), CloudSharePermission::readOnly, {{kDevice, 7}});
    EXPECT_EQ(share.participant(name)->acceptanceStatus, CloudShareAcceptance::pending);
    EXPECT_FALSE(share.participant(name)->mayWrite(kDevice, 8));
}

TEST(CloudShare, SharesFromOtherPeoplesBatchesAreCheckedBeforeTheyCount) {
    People p;
    CloudShare share = CloudShare::make({kRoot, p.zone}, "Team", p.owner.keys());
    share.setParticipant(p.editor.keys(), CloudSharePermission::readWrite, {{kDevice, 1}});
    const std::string good = share.fields();
    ASSERT_TRUE(CloudShare::fromFields(good, p.zone, share.shareName));
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{"},
        {"another name", replaced(share.shareName, "share-00000000-0000-4000-8000-000000000000")},
        {"a name that does not match its key", replaced(p.editor.userRecordName(), p.viewer.userRecordName())},
        {"the editor as owner", replaced(R"("role":3)", R"("role":1)")},
        {"the editor accepted by the owner's hand", replaced(R"("acceptanceStatus":1)", R"("acceptanceStatus":2)")},
        {"an unknown permission", replaced(R"("permission":3)", R"("permission":7)")},
        {"a span of a device that is no device", replaced(kDevice, "d")},
        {"a negative sequence", replaced(R"(":1})", R"(":-1})")},
        {"another format", replaced(R"("format":1)", R"("format":2)")},
        {"no participants", replaced(R"("participants":[)", R"("participants":7,"x":[)")},
    };
    for (const auto& [what, fields] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(CloudShare::fromFields(fields, p.zone, share.shareName));
    }
    // A share in a zone whose owner it does not list as owner.
    EXPECT_FALSE(CloudShare::fromFields(good, {p.viewer.userRecordName(), "Space-test"}, share.shareName));
}

TEST(CloudShare, URLsNameContainerOwnerZoneAndShare) {
    People p;
    const CloudShare share = CloudShare::make({kRoot, p.zone}, "Team", p.owner.keys());
    const std::string url = share.url(test::kContainerID);
    EXPECT_EQ(url, "vyre-share://iCloud.com.vyre.Vyre/" + p.owner.userRecordName() + "/Space-test/" + share.shareName);
    EXPECT_EQ(CloudShareURL::parse(url), (CloudShareURL{std::string(test::kContainerID), p.zone, share.shareName}));
    const std::string prefix = "vyre-share://iCloud.com.vyre.Vyre/" + p.owner.userRecordName() + "/";
    for (const std::string& bad : {std::string("https://x/y/z/w"), prefix + "Space-test", prefix + "../x/" + share.shareName,
                                  prefix + "Space-test/" + share.shareName + "/more", prefix + "Space-test/share-1",
                                  "vyre-share://a b/" + p.owner.userRecordName() + "/Space-test/" + share.shareName,
                                  "vyre-share://iCloud.com.vyre.Vyre/owner/Space-test/" + share.shareName}) {
        EXPECT_FALSE(CloudShareURL::parse(bad)) << bad;
    }
}

TEST(CloudShareArchive, ArchivesReadBackAsTheirOneClass) {
    People p;
    CloudShare share = CloudShare::make({kRoot, p.zone}, "Team", p.owner.keys());
    share.setParticipant(p.editor.keys(), CloudSharePermission::readWrite, {});
    share.setParticipant(p.viewer.keys(), CloudSharePermission::readOnly, {});
    share.currentUserRecordName = p.editor.userRecordName();
    // As a reader that folded the editor's acceptance has it.
    share.participant(p.editor.userRecordName())->acceptanceStatus = CloudShareAcceptance::accepted;
    const auto metadata = CloudShareMetadata::of(share, std::string(test::kContainerID), p.editor.userRecordName(), true);
    EXPECT_EQ(metadata.participantStatus, CloudShareAcceptance::accepted);

    const std::string shareBytes = CloudShareArchive::archive(share);
    const std::string metadataBytes = CloudShareArchive::archive(metadata);
    EXPECT_EQ(CloudShareArchive::share(shareBytes), share);
    EXPECT_EQ(CloudShareArchive::shareMetadata(metadataBytes), metadata);

    enum class Expect { decoding, unreadable };
    struct Case {
        const char* what;
        std::string bytes;
        bool asShare;
        Expect expect;
    };
    const Case cases[] = {
        {"metadata read as a share", metadataBytes, true, Expect::decoding},
        {"a share read as metadata", shareBytes, false, Expect::decoding},
        {"not an archive", "plain bytes", true, Expect::decoding},
        {"no bytes", "", false, Expect::decoding},
        {"an archive without its object", R"({"class":"CKShare"})", true, Expect::decoding},
        {"an object that is not a share", R"({"class":"CKShare","object":{"zoneOwner":"x"}})", true, Expect::decoding},
        {"an acceptance of someone the share does not list",
         [&] {
             std::string bytes = shareBytes;
             const auto at = bytes.find(p.editor.userRecordName());
             return bytes.replace(at, p.editor.userRecordName().size(), p.stranger.userRecordName());
         }(),
         true, Expect::decoding},
        {"an empty share archive", R"({"class":"CKShare","object":null})", true, Expect::unreadable},
        {"an empty metadata archive", R"({"class":"CKShareMetadata","object":null})", false, Expect::unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            if (c.asShare) {
                CloudShareArchive::share(c.bytes);
            } else {
                CloudShareArchive::shareMetadata(c.bytes);
            }
            ADD_FAILURE() << "read";
        } catch (const CloudShareArchive::Unreadable&) {
            EXPECT_EQ(c.expect, Expect::unreadable);
        } catch (const CloudShareArchive::DecodingError&) {
            EXPECT_EQ(c.expect, Expect::decoding);
        }
    }
    EXPECT_EQ(CloudShareArchive::Unreadable().what(), std::string(CloudShareArchive::Unreadable::text));
    EXPECT_EQ(CloudShareArchive::Unreadable::text.size(), 63u);
}

TEST(CloudShareMetadata, MetadataThatSaysOtherwiseThanTheFoldedShareIsRefused) {
    People p;
    CloudShare share = CloudShare::make({kRoot, p.zone}, "Team", p.owner.keys());
    share.setParticipant(p.viewer.keys(), CloudSharePermission::readOnly, {});
    const auto folded = CloudShareMetadata::of(share, std::string(test::kContainerID), p.viewer.userRecordName(), false);
    EXPECT_EQ(folded.participantRole, CloudShareRole::privateUser);
    EXPECT_EQ(folded.participantPermission, CloudSharePermission::readOnly);
    EXPECT_EQ(folded.participantStatus, CloudShareAcceptance::pending);
    EXPECT_TRUE(folded.agreesWith(folded));
    const std::pair<const char*, std::function<void(CloudShareMetadata&)>> cases[] = {
        {"another container", [](CloudShareMetadata& m) { m.containerIdentifier = "iCloud.other"; }},
        {"another root", [](CloudShareMetadata& m) { m.hierarchicalRootRecordID->recordName = "X:spaceRecords"; }},
        {"no root", [](CloudShareMetadata& m) { m.hierarchicalRootRecordID.reset(); }},
        {"a raised permission", [](CloudShareMetadata& m) { m.participantPermission = CloudSharePermission::readWrite; }},
        {"another role", [](CloudShareMetadata& m) { m.participantRole = CloudShareRole::owner; }},
        {"another status", [](CloudShareMetadata& m) { m.participantStatus = CloudShareAcceptance::accepted; }},
        {"a public share", [](CloudShareMetadata& m) { m.share.publicPermission = CloudSharePermission::readOnly; }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        auto given = folded;
        change(given);
        EXPECT_FALSE(given.agreesWith(folded));
    }
    // A stranger's metadata of the share lists no part for it; a stopped share none for anyone.
    const auto stranger = CloudShareMetadata::of(share, std::string(test::kContainerID), p.stranger.userRecordName(), false);
    EXPECT_EQ(stranger.participantRole, CloudShareRole::unknown);
    share.stop({});
    const auto stopped = CloudShareMetadata::of(share, std::string(test::kContainerID), p.viewer.userRecordName(), false);
    EXPECT_EQ(stopped.participantStatus, CloudShareAcceptance::removed);
}

// Two accounts over one container folder, each with its data folder.
struct SharedFolder {
    test::ScratchFolder scratch;
    std::filesystem::path folder = scratch.path() / "Container";
    CloudContainer container{folder, std::string(test::kContainerID)};
    struct Person {
        std::filesystem::path data;
        CloudIdentity identity;
        std::string device = UUID::random().lowercaseString();
        CloudAccountCommand::Environment environment{data, std::string(test::kContainerID)};
    };
    Person make(const std::string& name) {
        const auto data = scratch.path() / name;
        std::filesystem::create_directories(data);
        auto identity = CloudIdentity::create(std::string(test::kContainerID), folder);
        container.create();
        container.registerAccount(identity);
        identity.save(data / CloudIdentity::fileName, false);
        return {data, std::move(identity)};
    }
    Person a = make("a");
    Person b = make("b");
    CloudZoneID zone{a.identity.userRecordName(), "Space-" + UUID::random().lowercaseString()};

    // Appends as the person's own device (what its engine does).
    void write(const Person& who, std::vector<CloudRecordEntry> entries) const {
        const CloudJournalID journal{zone, who.identity.userRecordName(), who.device};
        container.append(journal, container.lastWritten(journal, who.identity), entries, who.identity);
    }
    struct Result {
        int status;
        std::string out, err;
    };
    Result run(const Person& who, std::vector<std::string> arguments) const {
        std::ostringstream out, err;
        const int status = CloudAccountCommand::run(arguments, who.environment, out, err);
        return {status, out.str(), err.str()};
    }
};

TEST(CloudShareCommand, AnOwnerInvitesAndRemovesAParticipantWhoSeesOnlyWhileInvited) {
    SharedFolder f;
    const CloudShare made = CloudShare::make({kRoot, f.zone}, "Team", f.a.identity.keys());
    f.write(f.a, {root(1), child("RULE:ruleRecords", 2), made.entry(3)});
    const auto& b = f.b.identity.userRecordName();

    // Before the invitation the folder shows B nothing of the zone.
    EXPECT_TRUE(f.container.fold(f.zone, f.b.identity).visible().empty());
    const auto url = f.run(f.a, {"share", "url", kSpaceID});
    ASSERT_EQ(url.status, 0) << url.err;
    EXPECT_EQ(url.out, made.url(test::kContainerID) + "\n");
    const auto refused = f.run(f.b, {"share", "open", made.url(test::kContainerID), "--out", (f.b.data / "i").string()});
    EXPECT_EQ(refused.status, CloudAccountCommand::exitFailure);
    EXPECT_NE(refused.err.find("has not invited it"), std::string::npos) << refused.err;

    const auto invited = f.run(f.a, {"share", "invite", kSpaceID, b, "--permission", "write"});
    ASSERT_EQ(invited.status, 0) << invited.err;
    const auto listed = f.run(f.a, {"share", "list"});
    EXPECT_NE(listed.out.find(kSpaceID + "  \"Team\"  " + made.url(test::kContainerID)), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  " + b + "  write  pending"), std::string::npos) << listed.out;

    // B reads the whole Space now, and opens the invitation as the app's archive.
    EXPECT_EQ(f.container.fold(f.zone, f.b.identity).find(f.zone, "RULE:ruleRecords")->stamp.lamport, 2);
    const auto opened = f.run(f.b, {"share", "open", made.url(test::kContainerID), "--out", (f.b.data / "i").string()});
    ASSERT_EQ(opened.status, 0) << opened.err;
    // The Space's name and id, which the invitee makes active.
    EXPECT_EQ(opened.out, "Wrote the invitation to \"Team\" (Space " + kSpaceID + ") to " + (f.b.data / "i").string() + ".\n");
    const auto metadata = CloudShareArchive::shareMetadata(readRegularFile(f.b.data / "i"));
    EXPECT_EQ(metadata.containerIdentifier, test::kContainerID);
    EXPECT_EQ(metadata.hierarchicalRootRecordID, (CloudRecordID{kRoot, f.zone}));
    EXPECT_EQ(metadata.participantRole, CloudShareRole::privateUser);
    EXPECT_EQ(metadata.participantPermission, CloudSharePermission::readWrite);
    EXPECT_EQ(metadata.participantStatus, CloudShareAcceptance::pending);
    EXPECT_EQ(metadata.share.currentUserRecordName, b);

    // B accepts and edits; A's fold counts it.
    f.write(f.b, {CloudShare::acceptanceEntry(made.shareName, b, 4), child("RULE:ruleRecords", 5, R"({"v":"b"})")});
    EXPECT_NE(f.run(f.a, {"share", "list"}).out.find(b + "  write  accepted"), std::string::npos);
    EXPECT_EQ(f.container.fold(f.zone, f.a.identity).find(f.zone, "RULE:ruleRecords")->stamp.lamport, 5);

    // Removed: B reads that it is out, then nothing A writes later; its edit stays.
    const auto removed = f.run(f.a, {"share", "remove", kSpaceID, b});
    ASSERT_EQ(removed.status, 0) << removed.err;
    f.write(f.a, {child("LATER:ruleRecords", 9, R"({"v":"later"})")});
    f.write(f.b, {child("RULE:ruleRecords", 10, R"({"v":"after removal"})")});
    const auto seenByB = f.container.fold(f.zone, f.b.identity);
    EXPECT_EQ(seenByB.share(f.zone, made.shareName)->participant(b)->acceptanceStatus, CloudShareAcceptance::removed);
    EXPECT_EQ(seenByB.find(f.zone, "LATER:ruleRecords"), nullptr);
    const auto seenByA = f.container.fold(f.zone, f.a.identity);
    EXPECT_EQ(seenByA.find(f.zone, "LATER:ruleRecords")->stamp.lamport, 9);
    EXPECT_EQ(seenByA.find(f.zone, "RULE:ruleRecords")->stamp.lamport, 5) << "B's edit while invited stays";
    EXPECT_EQ(f.run(f.a, {"share", "open", made.url(test::kContainerID), "--out", (f.a.data / "o").string()}).status, 0);
    EXPECT_EQ(CloudShareArchive::shareMetadata(readRegularFile(f.a.data / "o")).participantRole, CloudShareRole::owner);
}

TEST(CloudShareCommand, CommandsThatCannotBeCarriedOutSayWhy) {
    SharedFolder f;
    const CloudShare made = CloudShare::make({kRoot, f.zone}, "Team", f.a.identity.keys());
    f.write(f.a, {root(1), made.entry(2)});
    const auto& b = f.b.identity.userRecordName();
    const std::string url = made.url(test::kContainerID);
    const std::string out = (f.b.data / "i").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"share"}, CloudAccountCommand::exitUsage, "usage: vyre-cloud share list"},
        {{"share", "invite", kSpaceID, b}, CloudAccountCommand::exitUsage, "needs --permission"},
        {{"share", "invite", kSpaceID, b, "--permission", "admin"}, CloudAccountCommand::exitUsage, "read or write"},
        {{"share", "open", url}, CloudAccountCommand::exitUsage, "needs --out"},
        {{"share", "url"}, CloudAccountCommand::exitUsage, "needs 1 argument"},
        {{"share", "publish", kSpaceID}, CloudAccountCommand::exitUsage, "unknown share command"},
        {{"share", "url", "not-a-space"}, CloudAccountCommand::exitFailure, "is not a Space id"},
        {{"share", "url", "00000000-0000-4000-8000-00000000000A"}, CloudAccountCommand::exitFailure, "is not shared"},
        {{"share", "invite", kSpaceID, "_0123456789abcdef0123456789abcdef01234567", "--permission", "read"},
         CloudAccountCommand::exitFailure, "has signed in to the sync folder"},
        {{"share", "invite", kSpaceID, f.a.identity.userRecordName(), "--permission", "read"},
         CloudAccountCommand::exitFailure, "owner of a share cannot be invited"},
        {{"share", "remove", kSpaceID, b}, CloudAccountCommand::exitFailure, "takes no part"},
        {{"share", "open", "https://example.test/", "--out", out}, CloudAccountCommand::exitFailure, "not a share URL"},
        {{"share", "open", "vyre-share://iCloud.other/" + f.a.identity.userRecordName() + "/" + f.zone.zoneName + "/" +
                               made.shareName,
          "--out", out},
         CloudAccountCommand::exitFailure, "another container"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : c.arguments[0]);
        const auto result = f.run(f.a, c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    // Without an account nothing is shared.
    std::filesystem::remove(f.b.data / CloudIdentity::fileName);
    const auto signedOut = f.run(f.b, {"share", "list"});
    EXPECT_EQ(signedOut.status, CloudAccountCommand::exitFailure);
    EXPECT_NE(signedOut.err.find("No account is signed in"), std::string::npos);
}

// One of the owner's cores: it takes each journal of the zone from where it
// left it, as a core does, and folds what it took.
struct ZoneReader {
    std::map<CloudJournalID, CloudJournalCursor> cursors;
    CloudZoneFold fold;

    void pass(const CloudContainer& container, const CloudZoneID& zone, const CloudIdentity& reader) {
        const auto keys = [&](std::string_view keyID) { return container.readingKey(zone, keyID, reader); };
        for (const auto& journal : container.journals(zone)) {
            const auto read = container.read(journal, cursors[journal], keys);
            for (const auto& batch : read.batches) fold.add(batch);
            cursors[journal] = read.cursor;
        }
    }
    CloudShareAcceptance status(const CloudZoneID& zone, const std::string& share, const std::string& account) const {
        const auto folded = fold.share(zone, share);
        const auto* participant = folded ? folded->participant(account) : nullptr;
        return participant ? participant->acceptanceStatus : CloudShareAcceptance::unknown;
    }
};

// Someone with write access to the folder deletes the last batch the owner's
// vyre-cloud wrote, after every core read it or before one did: the
// program's next change is written after it, the deleted batch is written
// back, and both cores take the change; the one after it too.
TEST(CloudShareCommand, ARemovalLandsOnEveryReaderAfterTheProgramsLastBatchWasDeleted) {
    SharedFolder f;
    const auto viewer = f.make("viewer");
    const auto later = f.make("later");
    test::ScratchFolder home;
    // The owner's data folder, as the program finds it.
    std::filesystem::create_directories(home.path() / "Vyre");
    f.a.identity.save(home.path() / "Vyre" / CloudIdentity::fileName, false);
    const auto program = [&](const std::string& arguments) {
        const auto result = testing::runCommand("XDG_DATA_HOME='" + home.path().string() + "' '" VYRE_CLOUD_PROGRAM
                                                "' share " + arguments + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << arguments << ": " << result.output;
    };
    const auto& editor = f.b.identity.userRecordName();
    const CloudShare made = CloudShare::make({kRoot, f.zone}, "Team", f.a.identity.keys());
    f.write(f.a, {root(1), child("RULE:ruleRecords", 2), made.entry(3)});
    program("invite " + kSpaceID + " " + editor + " --permission write");
    f.write(f.b, {CloudShare::acceptanceEntry(made.shareName, editor, 5)});
    ZoneReader behind, ahead;
    behind.pass(f.container, f.zone, f.a.identity);
    program("invite " + kSpaceID + " " + viewer.identity.userRecordName() + " --permission read");
    ahead.pass(f.container, f.zone, f.a.identity);
    ASSERT_EQ(ahead.status(f.zone, made.shareName, editor), CloudShareAcceptance::accepted);

    // The program's journal: the owner's other than its core's.
    CloudJournalID tool;
    for (const auto& journal : f.container.journals(f.zone, f.a.identity.userRecordName())) {
        if (journal.device != f.a.device) tool = journal;
    }
    ASSERT_EQ(ahead.cursors[tool].sequence, 2);
    ASSERT_EQ(behind.cursors[tool].sequence, 1);
    std::filesystem::remove(f.container.journalFolder(tool) / CloudBatchFile::fileName(2));

    program("remove " + kSpaceID + " " + editor);
    for (auto* reader : {&behind, &ahead}) {
        reader->pass(f.container, f.zone, f.a.identity);
        EXPECT_EQ(reader->cursors[tool].sequence, 3);
        EXPECT_FALSE(reader->cursors[tool].frozen);
        EXPECT_EQ(reader->status(f.zone, made.shareName, editor), CloudShareAcceptance::removed);
        EXPECT_EQ(reader->status(f.zone, made.shareName, viewer.identity.userRecordName()),
                  CloudShareAcceptance::pending);
    }
    EXPECT_EQ(behind.cursors[tool], ahead.cursors[tool]);

    // The change after it follows it on every reader: the program's journal goes on.
    program("invite " + kSpaceID + " " + later.identity.userRecordName() + " --permission read");
    for (auto* reader : {&behind, &ahead}) {
        reader->pass(f.container, f.zone, f.a.identity);
        EXPECT_EQ(reader->cursors[tool].sequence, 4);
        EXPECT_FALSE(reader->cursors[tool].frozen);
        EXPECT_EQ(reader->status(f.zone, made.shareName, later.identity.userRecordName()),
                  CloudShareAcceptance::pending);
        EXPECT_EQ(reader->status(f.zone, made.shareName, editor), CloudShareAcceptance::removed);
    }
}

// A journal of the owner that cannot be read now may hold a newer share than
// the one the program folds: it writes none then, and says why. A
// participant's journal that cannot be read stops nothing of the owner's.
TEST(CloudShareCommand, NoShareIsWrittenWhileAJournalOfTheOwnerCannotBeRead) {
    SharedFolder f;
    const auto viewer = f.make("viewer");
    const CloudShare made = CloudShare::make({kRoot, f.zone}, "Team", f.a.identity.keys());
    f.write(f.a, {root(1), made.entry(2)});
    f.write(f.a, {child("RULE:ruleRecords", 3)});
    const auto& editor = f.b.identity.userRecordName();
    ASSERT_EQ(f.run(f.a, {"share", "invite", kSpaceID, editor, "--permission", "write"}).status, 0);
    f.write(f.b, {CloudShare::acceptanceEntry(made.shareName, editor, 5)});
    const CloudJournalID core{f.zone, f.a.identity.userRecordName(), f.a.device};
    const CloudJournalID editors{f.zone, editor, f.b.device};
    std::filesystem::path unreadable;
    auto files = std::make_shared<test::FaultyFileSystem>();
    files->fails = [&](test::FaultyFileSystem::Operation operation, const std::filesystem::path& path) {
        return operation == test::FaultyFileSystem::Operation::read && path == unreadable ? EIO : 0;
    };
    f.a.environment.files = files;

    unreadable = f.container.journalFolder(editors) / CloudBatchFile::fileName(1);
    const auto removed = f.run(f.a, {"share", "remove", kSpaceID, editor});
    EXPECT_EQ(removed.status, 0) << removed.err;

    unreadable = f.container.journalFolder(core) / CloudBatchFile::fileName(2);
    const auto refused = f.run(f.a, {"share", "invite", kSpaceID, viewer.identity.userRecordName(), "--permission", "read"});
    EXPECT_EQ(refused.status, CloudAccountCommand::exitFailure);
    EXPECT_NE(refused.err.find("cannot be read now (" + unreadable.string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Try again once the folder can be read"), std::string::npos) << refused.err;
    const auto listed = f.run(f.a, {"share", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(editor + "  none  removed"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(viewer.identity.userRecordName()), std::string::npos) << listed.out;

    unreadable.clear();
    EXPECT_EQ(f.run(f.a, {"share", "invite", kSpaceID, viewer.identity.userRecordName(), "--permission", "read"}).status, 0);
}

TEST(CloudContainer, ARotatedKeyHidesLaterBatchesFromWhoeverItLeavesOut) {
    SharedFolder f;
    const auto c = f.make("c");
    f.write(f.a, {root(1)});
    f.container.shareZoneKeys(f.zone, f.b.identity.keys(), f.a.identity);
    f.container.shareZoneKeys(f.zone, c.identity.keys(), f.a.identity);
    f.container.rotateZoneKey(f.zone, {c.identity.keys()}, f.a.identity);
    f.write(f.a, {child("LATER:ruleRecords", 2)});
    const auto later = [&](const CloudIdentity& reader) {
        return f.container.fold(f.zone, reader).find(f.zone, "LATER:ruleRecords") != nullptr;
    };
    EXPECT_TRUE(later(f.a.identity));
    EXPECT_TRUE(later(c.identity));
    EXPECT_FALSE(later(f.b.identity));
    EXPECT_NE(f.container.fold(f.zone, f.b.identity).find(f.zone, kRoot), nullptr);
    // Only the owner hands out its zone's keys.
    EXPECT_THROW(f.container.shareZoneKeys(f.zone, c.identity.keys(), f.b.identity), CloudError);
    EXPECT_THROW(f.container.rotateZoneKey(f.zone, {}, c.identity), CloudError);
}

}  // namespace
}  // namespace vyre
