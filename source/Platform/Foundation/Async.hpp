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

class TaskHandle;

namespace detail {
void reportTaskFailure(std::exception_ptr error);
template <class Executor, class Spawnable>
TaskHandle spawnImpl(Executor executor, Spawnable spawnable);
}  // namespace detail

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

    template <class Executor, class Spawnable>
    friend TaskHandle detail::spawnImpl(Executor executor, Spawnable spawnable);

private:
    struct State {
        asio::cancellation_signal signal;
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
        asio::any_io_executor executor;
    };
    std::shared_ptr<State> state_;
};

// Starts a coroutine on `executor`. An exception that ends it is logged,
// except a cancellation. Prefer passing the coroutine function (a lambda
// returning Task<void>, not yet called): it is kept alive with the task, so
// its captures stay valid. A lambda coroutine that is called on the spot
// dies at the end of the statement, and its captures with it.
template <class Executor, class F>
    requires std::is_invocable_r_v<Task<void>, F>
TaskHandle spawn(Executor executor, F function) {
    return detail::spawnImpl(executor, std::move(function));
}
template <class Executor>
TaskHandle spawn(Executor executor, Task<void> task) {
    return detail::spawnImpl(executor, std::move(task));
}

template <class F>
    requires std::is_invocable_r_v<Task<void>, F>
TaskHandle spawnOnMain(F function) {
    return spawn(MainExecutor::shared().executor(), std::move(function));
}
inline TaskHandle spawnOnMain(Task<void> task) { return spawn(MainExecutor::shared().executor(), std::move(task)); }

namespace detail {
template <class Executor, class Spawnable>
TaskHandle spawnImpl(Executor executor, Spawnable spawnable) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>();
    handle.state_->executor = executor;
    auto state = handle.state_;
    asio::co_spawn(executor, std::move(spawnable),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                       state->finished = true;
                       if (error && !state->cancelled) reportTaskFailure(error);
                   }));
    return handle;
}
}  // namespace detail

// Runs `fn` on `executor` and resumes the caller on its own executor with the
// result (or the exception `fn` threw).
template <class Executor, class F>
auto runOn(Executor executor, F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto call = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
    co_return co_await asio::co_spawn(executor, std::move(call), asio::use_awaitable);
}

// Suspends the current coroutine; ends early with operation_aborted when the
// task is cancelled.
Task<void> sleepFor(std::chrono::steady_clock::duration duration);

// Whether the current task was asked to cancel, without throwing. (Once a
// task is cancelled, awaiting another Task throws operation_aborted.)
#define VYRE_TASK_IS_CANCELLED() \
    ((co_await ::asio::this_coro::cancellation_state).cancelled() != ::asio::cancellation_type::none)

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
    // Named, not a temporary: g++ 12 destroys lambda temporaries of a co_await
    // expression twice.
    auto initiation = [state, start = std::move(start)](auto handler) mutable {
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
        };
    auto value = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                               void(std::exception_ptr, std::optional<Value>)>(std::move(initiation),
                                                                                               asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace vyre
