#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UniqueFunction.hpp"

namespace vyre {

// The outcome of a future: a value (nothing for void) or an error.
template <class T>
class Result {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static Result success(Stored value = Stored{}) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result failure(std::exception_ptr error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool isSuccess() const { return storage_.index() == 0; }
    std::exception_ptr error() const { return isSuccess() ? nullptr : std::get<1>(storage_); }
    // The value, or the error thrown again.
    decltype(auto) value() const {
        if (!isSuccess()) std::rethrow_exception(std::get<1>(storage_));
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return (std::get<0>(storage_));
        }
    }
    Stored& storedValue() { return std::get<0>(storage_); }

private:
    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> index, V&& value) : storage_(index, std::forward<V>(value)) {}
    std::variant<Stored, std::exception_ptr> storage_;
};

namespace detail {

template <class T>
struct FutureState {
    explicit FutureState(std::shared_ptr<EventLoop> eventLoop) : loop(std::move(eventLoop)) {}

    // Completion and callbacks happen on the loop; from another thread the
    // completion hops there first. The first completion wins.
    void complete(Result<T> outcome, const std::shared_ptr<FutureState>& self) {
        if (!loop->inEventLoop()) {
            loop->execute([self, outcome = std::move(outcome)]() mutable { self->complete(std::move(outcome), self); });
            return;
        }
        if (result) return;
        result.emplace(std::move(outcome));
        auto pending = std::move(callbacks);
        callbacks.clear();
        for (auto& callback : pending) callback(*result);
    }

    void addCallback(UniqueFunction<void(const Result<T>&)> callback, const std::shared_ptr<FutureState>& self) {
        if (!loop->inEventLoop()) {
            loop->execute([self, callback = std::move(callback)]() mutable {
                self->addCallback(std::move(callback), self);
            });
            return;
        }
        if (result) {
            callback(*result);
        } else {
            callbacks.push_back(std::move(callback));
        }
    }

    std::shared_ptr<EventLoop> loop;
    std::optional<Result<T>> result;
    std::vector<UniqueFunction<void(const Result<T>&)>> callbacks;
};

// What a continuation returns when given a T (nothing for void).
template <class F, class T>
struct ContinuationResult {
    using type = std::invoke_result_t<F, const T&>;
};
template <class F>
struct ContinuationResult<F, void> {
    using type = std::invoke_result_t<F>;
};

template <class T>
struct IsFuture : std::false_type {};
template <class T>
struct IsFuture<Future<T>> : std::true_type {
    using Value = T;
};

}  // namespace detail

// The read side of a promise, bound to the promise's event loop: callbacks
// always run on that loop, in the order they were added, at once when the
// future is already complete and the caller is on the loop. Cheap to copy.
template <class T>
class Future {
public:
    using Value = T;
    Future() = default;

    EventLoop& eventLoop() const { return *state_->loop; }
    explicit operator bool() const { return state_ != nullptr; }
    // Only meaningful on the loop.
    bool isCompleted() const { return state_->result.has_value(); }
    const std::optional<Result<T>>& result() const { return state_->result; }

    void whenComplete(UniqueFunction<void(const Result<T>&)> callback) const {
        state_->addCallback(std::move(callback), state_);
    }
    template <class F>
    void whenSuccess(F callback) const {
        whenComplete([callback = std::move(callback)](const Result<T>& result) mutable {
            if (!result.isSuccess()) return;
            if constexpr (std::is_void_v<T>) {
                callback();
            } else {
                callback(result.value());
            }
        });
    }
    template <class F>
    void whenFailure(F callback) const {
        whenComplete([callback = std::move(callback)](const Result<T>& result) mutable {
            if (!result.isSuccess()) callback(result.error());
        });
    }

    // A future of `fn` applied to the value; errors (and what `fn` throws)
    // pass through.
    template <class F>
    auto map(F fn) const;
    // Chains a future-returning step.
    template <class F>
    auto flatMap(F fn) const;
    // Completes `promise` with this future's outcome.
    void cascade(Promise<T> promise) const;
    // The same outcome, delivered on another loop.
    Future<T> hop(EventLoop& loop) const;

    // Awaits the outcome from a coroutine on any executor (the main thread
    // included): `co_await future.get()`.
    Task<T> get() const;

private:
    template <class>
    friend class Promise;
    explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::FutureState<T>> state_;
};

// The write side. A default-made promise is empty and completing it does
// nothing, which stands for "no promise" in outbound operations. Completing
// from another thread hops to the promise's loop.
template <class T>
class Promise {
public:
    using Stored = typename Result<T>::Stored;
    Promise() = default;
    explicit Promise(std::shared_ptr<EventLoop> loop)
        : state_(std::make_shared<detail::FutureState<T>>(std::move(loop))) {}

    explicit operator bool() const { return state_ != nullptr; }
    Future<T> future() const { return Future<T>(state_); }
    EventLoop& eventLoop() const { return *state_->loop; }

    template <class U = T, class = std::enable_if_t<std::is_void_v<U>>>
    void succeed() const {
        complete(Result<T>::success());
    }
    template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
    void succeed(Stored value) const {
        complete(Result<T>::success(std::move(value)));
    }
    void fail(std::exception_ptr error) const { complete(Result<T>::failure(std::move(error))); }
    template <class E, class = std::enable_if_t<!std::is_same_v<std::decay_t<E>, std::exception_ptr>>>
    void fail(E&& error) const {
        fail(std::make_exception_ptr(std::forward<E>(error)));
    }
    void complete(Result<T> result) const {
        if (state_) state_->complete(std::move(result), state_);
    }
    // Completes this promise when `future` completes.
    void completeWith(const Future<T>& future) const {
        if (state_) future.cascade(*this);
    }

private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
void Future<T>::cascade(Promise<T> promise) const {
    if (!promise) return;
    whenComplete([promise](const Result<T>& result) { promise.complete(result); });
}

template <class T>
Future<T> Future<T>::hop(EventLoop& loop) const {
    if (&loop == state_->loop.get()) return *this;
    Promise<T> promise(loop.shared_from_this());
    cascade(promise);
    return promise.future();
}

template <class T>
template <class F>
auto Future<T>::map(F fn) const {
    using R = typename detail::ContinuationResult<F, T>::type;
    Promise<R> promise(state_->loop);
    whenComplete([promise, fn = std::move(fn)](const Result<T>& result) mutable {
        if (!result.isSuccess()) {
            promise.fail(result.error());
            return;
        }
        try {
            if constexpr (std::is_void_v<T> && std::is_void_v<R>) {
                fn();
                promise.succeed();
            } else if constexpr (std::is_void_v<T>) {
                promise.succeed(fn());
            } else if constexpr (std::is_void_v<R>) {
                fn(result.value());
                promise.succeed();
            } else {
                promise.succeed(fn(result.value()));
            }
        } catch (...) {
            promise.fail(std::current_exception());
        }
    });
    return promise.future();
}

template <class T>
template <class F>
auto Future<T>::flatMap(F fn) const {
    using Next = typename detail::ContinuationResult<F, T>::type;
    static_assert(detail::IsFuture<Next>::value, "flatMap needs a function that returns a Future");
    using R = typename detail::IsFuture<Next>::Value;
    Promise<R> promise(state_->loop);
    whenComplete([promise, fn = std::move(fn)](const Result<T>& result) mutable {
        if (!result.isSuccess()) {
            promise.fail(result.error());
            return;
        }
        try {
            if constexpr (std::is_void_v<T>) {
                fn().cascade(promise);
            } else {
                fn(result.value()).cascade(promise);
            }
        } catch (...) {
            promise.fail(std::current_exception());
        }
    });
    return promise.future();
}

template <class T>
Task<T> Future<T>::get() const {
    // The start function is a named local: g++ 12 destroys lambda temporaries
    // inside a co_await expression twice.
    auto start = [state = state_](auto resumer) {
        Future<T>(state).whenComplete([resumer](const Result<T>& result) {
            if (!result.isSuccess()) {
                resumer.fail(result.error());
            } else if constexpr (std::is_void_v<T>) {
                resumer.resume();
            } else {
                resumer.resume(result.value());
            }
        });
    };
    if constexpr (std::is_void_v<T>) {
        co_await suspendUntilResumed<void>(std::move(start));
    } else {
        co_return co_await suspendUntilResumed<T>(std::move(start));
    }
}

// Succeeds when every future has succeeded (at once for none) and fails with
// the first failure. The result lives on `loop`.
Future<void> whenAllSucceed(const std::vector<Future<void>>& futures, EventLoop& loop);

template <class T>
Promise<T> EventLoop::makePromise() {
    return Promise<T>(shared_from_this());
}

template <class T>
Future<std::decay_t<T>> EventLoop::makeSucceededFuture(T&& value) {
    auto promise = makePromise<std::decay_t<T>>();
    promise.succeed(std::forward<T>(value));
    return promise.future();
}

template <class T>
Future<T> EventLoop::makeFailedFuture(std::exception_ptr error) {
    auto promise = makePromise<T>();
    promise.fail(std::move(error));
    return promise.future();
}

template <class F>
auto EventLoop::submit(F fn) -> Future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = makePromise<R>();
    execute([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise.succeed();
            } else {
                promise.succeed(fn());
            }
        } catch (...) {
            promise.fail(std::current_exception());
        }
    });
    return promise.future();
}

}  // namespace vyre
