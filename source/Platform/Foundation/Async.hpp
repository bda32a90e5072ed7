#pragma once

// Coroutine helpers over Asio: tasks, hops between executors, and bridging
// callbacks to awaits.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/UniqueFunction.hpp"

namespace vyre {

template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {
void reportTaskFailure(std::exception_ptr error);
}

// A handle on a spawned coroutine. Dropping the handle does not cancel it.
class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to stop: its current cancellable await ends with
    // asio::error::operation_aborted and `isCancelled()` turns true.
    void cancel();
    bool isCancelled() const { return state_ && state_->cancelled.load(); }
    bool isFinished() const { return state_ && state_->finished.load(); }
    explicit operator bool() const { return state_ != nullptr; }

    template <class Executor>
    friend TaskHandle spawn(Executor executor, Task<void> task);

private:
    struct State {
        asio::cancellation_signal signal;
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
        asio::any_io_executor executor;
    };
    std::shared_ptr<State> state_;
};

// Starts `task` on `executor`. An exception that ends the task is logged,
// except a cancellation.
template <class Executor>
TaskHandle spawn(Executor executor, Task<void> task) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>();
    handle.state_->executor = executor;
    auto state = handle.state_;
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                       state->finished = true;
                       if (error && !state->cancelled) detail::reportTaskFailure(error);
                   }));
    return handle;
}

inline TaskHandle spawnOnMain(Task<void> task) { return spawn(MainExecutor::shared().executor(), std::move(task)); }

// Runs `fn` on `executor` and resumes the caller on its own executor with the
// result (or the exception `fn` threw).
template <class Executor, class F>
auto runOn(Executor executor, F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        executor, [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
}

// Suspends the current coroutine; ends early with operation_aborted when the
// task is cancelled.
Task<void> sleepFor(std::chrono::steady_clock::duration duration);

// Whether the current task was asked to cancel.
inline Task<bool> isTaskCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// One-shot resumption of a suspended coroutine, callable from any thread.
// Resuming a second time is ignored.
template <class T>
class Resumer {
public:
    using Handler = UniqueFunction<void(std::exception_ptr, std::optional<T>)>;

    void resume(T value) const { complete(nullptr, std::optional<T>(std::move(value))); }
    void fail(std::exception_ptr error) const { complete(std::move(error), std::nullopt); }

    struct State {
        std::mutex mutex;
        Handler handler;
        asio::any_io_executor executor;
    };
    explicit Resumer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    void complete(std::exception_ptr error, std::optional<T> value) const {
        Handler handler;
        {
            std::lock_guard lock(state_->mutex);
            handler = std::move(state_->handler);
            state_->handler = nullptr;
        }
        if (!handler) return;
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto payload = std::make_shared<std::optional<T>>(std::move(value));
        asio::post(state_->executor, [shared, error, payload]() mutable { (*shared)(error, std::move(*payload)); });
    }
    std::shared_ptr<State> state_;
};

template <>
class Resumer<void> {
public:
    void resume() const { inner_.resume(true); }
    void fail(std::exception_ptr error) const { inner_.fail(std::move(error)); }
    explicit Resumer(Resumer<bool> inner) : inner_(std::move(inner)) {}

private:
    Resumer<bool> inner_;
};

// Suspends the caller and hands a Resumer to `start`, which may keep it and
// call it later from any thread (a callback bridged to an await).
template <class T, class Start>
Task<T> suspendUntilResumed(Start start) {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto state = std::make_shared<typename Resumer<Value>::State>();
    auto value = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                        void(std::exception_ptr, std::optional<Value>)>(
        [state, start = std::move(start)](auto handler) mutable {
            state->executor = asio::get_associated_executor(handler);
            {
                std::lock_guard lock(state->mutex);
                state->handler = [h = std::move(handler)](std::exception_ptr e, std::optional<Value> v) mutable {
                    std::move(h)(std::move(e), std::move(v));
                };
            }
            if constexpr (std::is_void_v<T>) {
                start(Resumer<void>(Resumer<bool>(state)));
            } else {
                start(Resumer<T>(state));
            }
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace vyre
