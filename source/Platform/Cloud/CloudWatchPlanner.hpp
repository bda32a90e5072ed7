#pragma once

// What the container's watch does, decided without the kernel: from a plan
// (which folders a reader reads, by names below the container folder), the
// watches it holds and what happened (a new plan, a watch added or not, an
// event in a watched folder, a window's end, a tick), the watches to add and
// remove and the changes to report, one step at a time. CloudWatch's thread
// carries the steps out and tells the planner how each went.
//
// The rules it keeps: only planned folders are watched (and of an author's
// folder, its journals: those read before first, then others as the folder
// lists them, at most as many as the plan says), with the folders above
// them up to the container folder (guards: what happens in one is told only
// of a planned folder in it), and a folder only while the one above it is
// watched, so a watch never stays on a folder its path no longer leads to:
// what moves a folder away, or makes it again, is seen where it was. One folder once,
// however reached: a planned folder watched by another way is taken up once
// that watch ends. At most `maximumWatches` in all: what the bounds turn
// down (the user's budget of watches too) is logged once and taken up at a
// tick once there is room. A planned folder not there is taken up when the
// folder above it reports it, else at the ticks, when only the topmost
// watched folders are looked at again. A folder of a burst is watched no
// more until the window's end, then taken up afresh and reported: a flood
// costs a few events a window, whatever its pace. One thread's.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vyre {

// What a reader reads, by paths below the container folder.
struct CloudWatchAuthor {
    std::filesystem::path folder;      // zones/<owner>/<zone>/journals/<author>
    std::vector<std::string> devices;  // its journals read before: watched ahead of the others
    friend bool operator==(const CloudWatchAuthor&, const CloudWatchAuthor&) = default;
};
struct CloudWatchPlan {
    std::vector<std::filesystem::path> folders;  // each watched itself, nothing below
    std::vector<CloudWatchAuthor> authors;       // each watched, with its journals
    // Of one author's folder: an account has a few devices, each a journal.
    std::size_t journalsPerAuthor = 16;
    friend bool operator==(const CloudWatchPlan&, const CloudWatchPlan&) = default;
};

class CloudWatchPlanner {
public:
    // `guard`: a folder above planned ones, watched for what happens to them.
    enum class Kind { folder, author, journal, guard };
    // A folder as the system knows it, however it was reached.
    using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

    struct Step {
        enum class Action {
            add,     // watch `relative` (of `kind`), answered with added() or notAdded()
            remove,  // stop the watch `watch`
            report,  // tell the owner `relative` changed (empty and `tick`: a tick)
        };
        Action action = Action::add;
        std::filesystem::path relative;
        Kind kind = Kind::folder;
        int watch = -1;
        bool tick = false;
        friend bool operator==(const Step&, const Step&) = default;
    };
    // Why an add did not watch its folder.
    enum class Refusal {
        gone,              // not there, no folder, behind a link
        systemLimit,       // the user's budget of watches is spent
        watchedElsewhere,  // the folder is watched already, reached by another way
    };
    // What happened in a watched folder, as the thread read it from the kernel.
    struct Event {
        int watch = -1;
        std::string name;  // of the entry it is about; empty for the folder itself
        bool isFolder = false;
        bool created = false;    // made or moved in
        bool removed = false;    // deleted or moved out
        bool movedSelf = false;  // the watched folder itself moved
        bool ignored = false;    // the kernel dropped the watch
    };
    // A watched folder: its watch, its path below the root, and the folder it is.
    struct Watched {
        int watch = -1;
        std::filesystem::path relative;
        Identity identity;
    };

    static constexpr std::size_t maximumJournalsPerAuthor = CloudWatchPlan{}.journalsPerAuthor;
    // Events of one folder in a window past which it is watched no more until the window's end.
    static constexpr int burstEvents = 64;

    // `root` names the container folder in the log (empty: folders of one's own, by their paths, with no
    // guards above them).
    CloudWatchPlanner(std::filesystem::path root, std::size_t maximumWatches);

    // A plan to follow from now on; the same plan again changes nothing.
    void take(CloudWatchPlan plan);
    // The next step, until there is none.
    std::optional<Step> next();
    // How the last `add` went: watched as `watch`, the folder being `identity` (with the folders in it,
    // of an author's); or not, and why (`identity`: the folder found, watched elsewhere).
    void added(int watch, Identity identity, const std::vector<std::string>& folders = {});
    void notAdded(Refusal why = Refusal::gone, Identity identity = {});
    // Whether the folder is watched already by another way than the add the thread carries out.
    bool watches(Identity identity) const;

    // An event's report goes out at once for a folder with none in the open
    // window; the folder's later ones wait for the window's end, as one. A
    // folder with `burstEvents` in the window is watched no more until its end.
    void event(const Event& event);
    // Whether reports wait for the window's end, or folders are watched no
    // more until then: the thread ends it after a short while.
    bool coalescing() const { return !window_.empty() || !busy_.empty(); }
    // The window's end: the folders a burst stopped watching are taken up
    // afresh, one report of each folder that had more (its entry when only
    // one changed and it was watched all along, else the folder), and a new
    // window for them.
    void windowEnded();
    // Events were lost (folders made among them too), and the thread dropped
    // every watch with the kernel's queue: every folder is taken up afresh.
    void overflowed();
    // A tick: the topmost watched folders, for the thread to look at; then what it found gone.
    std::vector<Watched> tops() const;
    void tick(const std::vector<std::filesystem::path>& gone);

    std::size_t count() const { return watches_.size(); }
    // The folders watched now, by their paths below the root.
    std::set<std::filesystem::path> watched() const;
    // The same with their watches and what they are.
    std::vector<Watched> all() const;

private:
    // What a folder reported in the open window, past its first report.
    struct Held {
        bool any = false;
        std::string name;  // the one entry changed; empty: several, or the folder itself
    };
    struct Entry {
        std::filesystem::path relative;
        Kind kind = Kind::folder;
        Identity identity;
        int events = 0;       // in the open window
        bool paused = false;  // a burst's: the kernel's watch is removed until the window's end
    };
    struct Task {
        enum class Type { add, addJournal, addListedJournals, remove, report };
        Type type = Type::add;
        std::filesystem::path relative;  // add, report; the author's folder for the journal tasks
        Kind kind = Kind::folder;
        std::string device;                 // addJournal
        std::vector<std::string> folders;   // addListedJournals
        std::size_t index = 0;              // addListedJournals
        std::optional<std::filesystem::path> journalOf;  // add: an author's journal, counted once watched
        bool report = false;                // add: reported once watched
        int resumes = -1;                   // add: the paused watch it takes up afresh
        int watch = -1;                     // remove
        bool tick = false;                  // report
    };

    void push(Task task) { tasks_.push_back(std::move(task)); }
    void pushAdd(const std::filesystem::path& relative, Kind kind, bool report);
    void pushRemove(int watch);
    // Whether no planned folder lies above it.
    bool topmost(const std::filesystem::path& relative) const;
    // Whether a folder may be watched now: a planned one only while the planned folder above it is.
    bool reachable(const std::filesystem::path& relative) const;
    // Adds of the planned folders not watched that may be, in the plan's order (`tops`: only those with
    // no planned folder above them).
    void pushUnwatched(bool tops, bool report);
    void forget(int watch);
    // Forgets the watches at and below `relative`, with a remove step for each.
    void removeFrom(const std::filesystem::path& relative);
    void refused(const std::string& why, Task task);
    void hold(Held& held, const std::string& name);
    void countEvent(int watch, Entry& entry);
    void capped(const std::filesystem::path& author);
    // A watch in place: what is in its folder is taken up.
    void watching(const Task& task, const std::vector<std::string>& folders);
    std::filesystem::path full(const std::filesystem::path& relative) const { return root_ / relative; }

    std::filesystem::path root_;
    std::size_t bound_;
    CloudWatchPlan plan_;
    bool hadPlan_ = false;
    std::map<std::filesystem::path, Kind> wanted_;  // the planned folders, authors and guards
    std::vector<std::filesystem::path> order_;      // the same, guards first, then in the plan's order
    std::map<std::filesystem::path, std::vector<std::filesystem::path>> planned_;  // folder → the planned ones in it
    std::map<std::filesystem::path, std::vector<std::string>> known_;  // author → journals read before
    // Author → the journals in its folder as its listing and events told them: a journal's watch that ends
    // makes room for one of them.
    std::map<std::filesystem::path, std::vector<std::string>> listed_;
    std::map<int, Entry> watches_;
    std::map<std::filesystem::path, int> byPath_;
    std::set<Identity> seen_;
    std::map<std::filesystem::path, std::size_t> journals_;  // author → journals watched
    // Adds the bounds refused, by the folder's path, taken up at a tick with room.
    std::map<std::filesystem::path, Task> turnedDown_;
    // Adds of a folder watched by another way, by its identity and their paths.
    std::map<Identity, std::map<std::filesystem::path, Task>> elsewhere_;
    std::vector<Task> retake_;  // adds to take up again once the steps before them are carried out
    bool boundLogged_ = false;
    std::set<std::filesystem::path> cappedLogged_;
    std::map<std::filesystem::path, Held> window_;  // by the folder's reported path
    std::set<int> busy_;                            // watches with events in the open window
    std::vector<Task> tasks_;        // what is left to do, the next last
    std::optional<Task> attempted_;  // the add the thread carries out
};

}  // namespace vyre
