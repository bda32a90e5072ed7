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

void CloudWatchPlanner::refused(const std::string& why) {
    starved_ = true;
    if (boundLogged_) return;
    boundLogged_ = true;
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
    const Entry& entry = found->second;
    if (entry.kind == Kind::journal) --journals_[entry.relative.parent_path()];
    byPath_.erase(entry.relative);
    seen_.erase(entry.identity);
    watches_.erase(found);
}

void CloudWatchPlanner::removeFrom(const std::filesystem::path& relative) {
    std::vector<int> gone;
    for (const auto& [watch, entry] : watches_) {
        if (isBelow(entry.relative, relative)) gone.push_back(watch);
    }
    for (const int watch : gone) {
        forget(watch);
        Task task;
        task.type = Task::Type::remove;
        task.watch = watch;
        push(std::move(task));
    }
}

void CloudWatchPlanner::take(CloudWatchPlan next) {
    if (next == plan_) return;
    std::map<std::filesystem::path, Kind> nextWanted;
    for (const auto& folder : next.folders) nextWanted.emplace(folder, Kind::folder);
    known_.clear();
    for (const auto& author : next.authors) {
        nextWanted[author.folder] = Kind::author;
        known_[author.folder] = author.devices;
    }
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
    planned_.clear();
    for (const auto& [relative, kind] : wanted_) planned_[relative.parent_path()].push_back(relative);
    plan_ = std::move(next);
    starved_ = false;
    // The owner looks after handing over its first plan; a later one names folders it may not have read.
    const bool report = std::exchange(hadPlan_, true);
    // Last to first.
    for (auto author = plan_.authors.rbegin(); author != plan_.authors.rend(); ++author) {
        if (!byPath_.contains(author->folder)) {
            pushAdd(author->folder, Kind::author, report);
            continue;
        }
        // Watched already: its journals read before take the place of others.
        for (auto device = author->devices.rbegin(); device != author->devices.rend(); ++device) {
            Task task;
            task.type = Task::Type::addKnownJournal;
            task.relative = author->folder;
            task.device = *device;
            task.report = report;
            push(std::move(task));
        }
    }
    for (auto folder = plan_.folders.rbegin(); folder != plan_.folders.rend(); ++folder) {
        pushAdd(*folder, Kind::folder, report);
    }
    for (const int watch : gone) {
        Task task;
        task.type = Task::Type::remove;
        task.watch = watch;
        push(std::move(task));
    }
}

std::optional<CloudWatchPlanner::Step> CloudWatchPlanner::next() {
    while (!tasks_.empty()) {
        Task task = std::move(tasks_.back());
        tasks_.pop_back();
        switch (task.type) {
            case Task::Type::remove: return Step{Step::Action::remove, {}, Kind::folder, task.watch, false};
            case Task::Type::report: return Step{Step::Action::report, task.relative, Kind::folder, -1, task.tick};
            case Task::Type::addKnownJournal: {
                const auto& author = task.relative;
                if (byPath_.contains(author / task.device)) continue;
                task.type = Task::Type::addJournal;
                if (journals_[author] < plan_.journalsPerAuthor) {
                    push(std::move(task));
                    continue;
                }
                // One not read before makes room for it.
                const auto& devices = known_[author];
                for (const auto& [watch, entry] : watches_) {
                    const auto name = entry.relative.filename().string();
                    if (entry.kind == Kind::journal && entry.relative.parent_path() == author &&
                        std::find(devices.begin(), devices.end(), name) == devices.end()) {
                        const int victim = watch;
                        forget(victim);
                        push(std::move(task));
                        return Step{Step::Action::remove, {}, Kind::folder, victim, false};
                    }
                }
                push(std::move(task));
                continue;
            }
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
                if (byPath_.contains(task.relative)) continue;
                if (watches_.size() >= bound_) {
                    refused("as many as it may");
                    continue;
                }
                Step step{Step::Action::add, task.relative, task.kind, -1, false};
                attempted_ = std::move(task);
                return step;
            }
        }
    }
    return std::nullopt;
}

void CloudWatchPlanner::added(int watch, Identity identity, const std::vector<std::string>& folders) {
    if (!attempted_) return;
    Task task = std::move(*attempted_);
    attempted_.reset();
    if (watches_.contains(watch)) return;  // one folder, as the kernel knows it
    watches_[watch] = {task.relative, task.kind, identity};
    byPath_[task.relative] = watch;
    seen_.insert(identity);
    if (task.journalOf) ++journals_[*task.journalOf];
    // Last to first: what was made in it before it was watched, then an author's journals, then the report.
    if (task.report) {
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
        listed.report = task.report;
        push(std::move(listed));
        const auto& devices = known_[task.relative];
        for (auto device = devices.rbegin(); device != devices.rend(); ++device) {
            Task journal;
            journal.type = Task::Type::addJournal;
            journal.relative = task.relative;
            journal.device = *device;
            journal.report = task.report;
            push(std::move(journal));
        }
    }
    if (const auto inside = planned_.find(task.relative); inside != planned_.end()) {
        for (auto child = inside->second.rbegin(); child != inside->second.rend(); ++child) {
            pushAdd(*child, wanted_.at(*child), task.report);
        }
    }
}

void CloudWatchPlanner::notAdded(bool systemLimit) {
    attempted_.reset();
    if (systemLimit) refused("the system's limit");
}

void CloudWatchPlanner::event(const Event& event) {
    const auto found = watches_.find(event.watch);
    if (found == watches_.end()) return;
    const Entry entry = found->second;
    if (event.ignored) {
        forget(event.watch);
        return;
    }
    if (event.name.starts_with(".")) return;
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
            Task journal;
            journal.type = Task::Type::addJournal;
            journal.relative = entry.relative;
            journal.device = event.name;
            push(std::move(journal));
        }
    }
    if (!event.name.empty() && event.isFolder && event.removed) removeFrom(entry.relative / event.name);
    if (event.movedSelf) removeFrom(entry.relative);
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
}

void CloudWatchPlanner::overflowed() {
    Task report;
    report.type = Task::Type::report;
    report.relative = root_;
    push(std::move(report));
    std::vector<int> all;
    for (const auto& each : watches_) all.push_back(each.first);
    for (const int watch : all) forget(watch);
    // The plan taken up afresh (it reports what it watches anew), once every watch is dropped.
    auto plan = std::exchange(plan_, CloudWatchPlan{});
    take(std::move(plan));
    for (const int watch : all) {
        Task task;
        task.type = Task::Type::remove;
        task.watch = watch;
        push(std::move(task));
    }
}

std::vector<CloudWatchPlanner::Top> CloudWatchPlanner::tops() const {
    std::vector<Top> found;
    for (const auto& [watch, entry] : watches_) {
        if (!byPath_.contains(entry.relative.parent_path())) found.push_back({watch, entry.relative, entry.identity});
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
    const bool room = starved_ && watches_.size() < bound_;
    if (room) starved_ = false;
    std::vector<std::pair<std::filesystem::path, Kind>> adds;
    for (const auto& [relative, kind] : wanted_) {
        if (!byPath_.contains(relative) && (room || !byPath_.contains(relative.parent_path()))) adds.emplace_back(relative, kind);
    }
    for (auto add = adds.rbegin(); add != adds.rend(); ++add) pushAdd(add->first, add->second, false);
    for (auto& remove : removes) push(std::move(remove));
}

std::set<std::filesystem::path> CloudWatchPlanner::watched() const {
    std::set<std::filesystem::path> found;
    for (const auto& [watch, entry] : watches_) found.insert(entry.relative);
    return found;
}

}  // namespace vyre
