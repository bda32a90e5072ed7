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

#include "Platform/Cloud/CloudWatchPlanner.hpp"
#include "Platform/Cloud/Internal/CloudFolderWalk.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre {

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

// Whether a folder opened here can be named to inotify as itself, not by a path a link could steer.
bool namesOpenFolders() {
    static const bool named = ::access("/proc/self/fd", X_OK) == 0;
    return named;
}

}  // namespace

// The thread that carries out what the planner decides: the kernel's side of the watch.
struct CloudWatch::State {
    std::filesystem::path root;  // empty: folders of one's own
    std::chrono::milliseconds interval;
    std::chrono::milliseconds window = CloudWatch::defaultWindow;
    Callback callback;
    FileDescriptor inotify;
    FileDescriptor stop;
    FileDescriptor wake;
    std::thread thread;
    std::mutex mutex;
    std::optional<Plan> incoming;  // guarded by `mutex`
    std::atomic<std::size_t> count{0};
    // The watch's thread (and the constructor, before it starts) only.
    CloudWatchPlanner planner;

    State(std::filesystem::path folder, std::size_t bound) : root(folder), planner(std::move(folder), bound) {}

    FileDescriptor open(const std::filesystem::path& relative) const {
        if (root.empty()) return FileDescriptor(::open(relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        FileDescriptor base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!base) return base;
        return CloudFolderWalk::open(base.get(), relative.native(), O_RDONLY);
    }

    // The folders in an open folder, never followed.
    static std::vector<std::string> foldersIn(int folder) {
        std::vector<std::string> names;
        const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
        if (!dir) {
            if (listed >= 0) ::close(listed);
            return names;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status {};
                isFolder = ::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
            }
            if (isFolder) names.emplace_back(name);
        }
        ::closedir(dir);
        return names;
    }

    // Watches the folder as itself; tells the planner how it went.
    void add(const CloudWatchPlanner::Step& step) {
        const auto folder = open(step.relative);
        struct stat status {};
        if (!folder || ::fstat(folder.get(), &status) != 0) return planner.notAdded();
        const CloudWatchPlanner::Identity identity{status.st_dev, status.st_ino};
        if (planner.watches(identity)) return planner.notAdded(CloudWatchPlanner::Refusal::watchedElsewhere, identity);
        int wd = -1;
        if (root.empty()) {
            wd = ::inotify_add_watch(inotify.get(), step.relative.c_str(), kEvents);
        } else if (namesOpenFolders()) {
            wd = ::inotify_add_watch(inotify.get(), ("/proc/self/fd/" + std::to_string(folder.get())).c_str(), kEvents);
        } else {
            wd = ::inotify_add_watch(inotify.get(), (root / step.relative).c_str(), kEvents | IN_DONT_FOLLOW);
        }
        // ENOSPC: the user's budget of watches, shared by every program, is spent.
        if (wd < 0) {
            return planner.notAdded(errno == ENOSPC ? CloudWatchPlanner::Refusal::systemLimit : CloudWatchPlanner::Refusal::gone);
        }
        planner.added(wd, identity, step.kind == CloudWatchPlanner::Kind::author ? foldersIn(folder.get()) : std::vector<std::string>{});
    }

    // Carries out the planner's steps until it has none.
    void carryOut() {
        while (const auto step = planner.next()) {
            switch (step->action) {
                case CloudWatchPlanner::Step::Action::add: add(*step); break;
                case CloudWatchPlanner::Step::Action::remove: ::inotify_rm_watch(inotify.get(), step->watch); break;
                case CloudWatchPlanner::Step::Action::report:
                    callback(step->tick ? Reason::tick : Reason::changed, step->relative);
                    break;
            }
            count = planner.count();
        }
        count = planner.count();
    }

    void take(Plan plan) {
        planner.take(std::move(plan));
        carryOut();
    }

    // A tick: no walk. Folders whose parent is watched are reported by it;
    // the others (the topmost) are looked at again, one look each.
    void tick() {
        std::vector<std::filesystem::path> gone;
        for (const auto& top : planner.tops()) {
            const auto folder = open(top.relative);
            struct stat status {};
            const bool there = folder && ::fstat(folder.get(), &status) == 0 &&
                               CloudWatchPlanner::Identity{status.st_dev, status.st_ino} == top.identity;
            if (!there) gone.push_back(top.relative);
        }
        planner.tick(gone);
        carryOut();
    }

    void drain() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0) return;
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) return restart();
                CloudWatchPlanner::Event seen;
                seen.watch = event->wd;
                seen.name = event->len > 0 ? std::string(event->name) : std::string();
                seen.isFolder = event->mask & IN_ISDIR;
                seen.created = event->mask & (IN_CREATE | IN_MOVED_TO);
                seen.removed = event->mask & (IN_MOVED_FROM | IN_DELETE);
                seen.movedSelf = event->mask & IN_MOVE_SELF;
                seen.ignored = event->mask & IN_IGNORED;
                planner.event(seen);
                carryOut();
            }
        }
    }

    // Events were lost, folders made among them too: what the kernel still
    // queues is dropped unread with its instance (the watches with it), and
    // every folder is taken up afresh.
    void restart() {
        FileDescriptor fresh(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (fresh) {
            inotify = std::move(fresh);
        } else {
            // No new instance (no descriptor left): the old one, emptied.
            for (const auto& watched : planner.all()) ::inotify_rm_watch(inotify.get(), watched.watch);
            alignas(inotify_event) char buffer[16384];
            while (::read(inotify.get(), buffer, sizeof buffer) > 0) {
            }
        }
        planner.overflowed();
        carryOut();
    }

    void takeIncoming() {
        std::uint64_t ignored = 0;
        [[maybe_unused]] const auto n = ::read(wake.get(), &ignored, sizeof ignored);
        std::optional<Plan> next;
        {
            std::lock_guard lock(mutex);
            next.swap(incoming);
        }
        if (next) take(std::move(*next));
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        auto next = Clock::now() + interval;
        constexpr auto none = Clock::time_point::max();
        auto windowEnds = none;  // while the planner holds reports back
        for (;;) {
            const auto until = std::min(next, windowEnds);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd fds[3] = {{stop.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 3, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) return;
            if (fds[2].revents & POLLIN) takeIncoming();
            if (fds[1].revents & POLLIN) drain();
            if (windowEnds != none && Clock::now() >= windowEnds) {
                planner.windowEnded();
                carryOut();
                windowEnds = none;
            }
            if (windowEnds == none && planner.coalescing()) windowEnds = Clock::now() + window;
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
    : state_(std::make_unique<State>(std::filesystem::path(), defaultMaximumWatches)) {
    state_->start(rescanInterval, std::move(callback));
    // A few folders of one's own: watched before the constructor returns.
    state_->take(Plan{std::move(folders), {}});
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

CloudWatch::CloudWatch(std::filesystem::path root, std::chrono::milliseconds rescanInterval, Callback callback,
                       std::size_t maximumWatches, std::chrono::milliseconds window)
    : state_(std::make_unique<State>(std::move(root), maximumWatches)) {
    state_->window = window;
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
