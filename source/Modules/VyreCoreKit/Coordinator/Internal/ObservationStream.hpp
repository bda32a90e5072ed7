#pragma once

// A stream fed by a main-thread task that yields a value at once and then
// again after each observed change of the properties it sends; nothing
// polls. Between passes the task holds its source only weakly: a pass that
// finds it gone ends the stream, and so does the consumer going away.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Foundation/Observation.hpp"

namespace vyre::detail {

// The one waiter of a stream's task, woken by a change, by the consumer
// going away, or by both; any thread.
class Wake {
public:
    // Forgets an earlier wake-up: the next wait waits for a new one.
    void arm() {
        std::lock_guard lock(mutex_);
        woken_ = ended_;
    }
    void resume() { wake(false); }
    // Ends every wait from now on.
    void end() { wake(true); }

    Task<void> nextChange() {
        auto self = this;
        auto store = [self](Resumer<void> resumer) {
            std::unique_lock lock(self->mutex_);
            if (self->woken_) {
                lock.unlock();
                resumer.resume();
                return;
            }
            self->waiter_.emplace(std::move(resumer));
        };
        co_await suspendUntilResumed<void>(std::move(store));
    }

private:
    void wake(bool ending) {
        std::optional<Resumer<void>> waiter;
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
            ended_ = ended_ || ending;
            waiter = std::move(waiter_);
            waiter_.reset();
        }
        if (waiter) waiter->resume();
    }

    std::mutex mutex_;
    bool woken_ = false;
    bool ended_ = false;
    std::optional<Resumer<void>> waiter_;
};

// `pass(source, continuation)` reads the current value and yields it (or
// not); `track(source, wake)` returns the observations whose change wakes the
// task. `coalescing`: how long to gather further changes after a wake.
template <class T, class Source, class Pass, class Track>
AsyncStream<T> observationStream(std::weak_ptr<Source> source, Pass pass, Track track,
                                 std::optional<std::chrono::milliseconds> coalescing = std::nullopt) {
    auto [stream, continuation] = AsyncStream<T>::make();
    auto wake = std::make_shared<Wake>();
    continuation.onTermination([wake] { wake->end(); });
    spawnOnMain([source = std::move(source), continuation = continuation, wake, pass = std::move(pass),
                 track = std::move(track), coalescing]() mutable -> Task<void> {
        for (;;) {
            if (continuation.isFinished()) co_return;
            std::vector<ObservationToken> observations;
            {
                auto strong = source.lock();
                if (!strong) {
                    continuation.finish();
                    co_return;
                }
                pass(*strong, continuation);
                // Registered in the same turn as the read: no change falls between.
                wake->arm();
                observations = track(*strong, wake);
            }
            co_await wake->nextChange();
            observations.clear();
            if (coalescing && !continuation.isFinished()) co_await sleepFor(*coalescing);
        }
    });
    return std::move(stream);
}

// An observer callback that wakes `wake`.
inline auto waking(const std::shared_ptr<Wake>& wake) {
    return [wake](ObservationRegistrar::Property) { wake->resume(); };
}

}  // namespace vyre::detail
