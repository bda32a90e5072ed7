#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/WorkerPool.hpp"

using namespace vyre;
using namespace std::chrono_literals;

namespace {

// A second executor on its own thread, standing in for an event loop.
class WorkerThread {
public:
    WorkerThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
    ~WorkerThread() {
        guard_.reset();
        context_.stop();
        thread_.join();
    }
    asio::io_context::executor_type executor() { return context_.get_executor(); }
    std::thread::id id() const { return thread_.get_id(); }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

MainExecutor& mainExecutor() {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    return main;
}

}  // namespace

TEST(MainExecutorTest, JobsFromManyThreadsRunOnMainInPostingOrderPerThread) {
    auto& main = mainExecutor();
    constexpr int kThreads = 4, kJobs = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offMain{0};
    int done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i) {
                main.post([&, t, i] {
                    if (!main.isCurrent()) ++offMain;
                    seen[t].push_back(i);
                    ++done;
                });
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(main.runUntil([&] { return done == kThreads * kJobs; }));
    EXPECT_EQ(offMain, 0);
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), size_t(kJobs));
        for (int i = 0; i < kJobs; ++i) EXPECT_EQ(list[i], i);
    }
}

TEST(MainExecutorTest, IsCurrentOnlyOnMainAndRunUntilTimesOut) {
    auto& main = mainExecutor();
    EXPECT_TRUE(main.isCurrent());
    bool other = true;
    std::thread([&] { other = main.isCurrent(); }).join();
    EXPECT_FALSE(other);
    EXPECT_FALSE(main.runUntil([] { return false; }, 20ms));
}

// Runs the main executor without handing waiting paced jobs over early (as
// the program's own loop runs it) until `done` holds.
bool runWithoutHurrying(MainExecutor& main, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (main.context().stopped()) main.context().restart();
        main.context().run_one_for(20ms);
    }
    return true;
}

TEST(MainExecutorTest, PacedJobsAskedForWithinTheSpacingWaitForItAndRunTogetherInOrder) {
    auto& main = mainExecutor();
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<char, Clock::time_point>> ran;
    auto job = [&](char name) { return [&ran, name] { ran.emplace_back(name, Clock::now()); }; };

    main.postPaced(job('a'));
    ASSERT_TRUE(main.runUntil([&] { return ran.size() == 1; }));
    // Handed over by another thread right after a's turn: they wait for the spacing, then run in order.
    std::thread([&] {
        main.postPaced(job('b'));
        main.postPaced(job('c'));
    }).join();
    ASSERT_TRUE(runWithoutHurrying(main, [&] { return ran.size() == 3; }));
    EXPECT_EQ(ran[1].first, 'b');
    EXPECT_EQ(ran[2].first, 'c');
    EXPECT_GE(ran[1].second - ran[0].second, MainExecutor::pacedTurnSpacing / 2);

    // After a quiet spell a paced job is posted at once: nothing else wakes the main thread for it.
    const auto quietUntil = Clock::now() + 10 * MainExecutor::pacedTurnSpacing;
    while (Clock::now() < quietUntil) main.context().run_one_until(quietUntil);
    std::thread([&] { main.postPaced(job('d')); }).join();
    ASSERT_TRUE(runWithoutHurrying(main, [&] { return ran.size() == 4; }));
    EXPECT_EQ(ran[3].first, 'd');

    // Within the spacing, drain() runs a waiting paced job now, and one that a job it runs asks for.
    main.postPaced(job('e'));
    main.post([&] { main.postPaced(job('f')); });
    main.drain();
    ASSERT_EQ(ran.size(), 6u);
    EXPECT_EQ(ran[4].first, 'e');
    EXPECT_EQ(ran[5].first, 'f');
}

TEST(MainExecutorTest, AJobPostedAfterAPacedHandOverRunsAfterIt) {
    auto& main = mainExecutor();
    // Each thread hands over a paced step and then posts a job that relies on
    // it (a rule check after a captured request), from many threads at once.
    constexpr int kThreads = 4, kRounds = 300;
    std::vector<std::vector<std::pair<bool, int>>> seen(kThreads);  // (paced, round)
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                main.postPaced([&, t, i] { seen[t].emplace_back(true, i); });
                main.post([&, t, i] {
                    seen[t].emplace_back(false, i);
                    ++done;
                });
                if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // lets some turns be taken at once
            }
        });
    }
    ASSERT_TRUE(runWithoutHurrying(main, [&] { return done == kThreads * kRounds; }));
    for (auto& thread : threads) thread.join();
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), std::size_t(2 * kRounds));
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(list[2 * i], std::make_pair(true, i));
            EXPECT_EQ(list[2 * i + 1], std::make_pair(false, i));
        }
    }
}

TEST(AsyncTest, RunOnHopsToAnotherExecutorAndBack) {
    auto& main = mainExecutor();
    WorkerThread worker;
    std::thread::id ranOn, resumedOn;
    int result = 0;
    bool finished = false;
    spawnOnMain([&]() -> Task<void> {
        result = co_await runOn(worker.executor(), [&] {
            ranOn = std::this_thread::get_id();
            return 42;
        });
        resumedOn = std::this_thread::get_id();
        finished = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return finished; }));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ranOn, worker.id());
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(AsyncTest, RunOnPassesExceptionsBack) {
    auto& main = mainExecutor();
    WorkerThread worker;
    std::string caught;
    bool finished = false;
    spawnOnMain([&]() -> Task<void> {
        try {
            co_await runOn(worker.executor(), []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
            caught = e.what();
        }
        finished = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return finished; }));
    EXPECT_EQ(caught, "boom");
}

TEST(AsyncTest, SuspendUntilResumedBridgesACallbackFromAnotherThread) {
    auto& main = mainExecutor();
    std::string value;
    std::thread::id resumedOn;
    std::thread producer;
    spawnOnMain([&]() -> Task<void> {
        value = co_await suspendUntilResumed<std::string>([&](Resumer<std::string> resumer) {
            producer = std::thread([resumer] {
                resumer.resume("hello");
                resumer.resume("ignored");
            });
        });
        resumedOn = std::this_thread::get_id();
    });
    ASSERT_TRUE(main.runUntil([&] { return !value.empty(); }));
    producer.join();
    EXPECT_EQ(value, "hello");
    EXPECT_EQ(resumedOn, std::this_thread::get_id());

    bool failed = false;
    spawnOnMain([&]() -> Task<void> {
        try {
            co_await suspendUntilResumed<void>(
                [](Resumer<void> r) { r.fail(std::make_exception_ptr(std::runtime_error("no"))); });
        } catch (const std::runtime_error&) {
            failed = true;
        }
    });
    ASSERT_TRUE(main.runUntil([&] { return failed; }));
}

TEST(AsyncTest, CancelEndsASleepingTask) {
    auto& main = mainExecutor();
    bool aborted = false, sawCancelled = false, abortedAgain = false;
    auto handle = spawnOnMain([&]() -> Task<void> {
        try {
            co_await sleepFor(std::chrono::hours(1));
        } catch (const asio::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
        sawCancelled = VYRE_TASK_IS_CANCELLED();
        try {
            co_await sleepFor(std::chrono::milliseconds(0));
        } catch (const asio::system_error& e) {
            abortedAgain = e.code() == asio::error::operation_aborted;
        }
    });
    main.drain();
    EXPECT_FALSE(handle.isFinished());
    handle.cancel();
    ASSERT_TRUE(main.runUntil([&] { return handle.isFinished(); }));
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(sawCancelled);
    EXPECT_TRUE(abortedAgain);
    EXPECT_TRUE(handle.isCancelled());
}

TEST(AsyncStreamTest, DeliversInOrderAcrossThreadsThenEnds) {
    auto& main = mainExecutor();
    auto [stream, continuation] = AsyncStream<int>::make();
    std::vector<int> received;
    bool ended = false;
    int endActions = 0;
    continuation.onTermination([&] { ++endActions; });
    spawnOnMain([&, s = std::move(stream)]() mutable -> Task<void> {
        while (auto value = co_await s.next()) received.push_back(*value);
        ended = true;
    });
    std::thread producer([c = continuation] {
        for (int i = 0; i < 1000; ++i) c.yield(i);
        c.finish();
        EXPECT_FALSE(c.yield(1000));
    });
    ASSERT_TRUE(main.runUntil([&] { return ended; }));
    producer.join();
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(received[i], i);
    EXPECT_EQ(endActions, 1);
}

TEST(AsyncStreamTest, BufferedElementsArriveBeforeTheEnd) {
    auto [stream, continuation] = AsyncStream<std::string>::make();
    continuation.yield("a");
    continuation.yield("b");
    continuation.finish();
    EXPECT_EQ(stream.tryNext(), "a");
    EXPECT_EQ(stream.tryNext(), "b");
    EXPECT_EQ(stream.tryNext(), std::nullopt);
    EXPECT_TRUE(continuation.isFinished());
}

TEST(AsyncStreamTest, CancellingTheConsumerEndsTheStreamAndRunsTheEndAction) {
    auto& main = mainExecutor();
    auto [stream, continuation] = AsyncStream<int>::make();
    int endActions = 0;
    continuation.onTermination([&] { ++endActions; });
    std::optional<int> last = 7;
    bool finished = false;
    auto handle = spawnOnMain([&, s = std::move(stream)]() mutable -> Task<void> {
        last = co_await s.next();
        finished = true;
    });
    main.drain();
    EXPECT_FALSE(finished);
    handle.cancel();
    ASSERT_TRUE(main.runUntil([&] { return finished; }));
    EXPECT_EQ(last, std::nullopt);
    EXPECT_EQ(endActions, 1);
    EXPECT_TRUE(continuation.isFinished());
    EXPECT_FALSE(continuation.yield(1));
}

TEST(AsyncStreamTest, DroppingEitherSideEndsTheStream) {
    int endActions = 0;
    {
        auto [stream, continuation] = AsyncStream<int>::make();
        continuation.onTermination([&] { ++endActions; });
        continuation.yield(1);
        { auto gone = std::move(stream); }
        EXPECT_TRUE(continuation.isFinished());
    }
    EXPECT_EQ(endActions, 1);

    auto pair = AsyncStream<int>::make();
    auto stream = std::move(pair.first);
    {
        auto continuation = std::move(pair.second);
        continuation.yield(5);
    }
    EXPECT_EQ(stream.tryNext(), 5);
    EXPECT_EQ(stream.tryNext(), std::nullopt);
    // An end action set after the end runs at once.
    auto [s2, c2] = AsyncStream<int>::make();
    c2.finish();
    bool ran = false;
    c2.onTermination([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(WorkerPoolTest, RunPartsRunsEachPartOnceFromAnyThreadAndPassesTheFirstFailure) {
    std::vector<std::atomic<int>> runs(200);
    WorkerPool::shared().runParts(runs.size(), [&](std::size_t part) { ++runs[part]; });
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto& count) { return count == 1; }));

    // From jobs of the pool itself, as many at once as it has threads.
    std::atomic<int> total{0};
    std::vector<std::future<void>> jobs;
    for (std::size_t i = 0; i < WorkerPool::shared().threadCount(); ++i) {
        auto job = std::make_shared<std::packaged_task<void()>>([&] {
            WorkerPool::shared().runParts(50, [&](std::size_t) { ++total; });
        });
        jobs.push_back(job->get_future());
        WorkerPool::shared().post([job] { (*job)(); });
    }
    for (auto& job : jobs) EXPECT_EQ(job.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(total, static_cast<int>(50 * WorkerPool::shared().threadCount()));

    EXPECT_THROW(WorkerPool::shared().runParts(10,
                                               [](std::size_t part) {
                                                   if (part == 3) throw std::runtime_error("part 3");
                                               }),
                 std::runtime_error);
}
