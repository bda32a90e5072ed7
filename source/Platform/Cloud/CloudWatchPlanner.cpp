#include "Platform/Cloud/CloudWatchPlanner.hpp"

#include <algorithm>

#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

const Logger& plannerLogger() {
    static const Logger shared("CloudWatch");
    return shared;
}

// Of an author's folder, the journals kept in mind for a place that comes free: planted ones may be thousands.
constexpr std::size_t kListedPerAuthor = 256;

bool isBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto at = path.begin();
    for (const auto& part : folder) {
        if (at == path.end() || *at != part) return false;
        ++at;
    }
    return true;
}

}  // namespace

CloudWatchPlanner::CloudWatchPlanner(std::filesystem::path root, std::size_t maximumWatches)
    : root_(std::move(root)), bound_(maximumWatches) {}

void CloudWatchPlanner::pushAdd(const std::filesystem::path& relative, Kind kind, bool report) {
    Task task;
    task.relative = relative;
    task.kind = kind;
    task.report = report;
    push(std::move(task));
}

void CloudWatchPlanner::pushRemove(int watch) {
    Task task;
    task.type = Task::Type::remove;
    task.watch = watch;
    push(std::move(task));
}

bool CloudWatchPlanner::topmost(const std::filesystem::path& relative) const {
    return relative.empty() || !wanted_.contains(relative.parent_path());
}

bool CloudWatchPlanner::reachable(const std::filesystem::path& relative) const {
    return topmost(relative) || byPath_.contains(relative.parent_path());
}

void CloudWatchPlanner::pushUnwatched(bool tops, bool report) {
    for (auto each = order_.rbegin(); each != order_.rend(); ++each) {
        if (byPath_.contains(*each) || (tops && !topmost(*each)) || !reachable(*each)) continue;
        pushAdd(*each, wanted_.at(*each), report);
    }
}

void CloudWatchPlanner::refused(const std::string& why, Task task) {
    task.resumes = -1;
    if (task.journalOf) {
        // Taken up as a journal again: its author's bound is judged then.
        Task journal;
        journal.type = Task::Type::addJournal;
        journal.relative = *task.journalOf;
        journal.device = task.relative.filename().string();
        turnedDown_[task.relative] = std::move(journal);
    } else {
        turnedDown_[task.relative] = std::move(task);
    }
    if (std::exchange(boundLogged_, true)) return;
    plannerLogger().warning("watches " + std::to_string(watches_.size()) + " folders of " + root_.string() + ", " + why +
                            ": changes in the others are seen at the next rescan");
}

void CloudWatchPlanner::capped(const std::filesystem::path& author) {
    if (!cappedLogged_.insert(author).second) return;
    plannerLogger().warning("watches " + std::to_string(plan_.journalsPerAuthor) + " journals of " + full(author).string() +
                            ": changes in the others are seen at the next rescan");
}

void CloudWatchPlanner::forget(int watch) {
    const auto found = watches_.find(watch);
    if (found == watches_.end()) return;
    const Entry entry = std::move(found->second);
    watches_.erase(found);
    busy_.erase(watch);
    if (entry.kind == Kind::journal) {
        // Room for another journal of its author, once the steps before it ran.
        const auto author = entry.relative.parent_path();
        --journals_[author];
        if (const auto listed = listed_.find(author); listed != listed_.end()) {
            Task others;
            others.type = Task::Type::addListedJournals;
            others.relative = author;
            others.folders = listed->second;
            retake_.push_back(std::move(others));
        }
    }
    if (const auto at = byPath_.find(entry.relative); at != byPath_.end() && at->second == watch) byPath_.erase(at);
    seen_.erase(entry.identity);
    // What was turned down as this folder reached by another way is taken up once the steps before it ran.
    if (const auto waiting = elsewhere_.find(entry.identity); waiting != elsewhere_.end()) {
        for (auto& [relative, task] : waiting->second) retake_.push_back(std::move(task));
        elsewhere_.erase(waiting);
    }
}

void CloudWatchPlanner::removeFrom(const std::filesystem::path& relative) {
    std::vector<int> gone;
    for (const auto& [watch, entry] : watches_) {
        if (isBelow(entry.relative, relative)) gone.push_back(watch);
    }
    for (const int watch : gone) {
        forget(watch);
        pushRemove(watch);
    }
}

void CloudWatchPlanner::take(CloudWatchPlan next) {
    if (next == plan_) return;
    // The planned folders and authors, and the folders above them up to the root: guards first, in the plan's order.
    std::map<std::filesystem::path, Kind> nextWanted;
    std::vector<std::filesystem::path> nextOrder;
    std::vector<std::pair<std::filesystem::path, Kind>> planned;
    for (const auto& folder : next.folders) planned.emplace_back(folder, Kind::folder);
    for (const auto& author : next.authors) planned.emplace_back(author.folder, Kind::author);
    for (const auto& [relative, kind] : planned) nextWanted[relative] = kind;
    // Folders of one's own have none.
    if (!root_.empty() && !planned.empty()) {
        nextWanted.emplace(std::filesystem::path(), Kind::guard);
        nextOrder.emplace_back();
    }
    for (const auto& [relative, kind] : planned) {
        std::filesystem::path above;
        for (auto part = relative.begin(); part != relative.end(); ++part) {
            above /= *part;
            const bool guard = !nextWanted.contains(above);
            if (guard && root_.empty()) continue;
            if (guard) nextWanted.emplace(above, Kind::guard);
            if (std::find(nextOrder.begin(), nextOrder.end(), above) == nextOrder.end()) nextOrder.push_back(above);
        }
    }
    known_.clear();
    for (const auto& author : next.authors) known_[author.folder] = author.devices;
    // What is no longer planned goes first, then the plan's folders and authors are taken up.
    std::vector<int> gone;
    for (const auto& [watch, entry] : watches_) {
        const auto& key = entry.kind == Kind::journal ? entry.relative.parent_path() : entry.relative;
        const auto found = nextWanted.find(key);
        const Kind planned = entry.kind == Kind::journal ? Kind::author : entry.kind;
        if (found == nextWanted.end() || found->second != planned) gone.push_back(watch);
    }
    for (const int watch : gone) forget(watch);
    wanted_ = std::move(nextWanted);
    order_ = std::move(nextOrder);
    planned_.clear();
    for (const auto& relative : order_) {
        if (!relative.empty()) planned_[relative.parent_path()].push_back(relative);
    }
    // What was turned down and is no longer planned is let go.
    const auto stillPlanned = [this](const std::filesystem::path& relative, const Task& task) {
        const bool journal = task.type == Task::Type::addJournal;
        const auto found = wanted_.find(journal ? task.relative : relative);
        return found != wanted_.end() && found->second == (journal ? Kind::author : task.kind);
    };
    std::erase_if(turnedDown_, [&](const auto& each) { return !stillPlanned(each.first, each.second); });
    for (auto& [identity, tasks] : elsewhere_) {
        std::erase_if(tasks, [&](const auto& each) { return !stillPlanned(each.first, each.second); });
    }
    plan_ = std::move(next);
    // A plan that lets an author have fewer journals than are watched: those not read before go first.
    for (const auto& author : plan_.authors) {
        if (journals_[author.folder] <= plan_.journalsPerAuthor) continue;
        std::vector<std::pair<bool, int>> held;  // read before, watch
        for (const auto& [watch, entry] : watches_) {
            if (entry.kind != Kind::journal || entry.relative.parent_path() != author.folder) continue;
            const auto device = entry.relative.filename().string();
            held.emplace_back(std::find(author.devices.begin(), author.devices.end(), device) != author.devices.end(),
                              watch);
        }
        std::stable_sort(held.begin(), held.end());
        for (const auto& [known, watch] : held) {
            if (journals_[author.folder] <= plan_.journalsPerAuthor) break;
            forget(watch);
            gone.push_back(watch);
        }
    }
    // The owner looks after handing over its first plan; a later one names folders it may not have read.
    const bool report = std::exchange(hadPlan_, true);
    std::erase_if(listed_, [this](const auto& each) { return !known_.contains(each.first); });
    // Last to first: the unwatched, then the journals read before of authors watched already (they take
    // the place of others).
    for (auto author = plan_.authors.rbegin(); author != plan_.authors.rend(); ++author) {
        if (!byPath_.contains(author->folder)) continue;
        // After them, those the folder listed, up to what this plan lets an author have (it may let more).
        if (const auto listed = listed_.find(author->folder); listed != listed_.end()) {
            Task others;
            others.type = Task::Type::addListedJournals;
            others.relative = author->folder;
            others.folders = listed->second;
            others.report = report;
            push(std::move(others));
        }
        for (auto device = author->devices.rbegin(); device != author->devices.rend(); ++device) {
            Task task;
            task.type = Task::Type::addJournal;
            task.relative = author->folder;
            task.device = *device;
            task.report = report;
            push(std::move(task));
        }
    }
    pushUnwatched(false, report);
    for (const int watch : gone) pushRemove(watch);
}

std::optional<CloudWatchPlanner::Step> CloudWatchPlanner::next() {
    for (;;) {
        if (tasks_.empty()) {
            if (retake_.empty()) return std::nullopt;
            for (auto task = retake_.rbegin(); task != retake_.rend(); ++task) push(std::move(*task));
            retake_.clear();
        }
        Task task = std::move(tasks_.back());
        tasks_.pop_back();
        switch (task.type) {
            case Task::Type::remove: return Step{Step::Action::remove, {}, Kind::folder, task.watch, false};
            case Task::Type::report: return Step{Step::Action::report, task.relative, Kind::folder, -1, task.tick};
            case Task::Type::addListedJournals: {
                const auto& author = task.relative;
                if (task.index >= task.folders.size()) continue;
                if (journals_[author] >= plan_.journalsPerAuthor) {
                    capped(author);
                    continue;
                }
                Task journal;
                journal.type = Task::Type::addJournal;
                journal.relative = author;
                journal.device = task.folders[task.index];
                journal.report = task.report;
                ++task.index;
                push(std::move(task));
                push(std::move(journal));
                continue;
            }
            case Task::Type::addJournal: {
                const auto& author = task.relative;
                if (byPath_.contains(author / task.device)) continue;
                if (journals_[author] >= plan_.journalsPerAuthor) {
                    // A journal read before takes the place of one that was not.
                    const auto& devices = known_[author];
                    const auto isKnown = [&devices](const std::string& device) {
                        return std::find(devices.begin(), devices.end(), device) != devices.end();
                    };
                    if (isKnown(task.device)) {
                        for (const auto& [watch, entry] : watches_) {
                            if (entry.kind == Kind::journal && entry.relative.parent_path() == author &&
                                !isKnown(entry.relative.filename().string())) {
                                const int victim = watch;
                                forget(victim);
                                push(std::move(task));
                                return Step{Step::Action::remove, {}, Kind::folder, victim, false};
                            }
                        }
                    }
                    capped(author);
                    continue;
                }
                Task add;
                add.relative = author / task.device;
                add.kind = Kind::journal;
                add.journalOf = author;
                add.report = task.report;
                push(std::move(add));
                continue;
            }
            case Task::Type::add: {
                // A paused watch forgotten meanwhile (its folder moved): an add like any other.
                if (task.resumes >= 0 && !watches_.contains(task.resumes)) task.resumes = -1;
                if (task.resumes < 0) {
                    const auto planned =
                        wanted_.find(task.kind == Kind::journal ? task.relative.parent_path() : task.relative);
                    const Kind kind = task.kind == Kind::journal ? Kind::author : task.kind;
                    if (byPath_.contains(task.relative) || planned == wanted_.end() || planned->second != kind ||
                        !reachable(task.relative)) {
                        continue;
                    }
                    if (watches_.size() >= bound_) {
                        refused("as many as it may", std::move(task));
                        continue;
                    }
                }
                Step step{Step::Action::add, task.relative, task.kind, -1, false};
                attempted_ = std::move(task);
                return step;
            }
        }
    }
}

bool CloudWatchPlanner::watches(Identity identity) const {
    if (!seen_.contains(identity)) return false;
    // The paused folder taken up afresh is watched by no other way.
    if (attempted_ && attempted_->resumes >= 0) {
        const auto paused = watches_.find(attempted_->resumes);
        if (paused != watches_.end() && paused->second.identity == identity) return false;
    }
    return true;
}

void CloudWatchPlanner::added(int watch, Identity identity, const std::vector<std::string>& folders) {
    if (!attempted_) return;
    Task task = std::move(*attempted_);
    attempted_.reset();
    if (task.resumes >= 0) {
        const auto paused = watches_.find(task.resumes);
        if (paused != watches_.end() && paused->second.identity == identity && !watches_.contains(watch)) {
            Entry entry = std::move(paused->second);
            watches_.erase(paused);
            busy_.erase(task.resumes);
            entry.paused = false;
            entry.events = 0;
            byPath_[entry.relative] = watch;
            watches_[watch] = std::move(entry);
            // What was made in it meanwhile, reported as it is taken up.
            watching(task, folders);
            return;
        }
        // Another folder is at its path now: what was watched there goes, and this one is added as any other.
        if (paused != watches_.end()) removeFrom(paused->second.relative);
        task.resumes = -1;
    }
    if (watches_.contains(watch)) {
        // The kernel's watch of a folder watched already, reached by another way.
        const auto relative = task.relative;
        elsewhere_[watches_.at(watch).identity][relative] = std::move(task);
        return;
    }
    watches_[watch] = {task.relative, task.kind, identity};
    byPath_[task.relative] = watch;
    seen_.insert(identity);
    if (task.journalOf) ++journals_[*task.journalOf];
    watching(task, folders);
}

void CloudWatchPlanner::watching(const Task& task, const std::vector<std::string>& folders) {
    // A folder taken up afresh after a burst may hold what was made while it was not watched.
    const bool reportInside = task.report || task.resumes >= 0;
    // Last to first: what was made in it before it was watched, then an author's journals, then the report
    // (of what a reader reads: a guard's own entries are nobody's).
    if (task.report && task.kind != Kind::guard) {
        Task report;
        report.type = Task::Type::report;
        report.relative = full(task.relative);
        push(std::move(report));
    }
    if (task.kind == Kind::author) {
        Task listed;
        listed.type = Task::Type::addListedJournals;
        listed.relative = task.relative;
        for (const auto& name : folders) {
            if (CloudDevice::isDeviceID(name)) listed.folders.push_back(name);
        }
        auto& kept = listed_[task.relative];
        kept.assign(listed.folders.begin(), listed.folders.begin() + std::min(listed.folders.size(), kListedPerAuthor));
        listed.report = reportInside;
        push(std::move(listed));
        const auto& devices = known_[task.relative];
        for (auto device = devices.rbegin(); device != devices.rend(); ++device) {
            Task journal;
            journal.type = Task::Type::addJournal;
            journal.relative = task.relative;
            journal.device = *device;
            journal.report = reportInside;
            push(std::move(journal));
        }
    }
    if (const auto inside = planned_.find(task.relative); inside != planned_.end()) {
        for (auto child = inside->second.rbegin(); child != inside->second.rend(); ++child) {
            pushAdd(*child, wanted_.at(*child), reportInside);
        }
    }
}

void CloudWatchPlanner::notAdded(Refusal why, Identity identity) {
    if (!attempted_) return;
    Task task = std::move(*attempted_);
    attempted_.reset();
    if (task.resumes >= 0) {
        // A paused folder not there as it was: what was watched there and below goes.
        if (const auto paused = watches_.find(task.resumes); paused != watches_.end()) removeFrom(paused->second.relative);
        task.resumes = -1;
    }
    switch (why) {
        case Refusal::gone: break;
        case Refusal::systemLimit: refused("the system's limit", std::move(task)); break;
        case Refusal::watchedElsewhere: {
            const auto relative = task.relative;
            elsewhere_[identity][relative] = std::move(task);
            break;
        }
    }
}

void CloudWatchPlanner::countEvent(int watch, Entry& entry) {
    busy_.insert(watch);
    if (++entry.events < burstEvents || entry.paused) return;
    // A burst: no more events of it until the window's end, when it is taken up afresh and reported whole.
    entry.paused = true;
    pushRemove(watch);
    if (entry.kind != Kind::guard) window_[full(entry.relative)] = Held{true, ""};
}

void CloudWatchPlanner::event(const Event& event) {
    const auto found = watches_.find(event.watch);
    if (found == watches_.end()) return;
    if (event.ignored) {
        // A paused folder's own removal, or its folder gone: the window's end finds out which.
        if (!found->second.paused) forget(event.watch);
        return;
    }
    countEvent(event.watch, found->second);
    const Entry entry = found->second;
    if (event.movedSelf) {
        removeFrom(entry.relative);
        return;
    }
    if (event.name.starts_with(".")) return;
    if (entry.kind == Kind::guard) {
        // Only what happens to a planned folder in it is told.
        const auto child = entry.relative / event.name;
        const auto planned = wanted_.find(child);
        if (event.name.empty() || !event.isFolder || planned == wanted_.end()) return;
        Task report;
        report.type = Task::Type::report;
        report.relative = full(child);
        if (event.removed) {
            push(std::move(report));
            removeFrom(child);
        }
        if (event.created) pushAdd(child, planned->second, true);
        return;
    }
    // The report last; what a new folder is runs before it, what moved away before that. A burst in
    // one folder costs its owner one look more, not one a change.
    const auto [held, first] = window_.try_emplace(full(entry.relative));
    if (first) {
        Task report;
        report.type = Task::Type::report;
        report.relative = event.name.empty() ? full(entry.relative) : full(entry.relative) / event.name;
        push(std::move(report));
    } else {
        hold(held->second, event.name);
    }
    if (!event.name.empty() && event.isFolder && event.created) {
        const auto child = entry.relative / event.name;
        if (const auto planned = wanted_.find(child); planned != wanted_.end()) {
            pushAdd(child, planned->second, false);
        } else if (entry.kind == Kind::author && CloudDevice::isDeviceID(event.name)) {
            auto& listed = listed_[entry.relative];
            if (listed.size() < kListedPerAuthor && std::find(listed.begin(), listed.end(), event.name) == listed.end()) {
                listed.push_back(event.name);
            }
            Task journal;
            journal.type = Task::Type::addJournal;
            journal.relative = entry.relative;
            journal.device = event.name;
            push(std::move(journal));
        }
    }
    if (!event.name.empty() && event.isFolder && event.removed) {
        if (entry.kind == Kind::author) std::erase(listed_[entry.relative], event.name);
        removeFrom(entry.relative / event.name);
    }
}

void CloudWatchPlanner::hold(Held& held, const std::string& name) {
    // One name is said as itself; past it the folder stands for them all.
    if (held.any && held.name != name) held.name.clear();
    if (!held.any) held.name = name;
    held.any = true;
}

void CloudWatchPlanner::windowEnded() {
    for (auto it = window_.begin(); it != window_.end();) {
        auto& [folder, held] = *it;
        if (!held.any) {
            it = window_.erase(it);
            continue;
        }
        Task report;
        report.type = Task::Type::report;
        report.relative = held.name.empty() ? folder : folder / held.name;
        push(std::move(report));
        held = Held{};
        ++it;
    }
    // Before the reports: the folders a burst stopped watching, taken up afresh.
    for (const int watch : std::exchange(busy_, {})) {
        const auto found = watches_.find(watch);
        if (found == watches_.end()) continue;
        found->second.events = 0;
        if (!found->second.paused) continue;
        Task resume;
        resume.relative = found->second.relative;
        resume.kind = found->second.kind;
        if (resume.kind == Kind::journal) resume.journalOf = resume.relative.parent_path();
        resume.resumes = watch;
        push(std::move(resume));
    }
}

void CloudWatchPlanner::overflowed() {
    // Nothing of the old watches is left to remove: the thread dropped them with the kernel's queue.
    watches_.clear();
    byPath_.clear();
    seen_.clear();
    journals_.clear();
    busy_.clear();
    window_.clear();
    turnedDown_.clear();
    elsewhere_.clear();
    retake_.clear();
    listed_.clear();
    tasks_.clear();
    Task report;
    report.type = Task::Type::report;
    report.relative = root_;
    push(std::move(report));
    // The plan taken up afresh: it reports what it watches anew.
    auto plan = std::exchange(plan_, CloudWatchPlan{});
    take(std::move(plan));
}

std::vector<CloudWatchPlanner::Watched> CloudWatchPlanner::tops() const {
    std::vector<Watched> found;
    for (const auto& [watch, entry] : watches_) {
        if (entry.relative.empty() || !byPath_.contains(entry.relative.parent_path())) {
            found.push_back({watch, entry.relative, entry.identity});
        }
    }
    return found;
}

void CloudWatchPlanner::tick(const std::vector<std::filesystem::path>& gone) {
    Task report;
    report.type = Task::Type::report;
    report.tick = true;
    push(std::move(report));
    // The folders gone are forgotten (and their watches removed first) before what is planned is looked for.
    std::vector<Task> removes;
    std::swap(tasks_, removes);
    for (const auto& relative : gone) removeFrom(relative);
    std::swap(tasks_, removes);
    // With room, what the bounds turned down is taken up too; else only the topmost planned folders are looked for.
    const bool room = !turnedDown_.empty() && watches_.size() < bound_;
    if (room) {
        auto again = std::exchange(turnedDown_, {});
        for (auto each = again.rbegin(); each != again.rend(); ++each) push(std::move(each->second));
    }
    pushUnwatched(!room, false);
    for (auto& remove : removes) push(std::move(remove));
}

std::set<std::filesystem::path> CloudWatchPlanner::watched() const {
    std::set<std::filesystem::path> found;
    for (const auto& [watch, entry] : watches_) found.insert(entry.relative);
    return found;
}

std::vector<CloudWatchPlanner::Watched> CloudWatchPlanner::all() const {
    std::vector<Watched> found;
    for (const auto& [watch, entry] : watches_) found.push_back({watch, entry.relative, entry.identity});
    return found;
}

}  // namespace vyre
