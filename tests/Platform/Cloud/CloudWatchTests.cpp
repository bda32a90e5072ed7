#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/CloudWatch.hpp"
#include "Platform/Foundation/Files.hpp"

namespace vyre {
namespace {

namespace fs = std::filesystem;

// The reports of a watch, waited for one by one.
class Reports {
public:
    CloudWatch::Callback callback() {
        return [this](CloudWatch::Reason reason, const fs::path& path) {
            std::lock_guard lock(mutex_);
            if (reason == CloudWatch::Reason::tick) ++ticks_;
            if (reason == CloudWatch::Reason::changed) paths_.push_back(path);
            changed_.notify_all();
        };
    }
    bool waitFor(const fs::path& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
    }
    bool waitForTicks(int count) {
        std::unique_lock lock(mutex_);
        const int until = ticks_ + count;
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ticks_ >= until; });
    }
    bool saw(const std::string& fragment) {
        std::lock_guard lock(mutex_);
        return std::any_of(paths_.begin(), paths_.end(),
                           [&](const auto& p) { return p.string().find(fragment) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<fs::path> paths_;
    int ticks_ = 0;

public:
    // The reports at or below `folder` so far.
    std::size_t countIn(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        return std::count_if(paths_.begin(), paths_.end(), [&](const fs::path& p) {
            return p == folder || p.parent_path() == folder;
        });
    }
};

const std::string kOwner = "_" + std::string(40, 'a');
const std::string kAuthor = "_" + std::string(40, 'b');
const std::string kOther = "_" + std::string(40, 'c');

std::string device(int index) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", index);
    return text;
}

// One zone's reader: the owner's zones, the zone, its journals, and two authors (one of whose journals it read).
CloudWatch::Plan zonePlan(const std::string& knownDevice) {
    const fs::path zone = fs::path("zones") / kOwner / "Space-team";
    return {{fs::path("zones") / kOwner, zone, zone / "journals"},
            {{zone / "journals" / kAuthor, {knownDevice}}, {zone / "journals" / kOther, {}}}};
}

bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

// Writes new files in `folder` until the watch reports one (it may still be catching up with the folders).
bool reportsAFileIn(Reports& reports, const fs::path& folder) {
    static int written = 0;
    for (int i = 1; i <= 50; ++i) {
        const auto file = folder / CloudBatchFile::fileName(++written);
        CloudFileSystem::posix()->write(file, "{}", 0644, false);
        if (reports.waitFor(file, std::chrono::milliseconds(200))) return true;
    }
    return false;
}

TEST(CloudWatch, ReportsChangesInThePlannedFoldersAsTheyComeAndTicks) {
    test::ScratchFolder folder;
    const auto root = folder.path() / "Container";
    const auto data = folder.path() / "data";
    fs::create_directories(data);
    Reports reports;
    {
        CloudWatch own(std::vector<fs::path>{data}, std::chrono::milliseconds(100), reports.callback());
        CloudFileSystem::posix()->write(data / "cloud-identity.json", "{}", 0600, true);
        EXPECT_TRUE(reports.waitFor(data / "cloud-identity.json"));

        // Nothing of the plan is there yet: the ticks find the topmost folder, which reports the rest.
        CloudWatch watch(root, std::chrono::milliseconds(100), reports.callback());
        watch.watch(zonePlan(device(1)));
        ASSERT_TRUE(reports.waitForTicks(2));
        const auto journal = root / "zones" / kOwner / "Space-team" / "journals" / kAuthor / device(1);
        fs::create_directories(journal);
        EXPECT_TRUE(reportsAFileIn(reports, journal));
        // A journal made later in a watched author's folder is watched as it comes.
        const auto later = journal.parent_path() / device(2);
        fs::create_directories(later);
        EXPECT_TRUE(reportsAFileIn(reports, later));
        // The container and zones folders above, three folders, an author, two journals; the other author is not there.
        EXPECT_EQ(watch.watchCount(), 8u);
    }
    EXPECT_FALSE(reports.saw(".tmp"));
}

// Links to the folder itself, to its parent and to a folder outside, a
// flood of folders and a deep chain, in and beside what a reader reads:
// nothing behind a link is watched, nothing no reader reads either, and an
// author's journals are bounded (those read before first).
TEST(CloudWatch, FollowsNoLinkAndWatchesOnlyWhatAReaderReads) {
    test::ScratchFolder folder;
    const auto root = folder.path() / "Container";
    const auto outside = folder.path() / "Outside";
    const auto zone = root / "zones" / kOwner / "Space-team";
    const auto author = zone / "journals" / kAuthor;
    const auto journal = author / device(999);  // listed after the flood of device names below
    fs::create_directories(journal);
    fs::create_directories(outside);
    for (const auto& at : {journal, root / "zones" / kOwner, author}) {
        fs::create_directory_symlink(".", at / "a");
        fs::create_directory_symlink(".", at / "b");
    }
    fs::create_directory_symlink("..", author / device(500));
    fs::create_directory_symlink(outside, zone / "journals" / kOther);  // a planned author's folder
    for (int i = 0; i < 100; ++i) fs::create_directory(author / device(i));
    for (int i = 0; i < 300; ++i) fs::create_directory(zone / "journals" / ("folder-" + std::to_string(i)));
    fs::path deep = journal;
    for (int i = 0; i < 200; ++i) fs::create_directory(deep /= "d");

    test::CloudLogCapture log;
    Reports reports;
    CloudWatch watch(root, std::chrono::milliseconds(100), reports.callback());
    watch.watch(zonePlan(device(999)));
    // The container and zones folders above, three folders, the author's and as many of its journals as an
    // author may have.
    const std::size_t expected = 6 + CloudWatch::maximumJournalsPerAuthor;
    EXPECT_TRUE(waitUntil([&] { return watch.watchCount() == expected; })) << watch.watchCount();
    ASSERT_TRUE(reports.waitForTicks(3));
    EXPECT_EQ(watch.watchCount(), expected);
    EXPECT_EQ(test::inotifyWatches(), expected);
    EXPECT_EQ(log.count("journals of"), 1u);

    EXPECT_TRUE(reportsAFileIn(reports, journal)) << "the journal read before is watched";
    writeFileAtomically(outside / "planted", "x");
    writeFileAtomically(deep / "planted", "x");
    EXPECT_TRUE(reportsAFileIn(reports, zone / "journals"));
    EXPECT_FALSE(reports.saw("planted"));
}

TEST(CloudWatch, KeepsToItsBoundAndSaysSoOnce) {
    test::ScratchFolder folder;
    const auto root = folder.path() / "Container";
    CloudWatch::Plan plan;
    for (int i = 0; i < 8; ++i) {
        plan.folders.push_back(fs::path("zones") / kOwner / ("Space-" + std::to_string(i)));
        fs::create_directories(root / plan.folders.back());
    }
    test::CloudLogCapture log;
    Reports reports;
    // The container, zones and account's folders above the zones, and three of them.
    CloudWatch watch(root, std::chrono::milliseconds(50), reports.callback(), 6);
    watch.watch(plan);
    ASSERT_TRUE(reports.waitForTicks(4));
    EXPECT_EQ(watch.watchCount(), 6u);
    EXPECT_EQ(log.count("as many as it may"), 1u);
    // A folder gone frees its watch for one that was left out.
    fs::remove_all(root / plan.folders.front());
    ASSERT_TRUE(reports.waitForTicks(3));
    EXPECT_EQ(watch.watchCount(), 6u);
    EXPECT_TRUE(reportsAFileIn(reports, root / plan.folders[3]));
    EXPECT_EQ(log.count("as many as it may"), 1u);
}

// A watched folder moved away, or a folder above it (the account's folder,
// the zones folder, whose move no tick needs to find), and made again: the
// folder now at the planned place is watched, the copy moved away not (its
// changes are no planned folder's).
TEST(CloudWatch, AFolderMovedAwayIsWatchedNoMoreAndTheOneInItsPlaceIs) {
    struct Case {
        const char* what;
        fs::path moved, to;  // below the container folder
    };
    const fs::path owners = fs::path("zones") / kOwner;
    const fs::path journalBelow = owners / "Space-team" / "journals" / kAuthor / device(1);
    const Case cases[] = {
        {"the journal", journalBelow, journalBelow.parent_path() / "moved"},
        {"the account's folder", owners, fs::path("zones") / "elsewhere"},
        {"the zones folder", "zones", "zones-aside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFolder folder;
        const auto root = folder.path() / "Container";
        const auto journal = root / journalBelow;
        fs::create_directories(journal);
        Reports reports;
        CloudWatch watch(root, std::chrono::seconds(600), reports.callback());
        watch.watch(zonePlan(device(1)));
        ASSERT_TRUE(reportsAFileIn(reports, journal));

        fs::rename(root / c.moved, root / c.to);
        fs::create_directories(journal);
        EXPECT_TRUE(reportsAFileIn(reports, journal)) << "the journal at the planned place";
        const auto copy = root / c.to / journalBelow.lexically_relative(c.moved);
        writeFileAtomically(copy.lexically_normal() / "left-behind", "x");
        EXPECT_TRUE(reportsAFileIn(reports, journal));
        EXPECT_FALSE(reports.saw("left-behind"));
        // The container and zones folders, the account's, the zone's, its journals, the author's and the journal.
        EXPECT_EQ(watch.watchCount(), 7u);
    }
}

// A participant making, renaming and removing one file in a watched journal
// thousands of times: the watch reports it as it starts and once a window
// while it goes on, the last report naming the folder; it reads no more of
// the flood than a burst a window (the journal is not watched meanwhile),
// and watches the journal again once the flood is over.
TEST(CloudWatch, AFloodInOneFolderIsAReportAWindow) {
    test::ScratchFolder folder;
    const auto root = folder.path() / "Container";
    const auto journal = root / "zones" / kOwner / "Space-team" / "journals" / kAuthor / device(1);
    fs::create_directories(journal);
    Reports reports;
    constexpr auto window = std::chrono::seconds(2);
    CloudWatch watch(root, std::chrono::seconds(60), reports.callback(), CloudWatch::defaultMaximumWatches, window);
    watch.watch(zonePlan(device(1)));
    ASSERT_TRUE(reportsAFileIn(reports, journal));
    std::this_thread::sleep_for(window + std::chrono::milliseconds(200));  // the window of the first file ends
    const std::size_t before = reports.countIn(journal);

    const std::size_t planned = watch.watchCount();
    ASSERT_EQ(test::inotifyWatches(), planned);
    std::size_t fewest = planned;
    const auto started = std::chrono::steady_clock::now();
    constexpr int changes = 1000;
    for (int i = 0; i < changes; ++i) {
        const auto made = journal / ("flood-" + std::to_string(i));
        CloudFileSystem::posix()->write(made, "x", 0644, false);
        fs::rename(made, journal / "flood");
        fs::remove(journal / "flood");
        if (i % 20 == 0) fewest = std::min(fewest, test::inotifyWatches());
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The burst's events read so far may be all there are: the journal is left out once they are.
    EXPECT_TRUE(fewest < planned || waitUntil([&] { return test::inotifyWatches() < planned; }))
        << "the journal is not watched while its flood goes on";
    // Once the flood's last window ended, the folder itself was reported.
    EXPECT_TRUE(reports.waitFor(journal, std::chrono::seconds(20)));
    std::this_thread::sleep_for(window + std::chrono::milliseconds(200));
    const std::size_t windows = static_cast<std::size_t>(took / window) + 2;
    const std::size_t flood = reports.countIn(journal) - before;
    EXPECT_GE(flood, 2u) << "as it starts, and at its end";
    EXPECT_LE(flood, 1 + windows) << "of " << 3 * changes << " changes";
    // Watched again: a change in it is reported (at once, or at the end of a window still open).
    EXPECT_TRUE(waitUntil([&] { return test::inotifyWatches() == planned; }));
    const std::size_t quiet = reports.countIn(journal);
    writeFileAtomically(journal / "after-the-flood", "x");
    EXPECT_TRUE(waitUntil([&] { return reports.countIn(journal) > quiet; }));
}

}  // namespace
}  // namespace vyre
