#pragma once

// Tells its owner when files under some folders may have changed: inotify on
// the folders (and, for recursive ones, every folder below, including those
// made later), plus a tick every `rescanInterval`, since a network file
// system reports no other machine's writes. Folders that do not exist yet are
// looked for again at each tick. Names starting with "." (temporary files of
// writers and sync tools) are not reported.
//
// The callback runs on the watch's own thread; the owner hops to where its
// state lives.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace vyre {

class CloudWatch {
public:
    struct Folder {
        std::filesystem::path path;
        bool recursive = false;
    };
    enum class Reason { changed, tick };
    // `path`: what changed (a file or a folder); empty for a tick.
    using Callback = std::function<void(Reason reason, const std::filesystem::path& path)>;

    CloudWatch(std::vector<Folder> folders, std::chrono::milliseconds rescanInterval, Callback callback);
    CloudWatch(const CloudWatch&) = delete;
    CloudWatch& operator=(const CloudWatch&) = delete;
    // Stops the thread; no callback runs afterwards.
    ~CloudWatch();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vyre
