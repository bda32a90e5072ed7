#include "Platform/Cloud/CloudWatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <system_error>
#include <thread>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

}  // namespace

struct CloudWatch::State {
    std::vector<Folder> folders;
    std::chrono::milliseconds interval;
    Callback callback;
    FileDescriptor inotify;
    FileDescriptor stop;
    std::map<int, std::pair<std::filesystem::path, bool>> watches;  // descriptor -> folder, recursive
    std::thread thread;

    void add(const std::filesystem::path& folder, bool recursive) {
        const int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), kEvents | IN_ONLYDIR);
        if (wd < 0) return;  // not there (yet): the next tick tries again
        watches[wd] = {folder, recursive};
        if (!recursive) return;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->is_directory(error) && !it->path().filename().string().starts_with(".")) add(it->path(), true);
        }
    }

    void addAll() {
        for (const auto& folder : folders) add(folder.path, folder.recursive);
    }

    // Reads the waiting events; false when the watch should end.
    void drain() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0) return;
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                const auto found = watches.find(event->wd);
                if (found == watches.end()) continue;
                const auto [folder, recursive] = found->second;
                if (event->mask & IN_IGNORED) {
                    watches.erase(found);
                    continue;
                }
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                if (name.starts_with(".")) continue;
                const auto path = name.empty() ? folder : folder / name;
                if (recursive && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) add(path, true);
                callback(Reason::changed, path);
            }
        }
    }

    void run() {
        auto next = std::chrono::steady_clock::now() + interval;
        for (;;) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            pollfd fds[2] = {{stop.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) return;
            if (fds[1].revents & POLLIN) drain();
            if (std::chrono::steady_clock::now() >= next) {
                addAll();  // folders made since, or moved back
                callback(Reason::tick, {});
                next = std::chrono::steady_clock::now() + interval;
            }
        }
    }
};

CloudWatch::CloudWatch(std::vector<Folder> folders, std::chrono::milliseconds rescanInterval, Callback callback)
    : state_(std::make_unique<State>()) {
    state_->folders = std::move(folders);
    state_->interval = rescanInterval;
    state_->callback = std::move(callback);
    state_->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    state_->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state_->inotify || !state_->stop) {
        throw std::system_error(errno, std::generic_category(), "cannot watch the sync folder");
    }
    state_->addAll();
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

CloudWatch::~CloudWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->stop.get(), &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace vyre
