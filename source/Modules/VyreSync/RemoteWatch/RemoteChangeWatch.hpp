#pragma once

// A polling loop a front end may run to pick up changes the sync engine
// brought in without a full synchronisation pass: it waits what its owner's
// `interval` says and then calls `fetch`, never two fetches at once (a
// restarted loop skips its fetches while the previous loop's fetch still
// runs). No code of the core creates one.
//
// Main thread only: the loop, `interval` and `fetch` run there; `sleep` may
// suspend anywhere and ends the loop when it fails (a cancelled wait). The
// loop holds the watch weakly: once the watch is gone it ends at its next
// check, and a fetch already running completes, also after stop().
//
//     RemoteChangeWatch watch([&] { return visible ? RemoteChangeWatch::shortInterval : RemoteChangeWatch::longInterval; },
//                             [&]() -> Task<void> { co_await sync.fetchRemoteChanges(); },
//                             RemoteChangeWatch::sleeping(SleepClock::continuous()));
//     watch.start(true);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/Foundation/Async.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"

namespace vyre {

class RemoteChangeWatch {
public:
    using Duration = SleepClock::Duration;
    // How long to wait before the next fetch; none: no fetch for now.
    using Interval = std::function<std::optional<Duration>()>;
    // One fetch step. Its failures are its own: the loop logs and goes on.
    using Fetch = std::function<Task<void>()>;
    // Waits; a failure (cancellation) ends the loop.
    using Sleep = std::function<Task<void>(Duration)>;

    static constexpr Duration shortInterval = std::chrono::seconds(10);
    static constexpr Duration longInterval = std::chrono::seconds(30);
    // The wait while `interval` answers none.
    static constexpr Duration fallbackInterval = std::chrono::seconds(10);

    RemoteChangeWatch(Interval interval, Fetch fetch, Sleep sleep);
    RemoteChangeWatch(const RemoteChangeWatch&) = delete;
    RemoteChangeWatch& operator=(const RemoteChangeWatch&) = delete;
    // Releases the loop without cancelling it; it ends when it next wakes.
    ~RemoteChangeWatch() = default;

    // Waits on `clock` (the continuous clock in the program, a manual one in
    // tests).
    static Sleep sleeping(std::shared_ptr<SleepClock> clock);

    // (Re)starts the loop, cancelling the current one: with `immediately`,
    // one fetch step before the first wait.
    void start(bool immediately);
    // Cancels the loop and forgets it.
    void stop();

    bool isRunning() const { return static_cast<bool>(state_->timer); }
    bool isFetching() const { return state_->isFetching; }

private:
    struct State {
        Interval interval;
        Fetch fetch;
        Sleep sleep;
        TaskHandle timer;
        std::shared_ptr<bool> timerCancelled;  // the running loop's own flag
        bool isFetching = false;
    };

    static Task<void> loop(std::weak_ptr<State> watch, std::shared_ptr<bool> cancelled, bool immediately);
    static Task<void> fetchStep(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace vyre
