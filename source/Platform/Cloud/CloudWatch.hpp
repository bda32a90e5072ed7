#pragma once

// Tells its owner when files in some folders may have changed: inotify on
// the folders, plus a tick every `rescanInterval`, since a network file
// system reports no other machine's writes. Names starting with "."
// (temporary files of writers and sync tools) are not reported.
//
// Below the container folder it watches only what a reader reads, as its
// owner plans it: a zone's folder, its journals folder, the folders of the
// authors read there and their journals (the device folders in them), with
// the folders above them up to the container folder, for what moves those
// away. It never descends anywhere else, never through a symbolic link (nor
// one on the way), watches one folder once however it is reached, and keeps
// to a bound of watches (logged once when reached: what it leaves out is
// seen at the ticks). A planned folder that is not there is taken up when
// its parent reports it, else looked for at the ticks; nothing is walked at
// a tick.
//
// A burst of changes in one folder is reported as it starts and then once
// more at the end of each `window` it goes on in (CloudWatchPlanner): a
// flood costs the owner a look a window, not one a change, and the watch
// itself a burst's events a window, since the folder is watched no more
// until the window's end; events the kernel lost are dropped unread.
//
// The callback runs on the watch's own thread; the owner hops to where its
// state lives. Nothing of the watch's work runs on the owner's threads.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudWatchPlanner.hpp"

namespace vyre {

class CloudWatch {
public:
    enum class Reason { changed, tick };
    // `path`: what changed (a file or a folder); empty for a tick.
    using Callback = std::function<void(Reason reason, const std::filesystem::path& path)>;

    // What a reader reads, by paths below the container folder (CloudWatchPlanner).
    using Author = CloudWatchAuthor;
    using Plan = CloudWatchPlan;

    static constexpr std::size_t defaultMaximumWatches = 1024;
    static constexpr std::chrono::milliseconds defaultWindow{100};
    // Of one author's folder: an account has a few devices, each a journal.
    static constexpr std::size_t maximumJournalsPerAuthor = CloudWatchPlanner::maximumJournalsPerAuthor;

    // Folders of one's own (the data folder), each watched itself.
    CloudWatch(std::vector<std::filesystem::path> folders, std::chrono::milliseconds rescanInterval, Callback callback);
    // Below the container folder `root` (which may be a link, the user's
    // choice), what `watch` plans; nothing until it does.
    CloudWatch(std::filesystem::path root, std::chrono::milliseconds rescanInterval, Callback callback,
               std::size_t maximumWatches = defaultMaximumWatches, std::chrono::milliseconds window = defaultWindow);
    CloudWatch(const CloudWatch&) = delete;
    CloudWatch& operator=(const CloudWatch&) = delete;
    // Stops the thread; no callback runs afterwards.
    ~CloudWatch();

    // What to watch from now on; the watch's thread takes it up. Any thread.
    void watch(Plan plan);
    // The folders watched now.
    std::size_t watchCount() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vyre
