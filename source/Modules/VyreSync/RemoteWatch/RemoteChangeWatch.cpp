#include "VyreSync/RemoteWatch/RemoteChangeWatch.hpp"

#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include "Platform/Foundation/Logger.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

namespace {

const Logger& changeWatchLogger() {
    static const Logger instance("RemoteChangeWatch");
    return instance;
}

}  // namespace

RemoteChangeWatch::RemoteChangeWatch(Interval interval, Fetch fetch, Sleep sleep)
    : state_(std::make_shared<State>(State{std::move(interval), std::move(fetch), std::move(sleep), {}, {}, false})) {}

RemoteChangeWatch::Sleep RemoteChangeWatch::sleeping(std::shared_ptr<SleepClock> clock) {
    return [clock = std::move(clock)](Duration duration) { return clock->sleep(clock->now() + duration); };
}

void RemoteChangeWatch::start(bool immediately) {
    VYRE_ASSERT_MAIN();
    stop();
    auto cancelled = std::make_shared<bool>(false);
    state_->timerCancelled = cancelled;
    state_->timer = spawnOnMain(loop(state_, std::move(cancelled), immediately));
}

void RemoteChangeWatch::stop() {
    VYRE_ASSERT_MAIN();
    if (!state_->timer) return;
    *state_->timerCancelled = true;
    state_->timer.cancel();
    state_->timer = TaskHandle();
    state_->timerCancelled.reset();
}

// Holds the watch only while it asks it something or fetches: a wait never
// keeps a released watch alive.
Task<void> RemoteChangeWatch::loop(std::weak_ptr<State> watch, std::shared_ptr<bool> cancelled, bool immediately) {
    if (immediately && !*cancelled) {
        if (auto state = watch.lock()) co_await fetchStep(std::move(state));
    }
    while (true) {
        if (*cancelled) co_return;
        auto state = watch.lock();
        if (!state) co_return;
        const auto wait = state->interval().value_or(fallbackInterval);
        const auto sleep = state->sleep;
        state.reset();
        try {
            co_await sleep(wait);
        } catch (...) {
            co_return;
        }
        if (*cancelled) co_return;
        state = watch.lock();
        if (state && state->interval()) co_await fetchStep(std::move(state));
    }
}

Task<void> RemoteChangeWatch::fetchStep(std::shared_ptr<State> state) {
    if (state->isFetching) co_return;
    state->isFetching = true;
    const auto fetch = state->fetch;
    // A fetch that began completes: stopping the loop only keeps it from
    // starting another.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    try {
        co_await fetch();
    } catch (...) {
        changeWatchLogger().error("A remote change fetch failed: " + catalogMessage(std::current_exception()));
    }
    co_await asio::this_coro::reset_cancellation_state();
    state->isFetching = false;
}

}  // namespace vyre
