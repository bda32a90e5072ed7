#include <gtest/gtest.h>

#include <deque>

#include "Gate.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyreSync/RemoteWatch/RemoteChangeWatch.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using Duration = RemoteChangeWatch::Duration;
using Waits = std::vector<Duration>;

// A watch on a clock the test moves: every wait is recorded, `interval`
// answers from a script (then `steady`), and fetches can be held at a gate.
class RemoteChangeWatchTest : public ::testing::Test {
protected:
    RemoteChangeWatchTest() {
        main_.adoptCurrentThread();
        main_.drain();
    }
    // The tests' watches are gone by now: wake their loops so they end.
    void TearDown() override {
        gate_.open();
        advance(std::chrono::hours(1));
    }

    std::unique_ptr<RemoteChangeWatch> makeWatch() {
        auto interval = [this]() -> std::optional<Duration> {
            if (script_.empty()) return steady_;
            const auto answer = script_.front();
            script_.pop_front();
            return answer;
        };
        auto fetch = [this] { return fetchOnce(); };
        auto sleep = [this, inner = RemoteChangeWatch::sleeping(clock_)](Duration wait) {
            waits_.push_back(wait);
            return inner(wait);
        };
        return std::make_unique<RemoteChangeWatch>(std::move(interval), std::move(fetch), std::move(sleep));
    }

    Task<void> fetchOnce() {
        ++fetches_;
        co_await gate_.pass();
        if (fetchTakes_ > Duration::zero()) co_await clock_->sleep(clock_->now() + fetchTakes_);
        if (fetchFails_) throw std::runtime_error("The fetch failed.");
        ++fetchesDone_;
    }

    void advance(Duration duration) {
        clock_->advance(duration);
        main_.drain();
    }

    MainExecutor& main_ = MainExecutor::shared();
    std::shared_ptr<testing::ManualSleepClock> clock_ = std::make_shared<testing::ManualSleepClock>();
    std::deque<std::optional<Duration>> script_;
    std::optional<Duration> steady_ = 15s;
    Waits waits_;
    testing::Gate gate_;
    Duration fetchTakes_ = Duration::zero();
    bool fetchFails_ = false;
    int fetches_ = 0;
    int fetchesDone_ = 0;
};

TEST_F(RemoteChangeWatchTest, StartingImmediatelyFetchesBeforeTheFirstWaitOtherwiseAfterIt) {
    auto watch = makeWatch();
    watch->start(true);
    EXPECT_TRUE(watch->isRunning());
    EXPECT_EQ(fetches_, 0);  // the loop runs on a later turn
    main_.drain();
    EXPECT_EQ(fetches_, 1);
    EXPECT_EQ(waits_, (Waits{15s}));
    advance(15s);
    EXPECT_EQ(fetches_, 2);
    EXPECT_EQ(waits_, (Waits{15s, 15s}));

    auto later = makeWatch();
    fetches_ = 0;
    waits_.clear();
    watch->stop();
    later->start(false);
    main_.drain();
    EXPECT_EQ(fetches_, 0);
    advance(14s);
    EXPECT_EQ(fetches_, 0);
    advance(1s);
    EXPECT_EQ(fetches_, 1);
    EXPECT_EQ(waits_, (Waits{15s, 15s}));
}

TEST_F(RemoteChangeWatchTest, WithoutAnIntervalTheLoopWaitsTenSecondsAtATimeAndNeverFetches) {
    steady_ = std::nullopt;
    auto watch = makeWatch();
    watch->start(false);
    main_.drain();
    for (int i = 0; i < 3; ++i) advance(10s);
    EXPECT_EQ(fetches_, 0);
    EXPECT_EQ(waits_, (Waits{10s, 10s, 10s, 10s}));
    // Answering again during a wait: the fetch comes when that wait ends.
    steady_ = RemoteChangeWatch::longInterval;
    advance(10s);
    EXPECT_EQ(fetches_, 1);
    EXPECT_EQ(waits_.back(), 30s);
}

TEST_F(RemoteChangeWatchTest, NoFetchWhenTheIntervalIsGoneByTheEndOfTheWait) {
    script_ = {RemoteChangeWatch::shortInterval, std::nullopt};
    auto watch = makeWatch();
    watch->start(false);
    main_.drain();
    advance(10s);
    EXPECT_EQ(fetches_, 0);
    EXPECT_EQ(waits_, (Waits{10s, 15s}));
    advance(15s);
    EXPECT_EQ(fetches_, 1);
}

TEST_F(RemoteChangeWatchTest, ARestartedLoopSkipsItsFetchesWhileTheEarlierFetchRuns) {
    gate_.closed = true;
    auto watch = makeWatch();
    watch->start(true);
    main_.drain();
    EXPECT_TRUE(watch->isFetching());
    watch->start(true);
    main_.drain();
    advance(15s);
    EXPECT_EQ(fetches_, 1);
    gate_.open();
    main_.drain();
    // The earlier fetch completed although its loop was cancelled.
    EXPECT_EQ(fetchesDone_, 1);
    EXPECT_FALSE(watch->isFetching());
    advance(15s);
    EXPECT_EQ(fetches_, 2);
    // One loop waits: the cancelled one ended after its fetch.
    EXPECT_EQ(clock_->sleeperCount(), 1u);
}

TEST_F(RemoteChangeWatchTest, StoppingDuringAWaitEndsTheLoopWithoutAnotherFetch) {
    auto watch = makeWatch();
    watch->start(false);
    main_.drain();
    EXPECT_EQ(clock_->sleeperCount(), 1u);
    watch->stop();
    EXPECT_FALSE(watch->isRunning());
    main_.drain();
    EXPECT_EQ(clock_->sleeperCount(), 0u);
    advance(60s);
    EXPECT_EQ(fetches_, 0);
    EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(RemoteChangeWatchTest, StoppingDuringAFetchLetsItCompleteAndStartsNoOther) {
    fetchTakes_ = 5s;
    auto watch = makeWatch();
    watch->start(true);
    main_.drain();
    watch->stop();
    main_.drain();
    advance(5s);
    EXPECT_EQ(fetchesDone_, 1);
    EXPECT_FALSE(watch->isFetching());
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(clock_->sleeperCount(), 0u);
}

TEST_F(RemoteChangeWatchTest, AReleasedWatchEndsItsLoopWhenItNextWakes) {
    auto watch = makeWatch();
    watch->start(false);
    main_.drain();
    watch.reset();
    advance(15s);
    EXPECT_EQ(fetches_, 0);
    EXPECT_EQ(clock_->sleeperCount(), 0u);
    EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(RemoteChangeWatchTest, AFailedFetchIsLoggedAndTheLoopGoesOn) {
    fetchFails_ = true;
    auto watch = makeWatch();
    watch->start(true);
    main_.drain();
    EXPECT_FALSE(watch->isFetching());
    advance(15s);
    EXPECT_EQ(fetches_, 2);
    EXPECT_EQ(fetchesDone_, 0);
}

}  // namespace
}  // namespace vyre
