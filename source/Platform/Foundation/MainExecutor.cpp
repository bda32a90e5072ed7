#include "Platform/Foundation/MainExecutor.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vyre {

MainExecutor::MainExecutor() : mainThread_(std::this_thread::get_id()) {}

MainExecutor& MainExecutor::shared() {
    static MainExecutor instance;
    return instance;
}

void MainExecutor::run() {
    mainThread_ = std::this_thread::get_id();
    auto guard = asio::make_work_guard(context_);
    context_.restart();
    context_.run();
}

void MainExecutor::stop() { context_.stop(); }

bool MainExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto guard = asio::make_work_guard(context_);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (context_.stopped()) context_.restart();
        // One job at a time, so the condition is looked at after each.
        context_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return true;
}

void MainExecutor::drain() {
    context_.restart();
    context_.poll();
}

void assertOnMainThread(const char* function) {
    if (!MainExecutor::shared().isCurrent()) {
        std::fprintf(stderr, "fatal: %s must run on the main thread\n", function);
        std::abort();
    }
}

}  // namespace vyre
