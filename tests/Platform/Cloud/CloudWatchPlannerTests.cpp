// The watch's decisions, without the kernel: a made-up folder tree stands
// in for the container folder, and its steps are carried out as the
// watch's thread carries them out.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/CloudWatchPlanner.hpp"

namespace vyre {
namespace {

namespace fs = std::filesystem;
using Identity = CloudWatchPlanner::Identity;
using Step = CloudWatchPlanner::Step;

const std::string kZoneOwner = "_" + std::string(40, 'a');
const std::string kWriter = "_" + std::string(40, 'b');
const fs::path kZone = fs::path("zones") / kZoneOwner / "Space-team";
const fs::path kJournals = kZone / "journals";
const fs::path kAuthorFolder = kJournals / kWriter;

std::string journalName(int index) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", index);
    return text;
}

// FolderTree as the watch's thread would find them, and what it did.
struct FolderTree {
    std::map<fs::path, Identity> there;
    std::set<int> watches;  // as the kernel holds them
    std::vector<fs::path> reports;
    int ticks = 0;
    std::size_t systemLimit = std::numeric_limits<std::size_t>::max();
    std::uint64_t nextInode = 1;
    int nextWatch = 1;

    FolderTree() { make({}); }

    // The folder and those above it, the container folder first.
    void make(const fs::path& folder) {
        if (!there.contains(fs::path())) there[fs::path()] = {1, nextInode++};
        for (fs::path at; const auto& part : folder) {
            at /= part;
            if (!there.contains(at)) there[at] = {1, nextInode++};
        }
    }
    // The folders in one, by name.
    std::vector<std::string> in(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& [path, identity] : there) {
            if (path.parent_path() == folder) names.push_back(path.filename().string());
        }
        return names;
    }
    void carryOut(CloudWatchPlanner& planner) {
        while (const auto step = planner.next()) {
            switch (step->action) {
                case Step::Action::add: {
                    const auto found = there.find(step->relative);
                    if (found == there.end()) {
                        planner.notAdded();
                        break;
                    }
                    if (planner.watches(found->second)) {
                        planner.notAdded(CloudWatchPlanner::Refusal::watchedElsewhere, found->second);
                        break;
                    }
                    if (watches.size() >= systemLimit) {
                        planner.notAdded(CloudWatchPlanner::Refusal::systemLimit);
                        break;
                    }
                    const int watch = nextWatch++;
                    watches.insert(watch);
                    planner.added(watch, found->second,
                                  step->kind == CloudWatchPlanner::Kind::author ? in(step->relative)
                                                                                 : std::vector<std::string>{});
                    break;
                }
                case Step::Action::remove: watches.erase(step->watch); break;
                case Step::Action::report:
                    if (step->tick) {
                        ++ticks;
                    } else {
                        reports.push_back(step->relative);
                    }
                    break;
            }
        }
    }
    void tick(CloudWatchPlanner& planner) {
        std::vector<fs::path> gone;
        for (const auto& top : planner.tops()) {
            const auto found = there.find(top.relative);
            if (found == there.end() || found->second != top.identity) gone.push_back(top.relative);
        }
        planner.tick(gone);
        carryOut(planner);
    }
};

// The watch of a watched folder.
int watchOf(const CloudWatchPlanner& planner, const fs::path& relative) {
    for (const auto& watched : planner.all()) {
        if (watched.relative == relative) return watched.watch;
    }
    ADD_FAILURE() << relative << " is not watched";
    return -1;
}

// The folder above the zones folder (and the container folder above it), watched for what happens to it.
const fs::path kGuard = "zones";

CloudWatchPlan readerPlan(std::vector<std::string> known = {}) {
    return {{fs::path("zones") / kZoneOwner, kZone, kJournals}, {{kAuthorFolder, std::move(known)}}};
}

std::set<fs::path> journalsOf(const std::set<fs::path>& watched) {
    std::set<fs::path> journals;
    for (const auto& folder : watched) {
        if (folder.parent_path() == kAuthorFolder) journals.insert(folder);
    }
    return journals;
}

TEST(CloudWatchPlanner, WatchesThePlannedFoldersAndAnAuthorsJournalsReadBeforeFirst) {
    FolderTree folders;
    for (int i = 0; i < 20; ++i) folders.make(kAuthorFolder / journalName(i));
    folders.make(kAuthorFolder / "not-a-device");
    folders.make(kJournals / ("_" + std::string(40, 'c')));  // an author nobody plans
    folders.make(kZone / "keys" / "id");
    test::CloudLogCapture log;
    CloudWatchPlanner planner("/container", 1024);
    planner.take(readerPlan({journalName(19), journalName(18)}));
    folders.carryOut(planner);

    const auto watched = planner.watched();
    const auto journals = journalsOf(watched);
    EXPECT_EQ(journals.size(), CloudWatchPlanner::maximumJournalsPerAuthor);
    EXPECT_TRUE(journals.contains(kAuthorFolder / journalName(19)));
    EXPECT_TRUE(journals.contains(kAuthorFolder / journalName(18)));
    EXPECT_EQ(watched.size(), 6 + CloudWatchPlanner::maximumJournalsPerAuthor);
    EXPECT_TRUE(watched.contains(kGuard));
    EXPECT_TRUE(watched.contains(fs::path()));
    EXPECT_FALSE(watched.contains(kAuthorFolder / "not-a-device"));
    EXPECT_FALSE(watched.contains(kZone / "keys"));
    EXPECT_EQ(folders.watches.size(), watched.size());
    EXPECT_TRUE(folders.reports.empty()) << "the owner looks after handing over its first plan";
    EXPECT_EQ(log.count("watches 16 journals of /container/" + kAuthorFolder.string()), 1u);

    // A journal read before that was not watched takes the place of one that was not read.
    planner.take(readerPlan({journalName(19), journalName(18), journalName(17)}));
    folders.carryOut(planner);
    EXPECT_TRUE(planner.watched().contains(kAuthorFolder / journalName(17)));
    EXPECT_EQ(journalsOf(planner.watched()).size(), CloudWatchPlanner::maximumJournalsPerAuthor);
    EXPECT_EQ(folders.watches.size(), planner.count());
}

TEST(CloudWatchPlanner, APlannedFolderMadeLaterIsTakenUpWhenItsParentReportsIt) {
    FolderTree folders;
    folders.make(kZone);
    CloudWatchPlanner planner("/container", 1024);
    planner.take(readerPlan());
    folders.carryOut(planner);
    EXPECT_EQ(planner.watched(), (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner, kZone}));

    // The journals folder, with an author's folder and a journal in it, made at once.
    folders.make(kAuthorFolder / journalName(1));
    const int zoneWatch = watchOf(planner, kZone);
    planner.event({zoneWatch, "journals", true, true, false, false, false});
    folders.carryOut(planner);
    EXPECT_EQ(planner.watched(), (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner, kZone, kJournals,
                                                     kAuthorFolder, kAuthorFolder / journalName(1)}));
    EXPECT_EQ(folders.reports, std::vector<fs::path>{fs::path("/container") / kZone / "journals"});

    // Names starting with "." are no one's: nothing is reported of them.
    folders.reports.clear();
    planner.event({zoneWatch, ".journals.tmp", false, true, false, false, false});
    folders.carryOut(planner);
    EXPECT_TRUE(folders.reports.empty());
}

TEST(CloudWatchPlanner, AFolderMovedAwayIsWatchedNoMoreAndTheOneInItsPlaceIsAtATick) {
    FolderTree folders;
    folders.make(kAuthorFolder / journalName(1));
    CloudWatchPlanner planner("/container", 1024);
    planner.take(readerPlan());
    folders.carryOut(planner);
    ASSERT_EQ(planner.count(), 7u);

    // The journals folder moved out of the zone's: it and what is below it are no longer watched.
    const int zoneWatch = watchOf(planner, kZone);
    planner.event({zoneWatch, "journals", true, false, true, false, false});
    folders.carryOut(planner);
    EXPECT_EQ(planner.watched(), (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner, kZone}));
    EXPECT_EQ(folders.watches.size(), 4u);

    // The zones folder replaced by another: the tick finds the topmost folder another, and takes the plan up anew.
    for (auto it = folders.there.begin(); it != folders.there.end();) it = folders.there.erase(it);
    folders.make(kAuthorFolder / journalName(2));
    folders.tick(planner);
    EXPECT_EQ(folders.ticks, 1);
    EXPECT_EQ(planner.watched(), (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner, kZone, kJournals,
                                                     kAuthorFolder, kAuthorFolder / journalName(2)}));
    EXPECT_EQ(folders.watches.size(), planner.count());
}

TEST(CloudWatchPlanner, KeepsToItsBoundAndSaysSoOnce) {
    FolderTree folders;
    folders.make(kAuthorFolder / journalName(1));
    const fs::path other = fs::path("zones") / kZoneOwner / "Space-other";
    folders.make(other / "journals");
    test::CloudLogCapture log;
    CloudWatchPlanner planner("/container", 5);
    auto plan = readerPlan();
    plan.folders.insert(plan.folders.begin() + 1, {other, other / "journals"});
    planner.take(plan);
    folders.carryOut(planner);
    EXPECT_EQ(planner.watched(),
              (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner, other, other / "journals"}));
    folders.tick(planner);
    EXPECT_EQ(planner.count(), 5u) << "no room at a tick";
    EXPECT_EQ(log.count("watches 5 folders of /container, as many as it may"), 1u);

    // A zone no longer planned makes room for the other (not for its author: the bound holds).
    planner.take(readerPlan());
    folders.carryOut(planner);
    EXPECT_EQ(planner.watched(), (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner, kZone, kJournals}));
    EXPECT_EQ(log.count("as many as it may"), 1u) << "said once";
}

// A later plan that lets an author have more journals takes up those its
// folder listed, after the ones read before; one that lets it have fewer
// lets go of those not read before first.
TEST(CloudWatchPlanner, ALaterPlanThatLetsAnAuthorMoreOrFewerJournalsWatchesAsManyAsItMay) {
    FolderTree folders;
    for (int i = 1; i <= 3; ++i) folders.make(kAuthorFolder / journalName(i));
    CloudWatchPlanner planner("/container", 1024);
    auto plan = readerPlan({journalName(2)});
    plan.journalsPerAuthor = 1;
    planner.take(plan);
    folders.carryOut(planner);
    EXPECT_EQ(journalsOf(planner.watched()), (std::set<fs::path>{kAuthorFolder / journalName(2)}));
    plan.journalsPerAuthor = 3;
    planner.take(plan);
    folders.carryOut(planner);
    EXPECT_EQ(journalsOf(planner.watched()).size(), 3u);
    EXPECT_EQ(folders.watches.size(), planner.count());
    plan.journalsPerAuthor = 1;
    planner.take(plan);
    folders.carryOut(planner);
    EXPECT_EQ(journalsOf(planner.watched()), (std::set<fs::path>{kAuthorFolder / journalName(2)}));
    EXPECT_EQ(folders.watches.size(), planner.count());
}

// Of folders and of an author's journals alike: what the user's budget of
// watches (or the bound) turned down is taken up at a tick once there is room.
TEST(CloudWatchPlanner, WhatTheSystemsLimitLeftOutIsTakenUpAtATickOnceThereIsRoom) {
    struct Case {
        const char* what;
        std::size_t systemLimit, bound;
    };
    const std::vector<Case> cases{
        {"the budget spent at the zone's folder", 3, 1024},
        {"the budget spent at a journal", 6, 1024},
        {"the bound reached at a journal", std::numeric_limits<std::size_t>::max(), 7},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        FolderTree folders;
        folders.systemLimit = each.systemLimit;
        folders.make(kAuthorFolder / journalName(1));
        folders.make(fs::path("zones") / kZoneOwner / "Space-gone");
        test::CloudLogCapture log;
        CloudWatchPlanner planner("/container", each.bound);
        // Another zone of the account, read first.
        auto plan = readerPlan();
        if (each.bound < 1024) plan.folders.insert(plan.folders.begin() + 1, fs::path("zones") / kZoneOwner / "Space-gone");
        planner.take(plan);
        folders.carryOut(planner);
        EXPECT_EQ(planner.count(), std::min(each.systemLimit, each.bound));
        EXPECT_EQ(log.count(each.bound < 1024 ? "as many as it may" : "the system's limit"), 1u);
        // Room again: the budget given back, or a zone gone from the plan.
        folders.systemLimit = std::numeric_limits<std::size_t>::max();
        planner.take(readerPlan());
        folders.carryOut(planner);
        folders.tick(planner);
        EXPECT_EQ(planner.watched(), (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner, kZone, kJournals,
                                                         kAuthorFolder, kAuthorFolder / journalName(1)}));
        EXPECT_EQ(folders.watches.size(), planner.count());
        EXPECT_EQ(folders.ticks, 1);
    }
}

TEST(CloudWatchPlanner, ALaterPlanDropsWhatItNoLongerNamesAndReportsWhatItAdds) {
    FolderTree folders;
    folders.make(kAuthorFolder / journalName(1));
    const fs::path other = fs::path("zones") / kZoneOwner / "Space-other";
    folders.make(other);
    CloudWatchPlanner planner("/container", 1024);
    planner.take(readerPlan());
    folders.carryOut(planner);
    const auto before = folders.watches;

    // The same plan again changes nothing.
    planner.take(readerPlan());
    folders.carryOut(planner);
    EXPECT_EQ(folders.watches, before);

    planner.take({{fs::path("zones") / kZoneOwner, other}, {}});
    folders.carryOut(planner);
    EXPECT_EQ(planner.watched(), (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner, other}));
    EXPECT_EQ(folders.watches.size(), 4u);
    EXPECT_EQ(folders.reports, std::vector<fs::path>{fs::path("/container") / other}) << "folders it may not have read";
}

TEST(CloudWatchPlanner, WatchesOneFolderOnceHoweverReachedAndAllAfreshAfterLostEvents) {
    FolderTree folders;
    folders.make(kAuthorFolder / journalName(1));
    folders.there[kZone] = folders.there[fs::path("zones") / kZoneOwner];  // one folder at two places
    CloudWatchPlanner planner("/container", 1024);
    planner.take(readerPlan());
    folders.carryOut(planner);
    EXPECT_FALSE(planner.watched().contains(kZone));
    EXPECT_EQ(planner.watched(), (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner}))
        << "nothing below a folder not watched";

    // The thread drops every watch with the kernel's queue.
    const auto before = planner.watched();
    folders.watches.clear();
    planner.overflowed();
    folders.carryOut(planner);
    EXPECT_EQ(planner.watched(), before);
    EXPECT_EQ(folders.watches.size(), before.size());
    EXPECT_EQ(folders.reports,
              (std::vector<fs::path>{fs::path("/container") / "zones" / kZoneOwner, fs::path("/container")}))
        << "each folder a reader reads taken up anew, then the container folder";

    // Once the other way to it ends, the folder is watched at its own place.
    folders.there[fs::path("zones") / kZoneOwner] = {1, folders.nextInode++};
    planner.event({watchOf(planner, fs::path("zones") / kZoneOwner), "", false, false, false, true, false});
    folders.carryOut(planner);
    planner.event({watchOf(planner, kGuard), kZoneOwner, true, true, false, false, false});
    folders.carryOut(planner);
    EXPECT_EQ(planner.watched(), (std::set<fs::path>{fs::path(), kGuard, fs::path("zones") / kZoneOwner, kZone, kJournals,
                                                     kAuthorFolder, kAuthorFolder / journalName(1)}));
}

// A burst in one watched folder is reported as it starts, then as one report
// a window while it goes on; what was quiet in a window is reported no more,
// and its next change is reported at once again. A folder with more than a
// burst's events in a window is watched no more until its end (the kernel
// sends no more of them), then watched afresh and reported whole.
TEST(CloudWatchPlanner, ABurstInOneFolderIsOneReportAWindow) {
    struct Change {
        std::string name;
        bool created = false;
        bool removed = false;
    };
    struct Case {
        const char* what;
        std::vector<Change> burst;  // in the author's folder
        int plays;                  // times over
        std::vector<fs::path> atOnce, atTheEnd;
        bool stopped;  // watched no more until the window's end
    };
    const fs::path journal = fs::path("/container") / kAuthorFolder / journalName(1);
    const Change rewritten{"0000000000000002.batch", false, false};
    const std::vector<Case> cases{
        {"one file changed once", {{"0000000000000001.batch", true, false}}, 1, {journal / "0000000000000001.batch"}, {},
         false},
        {"one file rewritten a few times", {rewritten}, 10, {journal / "0000000000000002.batch"},
         {journal / "0000000000000002.batch"}, false},
        {"one file rewritten again and again", {rewritten}, 4000, {journal / "0000000000000002.batch"}, {journal}, true},
        {"a file made, renamed and removed",
         {{"x.tmp", true, false}, {"x.tmp", false, true}, {"0000000000000003.batch", true, false},
          {"0000000000000003.batch", false, true}},
         2000, {journal / "x.tmp"}, {journal}, true},
        {"hidden names only, a few", {{".partial", true, false}, {".partial", false, true}}, 10, {}, {}, false},
        {"hidden names only, a flood", {{".partial", true, false}, {".partial", false, true}}, 2000, {}, {journal}, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        FolderTree folders;
        folders.make(kAuthorFolder / journalName(1));
        CloudWatchPlanner planner("/container", 1024);
        planner.take(readerPlan({journalName(1)}));
        folders.carryOut(planner);
        const int journalWatch = watchOf(planner, kAuthorFolder / journalName(1));
        folders.reports.clear();
        for (int play = 0; play < each.plays; ++play) {
            for (const auto& change : each.burst) {
                // Once its watch is removed the kernel sends none: the planner takes them as ever.
                planner.event({journalWatch, change.name, false, change.created, change.removed, false, false});
                folders.carryOut(planner);
            }
        }
        EXPECT_EQ(folders.reports, each.atOnce);
        EXPECT_EQ(folders.watches.contains(journalWatch), !each.stopped);
        folders.reports.clear();
        planner.windowEnded();
        folders.carryOut(planner);
        EXPECT_EQ(folders.reports, each.atTheEnd);
        EXPECT_EQ(folders.watches.size(), planner.count());
        EXPECT_EQ(planner.watched().size(), 7u) << "watched again";
        // A quiet window after it: nothing more, and the next change is said at once.
        folders.reports.clear();
        planner.windowEnded();
        folders.carryOut(planner);
        EXPECT_TRUE(folders.reports.empty());
        EXPECT_FALSE(planner.coalescing());
        planner.event({watchOf(planner, kAuthorFolder / journalName(1)), "0000000000000009.batch", false, true, false,
                       false, false});
        folders.carryOut(planner);
        EXPECT_EQ(folders.reports, std::vector<fs::path>{journal / "0000000000000009.batch"});
    }
}

// Two folders in one burst: each has its own report, at once and at the window's end.
TEST(CloudWatchPlanner, EachFolderOfABurstHasItsOwnReport) {
    FolderTree folders;
    folders.make(kAuthorFolder / journalName(1));
    folders.make(kAuthorFolder / journalName(2));
    CloudWatchPlanner planner("/container", 1024);
    planner.take(readerPlan({journalName(1), journalName(2)}));
    folders.carryOut(planner);
    folders.reports.clear();
    std::vector<int> journals(folders.watches.rbegin(), std::next(folders.watches.rbegin(), 2));
    for (int play = 0; play < 500; ++play) {
        for (const int watch : journals) {
            planner.event({watch, "f" + std::to_string(play), false, true, false, false, false});
            folders.carryOut(planner);
        }
    }
    EXPECT_EQ(folders.reports.size(), 2u);
    folders.reports.clear();
    planner.windowEnded();
    folders.carryOut(planner);
    const std::set<fs::path> ended(folders.reports.begin(), folders.reports.end());
    EXPECT_EQ(ended, (std::set<fs::path>{fs::path("/container") / kAuthorFolder / journalName(1),
                                         fs::path("/container") / kAuthorFolder / journalName(2)}));
    EXPECT_EQ(folders.reports.size(), 2u);
}

}  // namespace
}  // namespace vyre
