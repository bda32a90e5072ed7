#pragma once

// What the container's watch does, decided without the kernel: from a plan
// (which folders a reader reads, by names below the container folder), the
// watches it holds and what happened (a new plan, a watch added or not, an
// event in a watched folder, a tick), the watches to add and remove and the
// changes to report, one step at a time. CloudWatch's thread carries the
// steps out and tells the planner how each went.
//
// The rules it keeps: only planned folders are watched (and of an author's
// folder, its journals: those read before first, then others as the folder
// lists them, at most as many as the plan says); one folder once, however
// reached; at most `maximumWatches` in all (what the bounds turn down is
// logged once and looked at again at a tick when there is room); a planned
// folder not there is taken up when its parent reports it, else at the ticks,
// when only the topmost watched folders are looked at again. One thread's.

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
    enum class Kind { folder, author, journal };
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
    // A watched folder with no watched folder above it: a tick looks at it again.
    struct Top {
        int watch = -1;
        std::filesystem::path relative;
        Identity identity;
    };

    static constexpr std::size_t maximumJournalsPerAuthor = CloudWatchPlan{}.journalsPerAuthor;

    // `root` names the container folder in the log (empty: folders of one's own, by their paths).
    CloudWatchPlanner(std::filesystem::path root, std::size_t maximumWatches);

    // A plan to follow from now on; the same plan again changes nothing.
    void take(CloudWatchPlan plan);
    // The next step, until there is none.
    std::optional<Step> next();
    // How the last `add` went: watched as `watch`, the folder being `identity` (with the folders in it,
    // of an author's); or not (not there, no folder, behind a link; `systemLimit`: the user's budget of
    // watches is spent).
    void added(int watch, Identity identity, const std::vector<std::string>& folders = {});
    void notAdded(bool systemLimit = false);
    // Whether the folder is watched already, by one way or another.
    bool watches(Identity identity) const { return seen_.contains(identity); }

    // An event's report goes out at once for a folder with none in the open
    // window; the folder's later ones wait for the window's end, as one.
    void event(const Event& event);
    // Whether reports wait for the window's end: the thread ends it after a short while.
    bool coalescing() const { return !window_.empty(); }
    // The window's end: one report of each folder that had more (its entry
    // when only one changed, else the folder), and a new window for them.
    void windowEnded();
    // Events were lost (folders made among them too): every watch is taken up afresh.
    void overflowed();
    // A tick: the topmost watched folders, for the thread to look at; then what it found gone.
    std::vector<Top> tops() const;
    void tick(const std::vector<std::filesystem::path>& gone);

    std::size_t count() const { return watches_.size(); }
    // The folders watched now, by their paths below the root.
    std::set<std::filesystem::path> watched() const;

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
    };
    struct Task {
        enum class Type { add, addJournal, addKnownJournal, addListedJournals, remove, report };
        Type type = Type::add;
        std::filesystem::path relative;  // add, report; the author's folder for the journal tasks
        Kind kind = Kind::folder;
        std::string device;                 // addJournal, addKnownJournal
        std::vector<std::string> folders;   // addListedJournals
        std::size_t index = 0;              // addListedJournals
        std::optional<std::filesystem::path> journalOf;  // add: an author's journal, counted once watched
        bool report = false;                // add: reported once watched
        int watch = -1;                     // remove
        bool tick = false;                  // report
    };

    void push(Task task) { tasks_.push_back(std::move(task)); }
    void pushAdd(const std::filesystem::path& relative, Kind kind, bool report);
    void forget(int watch);
    // Forgets the watches at and below `relative`, with a remove step for each.
    void removeFrom(const std::filesystem::path& relative);
    void refused(const std::string& why);
    void hold(Held& held, const std::string& name);
    void capped(const std::filesystem::path& author);
    std::filesystem::path full(const std::filesystem::path& relative) const { return root_ / relative; }

    std::filesystem::path root_;
    std::size_t bound_;
    CloudWatchPlan plan_;
    bool hadPlan_ = false;
    std::map<std::filesystem::path, Kind> wanted_;  // the planned folders and authors
    std::map<std::filesystem::path, std::vector<std::filesystem::path>> planned_;  // folder → the planned ones in it
    std::map<std::filesystem::path, std::vector<std::string>> known_;  // author → journals read before
    std::map<int, Entry> watches_;
    std::map<std::filesystem::path, int> byPath_;
    std::set<Identity> seen_;
    std::map<std::filesystem::path, std::size_t> journals_;  // author → journals watched
    bool starved_ = false;  // the bound turned a planned folder down
    bool boundLogged_ = false;
    std::set<std::filesystem::path> cappedLogged_;
    std::map<std::filesystem::path, Held> window_;  // by the folder's reported path
    std::vector<Task> tasks_;        // what is left to do, the next last
    std::optional<Task> attempted_;  // the add the thread carries out
};

}  // namespace vyre
