#pragma once

// A sleep clock that moves only when a test says so: sleepers wake, in
// deadline order, on the main executor's next turns after advance().

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "VyreFoundation/Support/SleepClock.hpp"

namespace vyre::testing {

class ManualSleepClock final : public SleepClock {
public:
    Instant now() const override { return now_; }

    Task<void> sleep(Instant deadline) override {
        auto executor = co_await asio::this_coro::executor;
        if (deadline <= now_) {
            co_await asio::post(executor, asio::use_awaitable);
            co_return;
        }
        // Waits on a timer that never expires by itself: advance() cancels
        // it after marking it reached; a task cancellation aborts it unmarked.
        auto sleeper = std::make_shared<Sleeper>(executor, deadline);
        sleepers_.push_back(sleeper);
        try {
            co_await sleeper->timer.async_wait(asio::use_awaitable);
        } catch (const asio::system_error&) {
            std::erase(sleepers_, sleeper);
            if (!sleeper->reached) throw;
        }
    }

    void advance(Duration duration) {
        now_ += duration;
        std::stable_sort(sleepers_.begin(), sleepers_.end(),
                         [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
        for (const auto& sleeper : sleepers_) {
            if (sleeper->deadline > now_) break;
            sleeper->reached = true;
            sleeper->timer.cancel();
        }
    }

    std::size_t sleeperCount() const { return sleepers_.size(); }

private:
    struct Sleeper {
        Sleeper(asio::any_io_executor executor, Instant deadline)
            : timer(executor, asio::steady_timer::time_point::max()), deadline(deadline) {}
        asio::steady_timer timer;
        Instant deadline;
        bool reached = false;
    };

    Instant now_{};
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace vyre::testing
