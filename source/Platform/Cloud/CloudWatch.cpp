#include "Platform/Cloud/CloudWatch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/Internal/CloudFolderWalk.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

const Logger& watchLogger() {
    static const Logger shared("CloudWatch");
    return shared;
}

// Whether a folder opened here can be named to inotify as itself, not by a path a link could steer.
bool namesOpenFolders() {
    static const bool named = ::access("/proc/self/fd", X_OK) == 0;
    return named;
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

struct CloudWatch::State {
    enum class Kind { folder, author, journal };
    struct Entry {
        std::filesystem::path relative;  // below the root; the folder itself without one
        Kind kind = Kind::folder;
        std::pair<dev_t, ino_t> identity;
    };

    std::filesystem::path root;  // empty: folders of one's own
    std::chrono::milliseconds interval;
    Callback callback;
    std::size_t bound = defaultMaximumWatches;
    FileDescriptor inotify;
    FileDescriptor stop;
    FileDescriptor wake;
    std::thread thread;
    std::mutex mutex;
    std::optional<Plan> incoming;  // guarded by `mutex`
    std::atomic<std::size_t> count{0};

    // The watch's thread (and the constructor, before it starts) only.
    Plan plan;
    std::map<std::filesystem::path, Kind> wanted;  // the planned folders and authors
    std::map<std::filesystem::path, std::vector<std::filesystem::path>> planned;  // folder → the planned ones in it
    std::map<std::filesystem::path, std::vector<std::string>> known;  // author → journals read before
    std::map<int, Entry> watches;
    std::map<std::filesystem::path, int> byPath;
    std::set<std::pair<dev_t, ino_t>> seen;  // the folders watched, however reached
    std::map<std::filesystem::path, std::size_t> journals;  // author → journals watched
    bool starved = false;  // the bound turned a planned folder down
    bool hadPlan = false;  // a plan was taken up before
    bool reportAdded = false;
    bool boundLogged = false;
    std::set<std::filesystem::path> cappedLogged;

    std::filesystem::path full(const std::filesystem::path& relative) const { return root / relative; }

    FileDescriptor open(const std::filesystem::path& relative) const {
        if (root.empty()) return FileDescriptor(::open(relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        FileDescriptor base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!base) return base;
        return CloudFolderWalk::open(base.get(), relative.native(), O_RDONLY);
    }

    void refused(const std::string& why) {
        starved = true;
        if (boundLogged) return;
        boundLogged = true;
        watchLogger().warning("watches " + std::to_string(watches.size()) + " folders of " + root.string() + ", " + why +
                              ": changes in the others are seen at the next rescan");
    }

    // Watches the folder; false when it is not watched (not there, no
    // folder, behind a link, watched already by another way, the bound).
    bool add(const std::filesystem::path& relative, Kind kind) {
        if (byPath.contains(relative)) return true;
        if (watches.size() >= bound) {
            refused("as many as it may");
            return false;
        }
        const auto folder = open(relative);
        struct stat status {};
        if (!folder || ::fstat(folder.get(), &status) != 0) return false;
        const std::pair identity{status.st_dev, status.st_ino};
        if (seen.contains(identity)) return false;
        int wd = -1;
        if (root.empty()) {
            wd = ::inotify_add_watch(inotify.get(), relative.c_str(), kEvents);
        } else if (namesOpenFolders()) {
            wd = ::inotify_add_watch(inotify.get(), ("/proc/self/fd/" + std::to_string(folder.get())).c_str(), kEvents);
        } else {
            wd = ::inotify_add_watch(inotify.get(), full(relative).c_str(), kEvents | IN_DONT_FOLLOW);
        }
        if (wd < 0) {
            // The user's budget of watches, shared by every program, is spent.
            if (errno == ENOSPC) refused("the system's limit");
            return false;
        }
        if (watches.contains(wd)) return false;  // one folder, as the kernel knows it
        watches[wd] = {relative, kind, identity};
        byPath[relative] = wd;
        seen.insert(identity);
        count = watches.size();
        // What was made in it before it was watched.
        if (const auto inside = planned.find(relative); inside != planned.end()) {
            for (const auto& child : inside->second) add(child, wanted.at(child));
        }
        if (kind == Kind::author) addJournals(relative, folder.get());
        // Newly planned: what changed in it before it was watched is for the owner to look at.
        if (reportAdded) callback(Reason::changed, full(relative));
        return true;
    }

    void forget(int wd) {
        const auto found = watches.find(wd);
        if (found == watches.end()) return;
        const Entry& entry = found->second;
        if (entry.kind == Kind::journal) --journals[entry.relative.parent_path()];
        byPath.erase(entry.relative);
        seen.erase(entry.identity);
        watches.erase(found);
        count = watches.size();
    }

    void remove(int wd) {
        ::inotify_rm_watch(inotify.get(), wd);
        forget(wd);
    }

    // The folder and what is watched below it: moved, its watches would name other places.
    void removeFrom(const std::filesystem::path& relative) {
        std::vector<int> gone;
        for (const auto& [wd, entry] : watches) {
            if (isBelow(entry.relative, relative)) gone.push_back(wd);
        }
        for (const int wd : gone) remove(wd);
    }

    void capped(const std::filesystem::path& author) {
        if (!cappedLogged.insert(author).second) return;
        watchLogger().warning("watches " + std::to_string(maximumJournalsPerAuthor) + " journals of " +
                              full(author).string() + ": changes in the others are seen at the next rescan");
    }

    bool addJournal(const std::filesystem::path& author, const std::string& device) {
        if (byPath.contains(author / device)) return true;
        if (journals[author] >= maximumJournalsPerAuthor) {
            capped(author);
            return false;
        }
        if (!add(author / device, Kind::journal)) return false;
        ++journals[author];
        return true;
    }

    // The author's journals: those read before first, then others as the folder lists them.
    void addJournals(const std::filesystem::path& author, int folder) {
        for (const auto& device : known[author]) addJournal(author, device);
        if (journals[author] >= maximumJournalsPerAuthor) return capped(author);
        const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
        if (!dir) {
            if (listed >= 0) ::close(listed);
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (!CloudDevice::isDeviceID(name)) continue;
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status {};
                isFolder = ::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
            }
            if (!isFolder) continue;
            if (journals[author] >= maximumJournalsPerAuthor) {
                capped(author);
                break;
            }
            addJournal(author, name);
        }
        ::closedir(dir);
    }

    // A journal read before, of an author watched already, takes the place of one that was not.
    void addKnownJournals(const std::filesystem::path& author) {
        const auto& devices = known[author];
        for (const auto& device : devices) {
            if (byPath.contains(author / device)) continue;
            if (journals[author] >= maximumJournalsPerAuthor) {
                for (const auto& [wd, entry] : watches) {
                    const auto name = entry.relative.filename().string();
                    if (entry.kind == Kind::journal && entry.relative.parent_path() == author &&
                        std::find(devices.begin(), devices.end(), name) == devices.end()) {
                        remove(wd);
                        break;
                    }
                }
            }
            addJournal(author, device);
        }
    }

    void apply(Plan next) {
        std::map<std::filesystem::path, Kind> nextWanted;
        for (const auto& folder : next.folders) nextWanted.emplace(folder, Kind::folder);
        known.clear();
        for (const auto& author : next.authors) {
            nextWanted[author.folder] = Kind::author;
            known[author.folder] = author.devices;
        }
        std::vector<int> gone;
        for (const auto& [wd, entry] : watches) {
            const auto& key = entry.kind == Kind::journal ? entry.relative.parent_path() : entry.relative;
            const auto found = nextWanted.find(key);
            const Kind planned = entry.kind == Kind::journal ? Kind::author : entry.kind;
            if (found == nextWanted.end() || found->second != planned) gone.push_back(wd);
        }
        for (const int wd : gone) remove(wd);
        wanted = std::move(nextWanted);
        planned.clear();
        for (const auto& [relative, kind] : wanted) planned[relative.parent_path()].push_back(relative);
        plan = std::move(next);
        starved = false;
        // The owner looks after handing over its first plan; a later one names folders it may not have read.
        reportAdded = std::exchange(hadPlan, true);
        for (const auto& folder : plan.folders) add(folder, Kind::folder);
        for (const auto& author : plan.authors) {
            if (byPath.contains(author.folder)) {
                addKnownJournals(author.folder);
            } else {
                add(author.folder, Kind::author);
            }
        }
        reportAdded = false;
    }

    // The folder now at a watched place is still the one watched.
    bool stillThere(const Entry& entry) const {
        const auto folder = open(entry.relative);
        struct stat status {};
        return folder && ::fstat(folder.get(), &status) == 0 && std::pair{status.st_dev, status.st_ino} == entry.identity;
    }

    // A tick: no walk. Folders whose parent is watched are reported by it;
    // the others (the topmost) are looked at again, one look each.
    void tick() {
        std::vector<std::pair<int, Entry>> tops;
        for (const auto& [wd, entry] : watches) {
            if (!byPath.contains(entry.relative.parent_path())) tops.emplace_back(wd, entry);
        }
        for (const auto& [wd, entry] : tops) {
            if (!stillThere(entry)) removeFrom(entry.relative);
        }
        const bool room = starved && watches.size() < bound;
        if (room) starved = false;
        for (const auto& [relative, kind] : wanted) {
            if (!byPath.contains(relative) && (room || !byPath.contains(relative.parent_path()))) add(relative, kind);
        }
        callback(Reason::tick, {});
    }

    void handle(const inotify_event& event, bool& overflowed) {
        if (event.mask & IN_Q_OVERFLOW) {
            overflowed = true;
            return;
        }
        const auto found = watches.find(event.wd);
        if (found == watches.end()) return;
        const Entry entry = found->second;
        if (event.mask & IN_IGNORED) {
            forget(event.wd);
            return;
        }
        const std::string name = event.len > 0 ? std::string(event.name) : std::string();
        if (name.starts_with(".")) return;
        if (event.mask & IN_MOVE_SELF) removeFrom(entry.relative);
        if (!name.empty() && (event.mask & (IN_MOVED_FROM | IN_DELETE)) && (event.mask & IN_ISDIR)) {
            removeFrom(entry.relative / name);
        }
        if (!name.empty() && (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
            const auto child = entry.relative / name;
            if (const auto planned = wanted.find(child); planned != wanted.end()) {
                add(child, planned->second);
            } else if (entry.kind == Kind::author && CloudDevice::isDeviceID(name)) {
                addJournal(entry.relative, name);
            }
        }
        callback(Reason::changed, name.empty() ? full(entry.relative) : full(entry.relative) / name);
    }

    void drain() {
        alignas(inotify_event) char buffer[16384];
        bool overflowed = false;
        for (;;) {
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                handle(*event, overflowed);
            }
        }
        if (!overflowed) return;
        // Events were lost, folders made among them too: the plan is taken up afresh.
        std::vector<int> all;
        for (const auto& each : watches) all.push_back(each.first);
        for (const int wd : all) remove(wd);
        apply(plan);
        callback(Reason::changed, root);
    }

    void takeIncoming() {
        std::uint64_t ignored = 0;
        [[maybe_unused]] const auto n = ::read(wake.get(), &ignored, sizeof ignored);
        std::optional<Plan> next;
        {
            std::lock_guard lock(mutex);
            next.swap(incoming);
        }
        if (next && *next != plan) apply(std::move(*next));
    }

    void run() {
        auto next = std::chrono::steady_clock::now() + interval;
        for (;;) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            pollfd fds[3] = {{stop.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 3, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) return;
            if (fds[2].revents & POLLIN) takeIncoming();
            if (fds[1].revents & POLLIN) drain();
            if (std::chrono::steady_clock::now() >= next) {
                tick();
                next = std::chrono::steady_clock::now() + interval;
            }
        }
    }

    void start(std::chrono::milliseconds rescanInterval, Callback changed) {
        interval = rescanInterval;
        callback = std::move(changed);
        inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!inotify || !stop || !wake) throw std::system_error(errno, std::generic_category(), "cannot watch the sync folder");
    }
};

CloudWatch::CloudWatch(std::vector<std::filesystem::path> folders, std::chrono::milliseconds rescanInterval,
                       Callback callback)
    : state_(std::make_unique<State>()) {
    state_->start(rescanInterval, std::move(callback));
    // A few folders of one's own: watched before the constructor returns.
    state_->apply(Plan{std::move(folders), {}});
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

CloudWatch::CloudWatch(std::filesystem::path root, std::chrono::milliseconds rescanInterval, Callback callback,
                       std::size_t maximumWatches)
    : state_(std::make_unique<State>()) {
    state_->root = std::move(root);
    state_->bound = maximumWatches;
    state_->start(rescanInterval, std::move(callback));
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

CloudWatch::~CloudWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->stop.get(), &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

void CloudWatch::watch(Plan plan) {
    {
        std::lock_guard lock(state_->mutex);
        state_->incoming = std::move(plan);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->wake.get(), &one, sizeof one);
}

std::size_t CloudWatch::watchCount() const { return state_->count.load(); }

}  // namespace vyre
