// The container watch's planner (CloudWatchPlanner) over a made-up folder
// tree and kernel, changed as anyone who can write the sync folder changes
// it: folders made, removed and renamed (a parent moved away and made again
// among them), files changed, events read late or lost to an overflow, the
// user's budget of watches spent and given back, plans changed. The input
// is a list of steps: a byte picks each, the bytes after it its arguments.
//
// What must hold: once the events are read, the planner's watches are the
// kernel's and none is on a folder its path no longer leads to; at most
// the bound are watched, and of an author's folder at most its journals;
// and once the events are read and a tick passed with room, every planned
// folder that is there is watched, and of each watched author's folder as
// many journals as it may (those read before first). VYRE_FUZZ_TRACE=1
// prints the steps an input plays.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudWatchPlanner.hpp"
#include "Support/FuzzSupport.hpp"

// libFuzzer options: -max_len=512

using namespace vyre;

namespace {

namespace fs = std::filesystem;
using Planner = CloudWatchPlanner;

const std::string kMe = "_" + std::string(40, 'a');
const std::string kOther = "_" + std::string(40, 'b');
const std::string kStranger = "_" + std::string(40, 'c');

std::string device(int index) { return "00000000-0000-4000-8000-00000000000" + std::to_string(index); }

// The names at each depth of a path: zones/<owner>/<zone>/journals/<author>/<device>, with others beside them.
const std::vector<std::vector<std::string>>& names() {
    static const std::vector<std::vector<std::string>> each{
        {"zones", "aside"},
        {kMe, kOther},
        {"VyreWorkspace", "Space-a", "Space-b"},
        {"journals", "keys"},
        {kMe, kOther, kStranger},
        {device(1), device(2), device(3), device(4), "junk"},
    };
    return each;
}

bool tracing() {
    static const bool on = std::getenv("VYRE_FUZZ_TRACE") != nullptr;
    return on;
}

void trace(const std::string& line) {
    if (tracing()) std::fprintf(stderr, "%s\n", line.c_str());
}

// The path with its long names cut, for the trace.
std::string shown(const fs::path& path) {
    std::string text;
    for (const auto& part : path) text += (text.empty() ? "" : "/") + part.string().substr(0, 8);
    return text.empty() ? "." : text;
}

fs::path pathOf(fuzz::FuzzInput& input) {
    const std::size_t depth = 1 + input.choice(names().size());
    fs::path path;
    for (std::size_t level = 0; level < depth; ++level) path /= names()[level][input.choice(names()[level].size())];
    return path;
}

// Folders by path, each an inode; the root is inode 1.
struct Tree {
    std::map<fs::path, std::uint64_t> folders;
    std::uint64_t next = 2;

    std::optional<std::uint64_t> inode(const fs::path& path) const {
        if (path.empty()) return 1;
        const auto found = folders.find(path);
        return found == folders.end() ? std::nullopt : std::optional(found->second);
    }
    std::vector<std::string> in(const fs::path& folder) const {
        std::vector<std::string> found;
        for (const auto& [path, inode] : folders) {
            if (path.parent_path() == folder) found.push_back(path.filename().string());
        }
        return found;
    }
    // The path and every path below it, deepest first.
    std::vector<fs::path> below(const fs::path& top) const {
        std::vector<fs::path> found;
        for (const auto& [path, inode] : folders) {
            auto at = path.begin();
            bool inside = true;
            for (const auto& part : top) {
                if (at == path.end() || *at != part) {
                    inside = false;
                    break;
                }
                ++at;
            }
            if (inside) found.push_back(path);
        }
        std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
            return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
        });
        return found;
    }
};

// inotify as the planner's thread meets it: watches on inodes, a queue of events that overflows.
struct Kernel {
    std::map<int, std::uint64_t> watches;
    std::deque<Planner::Event> queue;
    bool overflow = false;
    std::size_t capacity = 64;
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    int next = 1;

    std::optional<int> watchOf(std::uint64_t inode) const {
        for (const auto& [watch, watched] : watches) {
            if (watched == inode) return watch;
        }
        return std::nullopt;
    }
    void queueEvent(Planner::Event event) {
        if (overflow) return;
        if (queue.size() >= capacity) {
            overflow = true;
            return;
        }
        queue.push_back(std::move(event));
    }
    // In the folder `inode`, if it is watched.
    void inFolder(std::uint64_t inode, std::string name, bool isFolder, bool created, bool removed) {
        if (const auto watch = watchOf(inode)) queueEvent({*watch, std::move(name), isFolder, created, removed, false, false});
    }
    void dropped(int watch) {
        watches.erase(watch);
        queueEvent({watch, "", false, false, false, false, true});
    }
};

struct World {
    Tree tree;
    Kernel kernel;
    Planner planner{"/container", 1024};
    std::size_t bound = 1024;
    CloudWatchPlan plan;

    void carryOut() {
        while (const auto step = planner.next()) {
            switch (step->action) {
                case Planner::Step::Action::add: {
                    const auto inode = tree.inode(step->relative);
                    const Planner::Identity identity{1, inode.value_or(0)};
                    if (!inode) {
                        planner.notAdded();
                        break;
                    }
                    if (planner.watches(identity)) {
                        planner.notAdded(Planner::Refusal::watchedElsewhere, identity);
                        break;
                    }
                    std::optional<int> watch = kernel.watchOf(*inode);
                    if (!watch && kernel.watches.size() >= kernel.budget) {
                        planner.notAdded(Planner::Refusal::systemLimit);
                        break;
                    }
                    if (!watch) {
                        watch = kernel.next++;
                        kernel.watches[*watch] = *inode;
                    }
                    planner.added(*watch, identity,
                                  step->kind == Planner::Kind::author ? tree.in(step->relative) : std::vector<std::string>{});
                    break;
                }
                case Planner::Step::Action::remove:
                    if (kernel.watches.contains(step->watch)) kernel.dropped(step->watch);
                    break;
                case Planner::Step::Action::report: break;
            }
        }
    }
    void read(std::size_t count) {
        while (count-- > 0 && !kernel.queue.empty()) {
            const auto event = kernel.queue.front();
            kernel.queue.pop_front();
            planner.event(event);
            carryOut();
        }
        if (!kernel.queue.empty() || !kernel.overflow) return;
        // The thread drops the kernel's instance, its watches and queue with it.
        kernel.overflow = false;
        kernel.watches.clear();
        planner.overflowed();
        carryOut();
    }
    void readAll() {
        while (!kernel.queue.empty() || kernel.overflow) read(kernel.queue.size() + 1);
    }
    void tick() {
        readAll();
        std::vector<fs::path> gone;
        for (const auto& top : planner.tops()) {
            if (tree.inode(top.relative) != top.identity.second) gone.push_back(top.relative);
        }
        planner.tick(gone);
        carryOut();
        readAll();
    }
    // The window ends (twice, so what it held goes out) with the events read between.
    void settle() {
        readAll();
        for (int i = 0; i < 2; ++i) {
            planner.windowEnded();
            carryOut();
            readAll();
        }
    }

    void make(const fs::path& folder) {
        fs::path at;
        for (const auto& part : folder) {
            const auto parent = *tree.inode(at);
            at /= part;
            if (tree.folders.contains(at)) continue;
            tree.folders[at] = tree.next++;
            kernel.inFolder(parent, part.string(), true, true, false);
        }
    }
    void remove(const fs::path& top) {
        if (!tree.folders.contains(top)) return;
        for (const auto& path : tree.below(top)) {
            const auto inode = tree.folders.at(path);
            if (const auto watch = kernel.watchOf(inode)) {
                kernel.queueEvent({*watch, "", false, false, false, false, false});  // deleted itself
                kernel.dropped(*watch);
            }
            kernel.inFolder(*tree.inode(path.parent_path()), path.filename().string(), true, false, true);
            tree.folders.erase(path);
        }
    }
    void rename(const fs::path& from, const fs::path& to) {
        if (!tree.folders.contains(from) || tree.inode(to) || !tree.inode(to.parent_path())) return;
        for (const auto& path : tree.below(from)) {
            if (path == to || to.string().starts_with(path.string() + "/")) return;  // not into itself
        }
        const auto moved = tree.folders.at(from);
        std::map<fs::path, std::uint64_t> next;
        for (const auto& [path, inode] : tree.folders) {
            const auto text = path.string();
            if (path == from) {
                next[to] = inode;
            } else if (text.starts_with(from.string() + "/")) {
                next[to / fs::path(text.substr(from.string().size() + 1))] = inode;
            } else {
                next[path] = inode;
            }
        }
        kernel.inFolder(*tree.inode(from.parent_path()), from.filename().string(), true, false, true);
        tree.folders = std::move(next);
        kernel.inFolder(*tree.inode(to.parent_path()), to.filename().string(), true, true, false);
        if (const auto watch = kernel.watchOf(moved)) kernel.queueEvent({*watch, "", false, false, false, true, false});
    }

    CloudWatchPlan makePlan(fuzz::FuzzInput& input) {
        CloudWatchPlan made;
        made.journalsPerAuthor = 1 + input.choice(4);
        made.folders.push_back(fs::path("zones") / kMe);
        const std::uint8_t zones = input.byte() | 1;
        const std::vector<fs::path> candidates{fs::path("zones") / kMe / "VyreWorkspace", fs::path("zones") / kMe / "Space-a",
                                               fs::path("zones") / kOther / "Space-b"};
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (!(zones & (1u << i))) continue;
            made.folders.push_back(candidates[i]);
            made.folders.push_back(candidates[i] / "journals");
            const std::uint8_t authors = input.byte();
            for (std::size_t a = 0; a < 3; ++a) {
                if (!(authors & (1u << a))) continue;
                CloudWatchAuthor author{candidates[i] / "journals" / names()[4][a], {}};
                const std::uint8_t known = input.byte();
                for (int d = 1; d <= 4; ++d) {
                    if (known & (1u << d)) author.devices.push_back(device(d));
                }
                made.authors.push_back(std::move(author));
            }
        }
        return made;
    }

    void show() const {
        if (!tracing()) return;
        for (const auto& watched : planner.all()) trace("  watched " + shown(watched.relative));
        for (const auto& [path, inode] : tree.folders) trace("  there " + shown(path));
    }
    // The planner's watches are the kernel's, within the bounds, each on the folder its path leads to.
    void checkWatches() const {
        show();
        const auto all = planner.all();
        FUZZ_CHECK(all.size() == kernel.watches.size());
        FUZZ_CHECK(all.size() <= bound);
        std::map<fs::path, std::size_t> journals;
        for (const auto& watched : all) {
            const auto found = kernel.watches.find(watched.watch);
            FUZZ_CHECK(found != kernel.watches.end() && found->second == watched.identity.second);
            FUZZ_CHECK(tree.inode(watched.relative) == watched.identity.second);
            for (const auto& author : plan.authors) {
                if (watched.relative.parent_path() == author.folder) ++journals[author.folder];
            }
        }
        for (const auto& [author, count] : journals) FUZZ_CHECK(count <= plan.journalsPerAuthor);
    }

    // After a tick with room: every planned folder there is watched, and of each author as many journals as it may.
    void checkTakenUp() const {
        if (planner.count() >= bound) return;
        const auto watched = planner.watched();
        std::vector<fs::path> planned = plan.folders;
        for (const auto& author : plan.authors) planned.push_back(author.folder);
        for (const auto& folder : planned) FUZZ_CHECK(!tree.inode(folder) || watched.contains(folder));
        for (const auto& author : plan.authors) {
            if (!watched.contains(author.folder)) continue;
            std::size_t there = 0, journals = 0, knownThere = 0, knownWatched = 0;
            for (const auto& name : tree.in(author.folder)) {
                if (name == "junk") continue;
                ++there;
                const bool isWatched = watched.contains(author.folder / name);
                journals += isWatched;
                if (std::find(author.devices.begin(), author.devices.end(), name) != author.devices.end()) {
                    ++knownThere;
                    knownWatched += isWatched;
                }
            }
            FUZZ_CHECK(journals == std::min(there, plan.journalsPerAuthor));
            FUZZ_CHECK(knownWatched == std::min(knownThere, plan.journalsPerAuthor));
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    World world;
    constexpr std::size_t kBounds[] = {3, 6, 12, 1024};
    world.bound = kBounds[input.choice(4)];
    trace("bound " + std::to_string(world.bound));
    world.planner = Planner("/container", world.bound);
    world.kernel.capacity = 8 + input.choice(64);
    world.plan = world.makePlan(input);
    world.planner.take(world.plan);
    world.carryOut();
    for (int steps = 0; !input.empty() && steps < 64; ++steps) {
        switch (input.choice(12)) {
            case 0:
                trace("plan");
                world.plan = world.makePlan(input);
                world.planner.take(world.plan);
                world.carryOut();
                break;
            case 1:
            case 2: {
                const auto folder = pathOf(input);
                trace("make " + shown(folder));
                world.make(folder);
                break;
            }
            case 3: {
                const auto folder = pathOf(input);
                trace("remove " + shown(folder));
                world.remove(folder);
                break;
            }
            case 4:
            case 5: {
                // Away under another name at the same depth, perhaps made again at once.
                const auto from = pathOf(input);
                fs::path to;
                for (auto part = from.begin(); part != from.end(); ++part) {
                    const auto level = static_cast<std::size_t>(std::distance(from.begin(), part));
                    to /= input.byte() % 2 ? names()[level][input.choice(names()[level].size())] : part->string();
                }
                const bool again = input.byte() % 2;
                trace("rename " + shown(from) + " to " + shown(to) + (again ? ", made again" : ""));
                world.rename(from, to);
                if (again) world.make(from);
                break;
            }
            case 6: {
                const auto folder = pathOf(input);
                if (const auto inode = world.tree.inode(folder)) {
                    const bool hidden = input.byte() % 4 == 0;
                    const int plays = 1 + input.choice(8);
                    trace("files changed in " + shown(folder) + " " + std::to_string(plays) + " times");
                    for (int play = 0; play < plays; ++play) {
                        world.kernel.inFolder(*inode, hidden ? ".partial" : "0000000000000001.batch", false, true, false);
                    }
                }
                break;
            }
            case 7: {
                const auto count = input.choice(8);
                trace("read " + std::to_string(count));
                world.read(count);
                break;
            }
            case 8:
                trace("settle");
                world.settle();
                world.checkWatches();
                break;
            case 9:
                trace("tick");
                world.tick();
                break;
            case 10:
                world.kernel.budget = input.byte() % 2 ? std::numeric_limits<std::size_t>::max() : input.choice(8);
                trace("budget " + std::to_string(world.kernel.budget));
                break;
            case 11:
                trace("overflow");
                world.kernel.overflow = true;
                break;
        }
    }
    world.settle();
    world.checkWatches();
    // Room again: what was turned down is taken up at the next tick.
    world.kernel.budget = std::numeric_limits<std::size_t>::max();
    world.tick();
    world.settle();
    world.checkWatches();
    world.checkTakenUp();
    return 0;
}
