#include "Platform/Foundation/MainExecutor.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Platform/Foundation/Logger.hpp"

namespace vyre {

MainExecutor::MainExecutor() : pacingTimer_(context_), mainThread_(std::this_thread::get_id()) {}

MainExecutor& MainExecutor::shared() {
    static MainExecutor instance;
    return instance;
}

namespace {

const Logger& mainLogger() {
    static const Logger log("MainExecutor");
    return log;
}

// A job that throws (a thread or memory the system would not give) fails
// alone: the process and the jobs after it go on.
void runGuarded(UniqueFunction<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        mainLogger().error(std::string("A main-thread job failed: ") + e.what());
    } catch (...) {
        mainLogger().error("A main-thread job failed");
    }
}

}  // namespace

void MainExecutor::run() {
    mainThread_ = std::this_thread::get_id();
    auto guard = asio::make_work_guard(context_);
    context_.restart();
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& e) {
            mainLogger().error(std::string("A main-thread job failed: ") + e.what());
        } catch (...) {
            mainLogger().error("A main-thread job failed");
        }
    }
}

void MainExecutor::stop() { context_.stop(); }

void MainExecutor::postPaced(UniqueFunction<void()> job) {
    notePending(1);
    {
        std::lock_guard lock(pacedMutex_);
        if (pacing_) {
            pacedJobs_.push_back(std::move(job));
            pacedWaiting_.store(true, std::memory_order_release);
            return;
        }
        pacing_ = true;
    }
    asio::post(context_, [this, job = std::move(job)]() mutable { runPaced(job); });
}

void MainExecutor::postWaitingPaced() {
    // Posted under the lock and marked done after, so a thread that finds
    // nothing waiting posts its own job behind them.
    std::lock_guard lock(pacedMutex_);
    for (auto& job : pacedJobs_) asio::post(context_, [this, job = std::move(job)]() mutable { runPaced(job); });
    pacedJobs_.clear();
    pacedWaiting_.store(false, std::memory_order_release);
}

void MainExecutor::runPaced(UniqueFunction<void()>& job) {
    const auto started = std::chrono::steady_clock::now();
    notePending(-1);
    runGuarded(job);
    armPacing(started);
}

void MainExecutor::armPacing(std::chrono::steady_clock::time_point started) {
    const std::uint64_t generation = ++pacingGeneration_;
    pacingTimer_.expires_at(started + pacedTurnSpacing);
    pacingTimer_.async_wait([this, generation](const asio::error_code& error) {
        if (!error) endPacing(generation);
    });
}

void MainExecutor::endPacing(std::uint64_t generation) {
    if (generation != pacingGeneration_) return;  // a later paced job ran since
    std::vector<UniqueFunction<void()>> jobs;
    {
        std::lock_guard lock(pacedMutex_);
        if (pacedJobs_.empty()) {
            pacing_ = false;  // quiet: the next paced job is posted at once
            return;
        }
        jobs.swap(pacedJobs_);
        pacedWaiting_.store(false, std::memory_order_release);
    }
    const auto started = std::chrono::steady_clock::now();
    for (auto& job : jobs) {
        notePending(-1);
        runGuarded(job);
    }
    armPacing(started);
}

bool MainExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto guard = asio::make_work_guard(context_);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (context_.stopped()) context_.restart();
        if (pacedWaiting_.load(std::memory_order_acquire)) postWaitingPaced();
        // One job at a time, so the condition is looked at after each.
        context_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return true;
}

void MainExecutor::drain() {
    // Paced jobs asked for by the jobs it runs are ready too.
    do {
        if (pacedWaiting_.load(std::memory_order_acquire)) postWaitingPaced();
        context_.restart();
        context_.poll();
    } while (pacedWaiting_.load(std::memory_order_acquire));
}

void assertOnMainThread(const char* function) {
    if (!MainExecutor::shared().isCurrent()) {
        std::fprintf(stderr, "fatal: %s must run on the main thread\n", function);
        std::abort();
    }
}

}  // namespace vyre
