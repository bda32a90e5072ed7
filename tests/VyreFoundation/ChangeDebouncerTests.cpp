#include <gtest/gtest.h>

#include "ManualSleepClock.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreFoundation/Support/ChangeDebouncer.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;

class ChangeDebouncerTest : public ::testing::Test {
protected:
    ChangeDebouncerTest() { main_.adoptCurrentThread(); }

    // Moves the clock on and lets every woken task run.
    void advance(SleepClock::Duration duration) {
        clock_->advance(duration);
        main_.drain();
    }
    std::function<void()> record(std::string label) {
        return [this, label] { ran_.push_back(label + "@" + std::to_string(elapsed())); };
    }
    long elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count(); }

    MainExecutor& main_ = MainExecutor::shared();
    std::shared_ptr<testing::ManualSleepClock> clock_ = std::make_shared<testing::ManualSleepClock>();
    std::vector<std::string> ran_;
};

TEST_F(ChangeDebouncerTest, OnlyTheLastOfABurstRunsAfterItsDelay) {
    ChangeDebouncer debouncer(clock_);
    debouncer.schedule("rule", 1s, record("first"));
    main_.drain();
    advance(100ms);
    debouncer.schedule("rule", 1s, record("second"));
    main_.drain();
    advance(100ms);
    debouncer.schedule("rule", 1s, record("third"));
    main_.drain();
    advance(999ms);
    EXPECT_TRUE(ran_.empty());
    EXPECT_TRUE(debouncer.isWaiting("rule"));
    advance(1ms);
    EXPECT_EQ(ran_, std::vector<std::string>{"third@1200"});
    EXPECT_FALSE(debouncer.isWaiting("rule"));
    EXPECT_EQ(clock_->sleeperCount(), 0u);
}

TEST_F(ChangeDebouncerTest, KeysAreIndependentAndCancelStopsOne) {
    ChangeDebouncer debouncer(clock_);
    debouncer.schedule("a", 300ms, record("a"));
    debouncer.schedule("b", 200ms, record("b"));
    debouncer.schedule("c", 100ms, record("c"));
    main_.drain();
    debouncer.cancel("c");
    debouncer.cancel("never scheduled");
    main_.drain();
    EXPECT_FALSE(debouncer.isWaiting("c"));
    advance(1s);
    EXPECT_EQ(ran_, (std::vector<std::string>{"b@1000", "a@1000"}));
}

TEST_F(ChangeDebouncerTest, ZeroDelayRunsOnALaterTurn) {
    ChangeDebouncer debouncer(clock_);
    debouncer.schedule("now", 0s, record("now"));
    EXPECT_TRUE(ran_.empty());
    main_.drain();
    EXPECT_EQ(ran_, std::vector<std::string>{"now@0"});
}

TEST_F(ChangeDebouncerTest, ActionsStillRunAfterTheDebouncerIsGone) {
    {
        ChangeDebouncer debouncer(clock_);
        debouncer.schedule("k", 50ms, record("orphan"));
        main_.drain();
    }
    advance(50ms);
    EXPECT_EQ(ran_, std::vector<std::string>{"orphan@50"});
}

TEST_F(ChangeDebouncerTest, AnActionThatSchedulesAgainStaysCancellable) {
    ChangeDebouncer debouncer(clock_);
    debouncer.schedule("k", 10ms, [&] {
        ran_.push_back("first");
        debouncer.schedule("k", 10ms, record("again"));
    });
    main_.drain();
    advance(10ms);
    EXPECT_EQ(ran_, std::vector<std::string>{"first"});
    EXPECT_TRUE(debouncer.isWaiting("k"));
    debouncer.cancel("k");
    main_.drain();
    advance(1s);
    EXPECT_EQ(ran_, std::vector<std::string>{"first"});
}

TEST(ContinuousSleepClock, SleepsOnTheContinuousClock) {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    const auto clock = SleepClock::continuous();
    bool woke = false;
    const auto start = clock->now();
    auto task = spawnOnMain([&]() -> Task<void> {
        co_await clock->sleep(clock->now() + 20ms);
        woke = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return woke; }));
    EXPECT_GE(clock->now() - start, 20ms);

    // Cancelled, a sleep ends at once with operation_aborted.
    bool aborted = false;
    auto cancelled = spawnOnMain([&]() -> Task<void> {
        try {
            co_await clock->sleep(clock->now() + 1h);
        } catch (const asio::system_error& error) {
            aborted = error.code() == asio::error::operation_aborted;
        }
    });
    main.drain();
    cancelled.cancel();
    ASSERT_TRUE(main.runUntil([&] { return aborted; }));
}

}  // namespace
}  // namespace vyre
