#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Channels/Channels.hpp"

namespace vyre::testing {

inline constexpr auto kTestTimeout = std::chrono::seconds(20);

// Blocks the test thread until the future completes (failure guard only).
template <class T>
T waitFor(const Future<T>& future, std::chrono::steady_clock::duration timeout = kTestTimeout) {
    auto result = std::make_shared<std::promise<Result<T>>>();
    auto outcome = result->get_future();
    future.whenComplete([result](const Result<T>& value) { result->set_value(value); });
    if (outcome.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out waiting for a future");
    auto value = outcome.get();
    if constexpr (std::is_void_v<T>) {
        value.value();
    } else {
        return value.value();
    }
}

template <class T>
std::exception_ptr waitForFailure(const Future<T>& future) {
    try {
        waitFor(future);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A condition shared between loop threads and the test thread.
class Signal {
public:
    template <class F>
    void update(F change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        condition_.notify_all();
    }
    bool waitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration timeout = kTestTimeout) {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, timeout, done);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
};

// Collects every byte a channel reads, plus its closing.
class ByteCollector final : public ChannelInboundHandler {
public:
    struct State {
        Signal signal;
        std::string bytes;
        bool inactive = false;
        std::vector<std::string> errors;
        std::vector<ChannelEvent> events;
        std::size_t reads = 0;
    };
    explicit ByteCollector(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void channelRead(ChannelHandlerContext&, AnyMessage data) override {
        auto buffer = data.take<ByteBuffer>();
        state_->signal.update([&] {
            state_->bytes.append(buffer.readableView());
            ++state_->reads;
        });
    }
    void channelInactive(ChannelHandlerContext& context) override {
        state_->signal.update([&] { state_->inactive = true; });
        context.fireChannelInactive();
    }
    void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) override {
        if (auto* e = event.getIf<ChannelEvent>()) state_->signal.update([&] { state_->events.push_back(*e); });
        context.fireUserInboundEventTriggered(std::move(event));
    }
    void errorCaught(ChannelHandlerContext&, std::exception_ptr error) override {
        std::string text;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
        }
        state_->signal.update([&] { state_->errors.push_back(text); });
    }

    std::size_t size() {
        std::lock_guard lock(state_->signal.mutex());
        return state_->bytes.size();
    }

private:
    std::shared_ptr<State> state_;
};

// A deterministic byte pattern that shows reordering and loss.
inline std::string patternBytes(std::size_t count, unsigned seed = 1) {
    std::string bytes(count, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

}  // namespace vyre::testing
