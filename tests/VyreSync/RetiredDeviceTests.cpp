// A device of the account that is gone for good, with a batch of its journal
// deleted from the folder: the owner still removes people from its shares,
// is told which device to retire before it gives access again, retires it
// with vyre-cloud, and every device then reads what every reader could have
// of that journal, with nothing stuck.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Cloud/CloudJournalEnd.hpp"
#include "Platform/Cloud/CloudShareCommand.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreSync/FolderEngineDevices.hpp"

namespace vyre {
namespace {

using test::Device;
using test::SharedSpace;

std::string whyItFails(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

std::string deviceIDOf(const Device& device) { return CloudDevice::loadOrCreate(device.workspace.folder.path()); }

// vyre-cloud run for the device's account: its status, what it printed and what it said on error.
struct Ran {
    int status = 0;
    std::string out, err;
};
Ran cloud(const Device& device, const std::vector<std::string>& arguments) {
    const CloudAccountCommand::Environment environment{device.workspace.folder.path(),
                                                       PersonalSyncEngine::containerIdentifier()};
    std::ostringstream out, err;
    const int status = CloudAccountCommand::run(arguments, environment, out, err);
    return {status, out.str(), err.str()};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of `text` that starts with `start`, "" when none does.
std::string lineOf(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(start)) return line;
    }
    return "";
}

// The owner's old laptop (a2) made three rules in the shared Space, one batch each, and never comes back;
// the middle batch is deleted from the folder.
struct GoneLaptop : SharedSpace {
    std::string laptop;
    std::vector<UUID> rules;
    std::filesystem::path journal, deleted;
    GoneLaptop() {
        a2.fetch();
        for (int i = 1; i <= 3; ++i) {
            rules.push_back(a2.workspace.addRule(space, UUID::random(), "Laptop's " + std::to_string(i)));
            a2.send();
        }
        a.fetch();
        a2.engine->stop();
        laptop = deviceIDOf(a2);
        journal = container.journalFolder({zone, alice.userRecordName(), laptop});
        std::int64_t last = 0;
        for (const auto& entry : std::filesystem::directory_iterator(journal)) {
            last = std::max(last, CloudBatchFile::sequenceOfFileName(entry.path().filename().string()).value_or(0));
        }
        deleted = journal / CloudBatchFile::fileName(last - 1);
        EXPECT_TRUE(std::filesystem::remove(deleted));
    }
    std::vector<std::string> invite(const std::string& permission) const {
        return {"share", "invite", space.uuidString(), vic.userRecordName(), "--permission", permission};
    }
};

TEST(RetiredDevice, AnOwnerRemovesAnEditorRetiresTheGoneDeviceAndSharesAgain) {
    GoneLaptop t;
    const std::string bob = t.bob.userRecordName();
    const std::string retire = "vyre-cloud device retire " + t.laptop;

    // Taking access away waits on nobody's journal.
    const auto removed = cloud(t.a, {"share", "remove", t.space.uuidString(), bob});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(has(cloud(t.a, {"share", "list"}).out, bob + "  none  removed"));

    // Giving it waits, and says which device to let sync or retire.
    auto refused = cloud(t.a, t.invite("write"));
    EXPECT_EQ(refused.status, CloudAccountCommand::exitFailure);
    for (const std::string& named : {t.laptop, t.deleted.string(), retire}) {
        EXPECT_TRUE(has(refused.err, named)) << named << " in: " << refused.err;
    }

    // A new device of the owner is stuck at the gap, and is told the same way out.
    Device fresh;
    fresh.signIn(CloudIdentity::importText(t.alice.exportText(), t.folder));
    fresh.fetch();
    const std::string stuck = whyItFails([&] { fresh.fetch(); });
    for (const std::string& named : {t.laptop, t.deleted.string(), retire}) {
        EXPECT_TRUE(has(stuck, named)) << named << " in: " << stuck;
    }

    // The removed editor, who can still write the folder, retires the laptop in the owner's name: junk.
    const CloudJournalID laptopsJournal{t.zone, t.alice.userRecordName(), t.laptop};
    const auto endFile = t.container.layout().path(CloudContainerLayout::journalEnd(laptopsJournal));
    writeFileAtomically(endFile, CloudJournalEnd{laptopsJournal, 1, "forged", 0, ""}.text(PersonalSyncEngine::containerIdentifier(), t.bob), 0644);
    EXPECT_EQ(cloud(t.a, t.invite("write")).status, CloudAccountCommand::exitFailure);
    EXPECT_NE(whyItFails([&] { fresh.fetch(); }), "");
    std::filesystem::remove(endFile);

    const auto retired = cloud(t.a, {"device", "retire", t.laptop});
    ASSERT_EQ(retired.status, 0) << retired.err;
    EXPECT_TRUE(has(retired.out, t.zone.zoneName + " ends at batch 1")) << retired.out;
    const auto invited = cloud(t.a, t.invite("write"));
    EXPECT_EQ(invited.status, 0) << invited.err;

    // Every device reads the journal to its end, nothing stuck: what every reader could have stays.
    EXPECT_EQ(whyItFails([&] { fresh.fetch(); }), "");
    EXPECT_EQ(whyItFails([&] { fresh.fetch(); }), "");
    EXPECT_EQ(fresh.ruleName(t.rules[0]), "Laptop's 1");
    EXPECT_FALSE(fresh.ruleName(t.rules[1])) << "deleted with its batch";
    EXPECT_EQ(fresh.ruleName(t.rule), "Hold orders");
    Device another;
    another.signIn(CloudIdentity::importText(t.alice.exportText(), t.folder));
    EXPECT_EQ(whyItFails([&] { another.fetch(); another.fetch(); }), "");
    EXPECT_EQ(another.ruleName(t.rules[0]), "Laptop's 1");
    for (Device* reader : {&t.a, &t.v}) {
        EXPECT_EQ(whyItFails([&] { reader->fetch(); reader->fetch(); }), "");
        EXPECT_EQ(reader->ruleName(t.rules[0]), "Laptop's 1");
    }
    EXPECT_EQ(t.a.ruleName(t.rules[2]), "Laptop's 3") << "a device that had read it keeps it";

    // The laptop found after all: what it would write nobody reads, so it writes nothing and says why, and
    // with a device id of its own it sends what it changed meanwhile.
    t.a2.restart();
    const UUID late = t.a2.workspace.addRule(t.space, UUID::random(), "Laptop's late one");
    const std::string refusedSend = whyItFails([&] { t.a2.send(); });
    EXPECT_TRUE(has(refusedSend, "was retired")) << refusedSend;
    EXPECT_TRUE(has(refusedSend, std::string(CloudDevice::fileName))) << refusedSend;
    std::filesystem::remove(t.a2.workspace.folder.file(std::string(CloudDevice::fileName)));
    t.a2.restart();
    EXPECT_NE(deviceIDOf(t.a2), t.laptop);
    EXPECT_EQ(whyItFails([&] { t.a2.fetch(); t.a2.send(); }), "");
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(late), "Laptop's late one");

    // Vic, an editor now, writes into the Space and the owner takes it.
    const UUID made = t.v.workspace.addRule(t.space, UUID::random(), "Made by Vic");
    EXPECT_EQ(whyItFails([&] { t.v.send(); }), "");
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(made), "Made by Vic");
}

TEST(RetiredDevice, TheDeviceListNamesEachDeviceWithItsLastBatchAndWhenItWasWritten) {
    GoneLaptop t;
    const std::string own = deviceIDOf(t.a);
    auto listed = cloud(t.a, {"device", "list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string laptop = lineOf(listed.out, t.laptop);
    EXPECT_TRUE(has(laptop, "last batch 3 in " + t.zone.zoneName)) << listed.out;
    EXPECT_TRUE(has(laptop, "last written 2")) << "a UTC date: " << laptop;
    EXPECT_TRUE(has(laptop, " UTC")) << laptop;
    EXPECT_FALSE(has(laptop, "retired") || has(laptop, "this data folder")) << laptop;
    EXPECT_TRUE(has(lineOf(listed.out, own), "(this data folder)")) << listed.out;
    EXPECT_TRUE(has(listed.out, "  " + t.zone.zoneName + "  last batch 3  written ")) << listed.out;

    // The editor's device, with its journal in the owner's zone.
    const auto editors = cloud(t.b, {"device", "list"});
    EXPECT_TRUE(has(lineOf(editors.out, deviceIDOf(t.b)), "(this data folder)")) << editors.out;
    EXPECT_TRUE(has(editors.out, "  " + t.zone.zoneName + " of " + t.alice.userRecordName() + "  last batch ")) << editors.out;

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string said;
    };
    const std::vector<Case> refusals{
        {{"device", "retire", own}, CloudAccountCommand::exitFailure, "is a device of this data folder"},
        {{"device", "retire", UUID::random().lowercaseString()}, CloudAccountCommand::exitFailure, "has written to the sync folder"},
        {{"device", "retire", "../" + t.laptop}, CloudAccountCommand::exitFailure, "is not a device id"},
        {{"device", "retire"}, CloudAccountCommand::exitUsage, "retire needs a DEVICE-ID"},
        {{"device", "forget", t.laptop}, CloudAccountCommand::exitUsage, "unknown device command"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.arguments.back());
        const auto ran = cloud(t.a, c.arguments);
        EXPECT_EQ(ran.status, c.status);
        EXPECT_TRUE(has(ran.err, c.said)) << ran.err;
    }
    EXPECT_FALSE(std::filesystem::exists(t.journal / CloudJournalEnd::fileName)) << "nothing retired by a refusal";

    ASSERT_EQ(cloud(t.a, {"device", "retire", t.laptop}).status, 0);
    listed = cloud(t.a, {"device", "list"});
    EXPECT_TRUE(has(lineOf(listed.out, t.laptop), "(retired)")) << listed.out;
    EXPECT_TRUE(has(listed.out, "retired: ends at batch 1")) << listed.out;
    // Retiring again changes nothing.
    const std::string statement = readFile(t.journal / CloudJournalEnd::fileName);
    const auto again = cloud(t.a, {"device", "retire", t.laptop});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(readFile(t.journal / CloudJournalEnd::fileName) == statement);
    EXPECT_TRUE(has(cloud(t.a, {"device", "--help"}).out, "vyre-cloud device retire DEVICE-ID"));
    EXPECT_TRUE(has(cloud(t.a, {"--help"}).out, "vyre-cloud device list|retire"));
}

// The last batch of the owner's laptop has not reached the owner's copy of the folder when the owner retires the
// laptop, and arrives afterwards: nobody reads it there. The laptop, told it was retired, becomes a new device,
// which sends again what it kept beyond its old journal's end, once; `device list` says which batch lies there.
TEST(RetiredDevice, ARetiredDeviceThatBecomesANewOneSendsAgainWhatItKeptBeyondItsEnd) {
    test::TwoAccounts t;
    t.a2.fetch();
    const UUID before = t.a2.workspace.addRule(t.space, UUID::random(), "Before");
    t.a2.send();
    const UUID race = t.a2.workspace.addRule(t.space, UUID::random(), "Race");
    t.a2.send();
    const std::string laptop = deviceIDOf(t.a2);
    const auto journal = t.a2.journalFolder();
    std::int64_t last = 0;
    for (const auto& entry : std::filesystem::directory_iterator(journal)) {
        last = std::max(last, CloudBatchFile::sequenceOfFileName(entry.path().filename().string()).value_or(0));
    }
    // Not carried to this copy of the folder yet.
    const auto inTransit = t.shared.path() / "in transit";
    std::filesystem::rename(journal / CloudBatchFile::fileName(last), inTransit);
    const auto retired = cloud(t.a, {"device", "retire", laptop});
    ASSERT_EQ(retired.status, 0) << retired.err;
    EXPECT_TRUE(has(retired.out, "ends at batch " + std::to_string(last - 1))) << retired.out;
    EXPECT_TRUE(has(retired.out, "may not hold everything " + laptop + " wrote (it last wrote here ")) << retired.out;
    EXPECT_TRUE(has(retired.out, "they arrive when it next syncs, as a new device")) << retired.out;
    std::filesystem::rename(inTransit, journal / CloudBatchFile::fileName(last));
    t.a.fetch();
    EXPECT_EQ(t.a.ruleName(before), "Before");
    EXPECT_FALSE(t.a.ruleName(race)) << "beyond the end";

    // The laptop, started again, is told it was retired, and does what it is told.
    const UUID after = t.a2.workspace.addRule(t.space, UUID::random(), "After");
    EXPECT_TRUE(has(whyItFails([&] { t.a2.send(); }), "was retired by its account"));
    t.a2.restart([&] { std::filesystem::remove(t.a2.workspace.folder.file(std::string(CloudDevice::fileName))); });
    runOnMain(t.a2.engine->synchronizeChanges());
    ASSERT_NE(deviceIDOf(t.a2), laptop);
    const auto renewed = t.a2.journalFolder();
    const auto batchesOf = [](const std::filesystem::path& folder) {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) count += entry.path().extension() == ".batch";
        return count;
    };
    const auto sent = batchesOf(renewed);
    runOnMain(t.a2.engine->synchronizeChanges());
    EXPECT_EQ(batchesOf(renewed), sent) << "sent again once";
    for (Device* reader : {&t.a, &t.a2}) {
        reader->fetch();
        EXPECT_EQ(reader->ruleName(race), "Race");
        EXPECT_EQ(reader->ruleName(after), "After");
    }
    const auto listed = cloud(t.a, {"device", "list"});
    EXPECT_TRUE(has(listed.out, "retired: ends at batch " + std::to_string(last - 1) + " (batch " +
                                    std::to_string(last) + " beyond the end, read by nobody"))
        << listed.out;
}

}  // namespace
}  // namespace vyre
