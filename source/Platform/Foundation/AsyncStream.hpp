#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Foundation/UniqueFunction.hpp"

namespace vyre {

// An unbounded stream with one consumer. Producers yield from any thread;
// the consumer awaits `next()`, which gives nothing once the stream has ended
// and every buffered element was read. The end action runs once, when the
// producer finishes, the consumer's task is cancelled while waiting, or the
// consumer drops the stream.
template <class T>
class AsyncStream {
    struct State;

public:
    class Continuation {
    public:
        // False when the stream has ended (the element is dropped).
        bool yield(T element) const { return state_->yield(std::move(element)); }
        void finish() const { state_->finish(false); }
        bool isFinished() const { return state_->isFinished(); }
        // The end action; runs at once when the stream already ended.
        void onTermination(UniqueFunction<void()> action) const { state_->setEndAction(std::move(action)); }

    private:
        friend class AsyncStream;
        // Finishes the stream when the last copy of the continuation is gone.
        struct Token {
            explicit Token(std::shared_ptr<State> s) : state(std::move(s)) {}
            Token(const Token&) = delete;
            Token& operator=(const Token&) = delete;
            ~Token() { state->finish(false); }
            std::shared_ptr<State> state;
        };
        explicit Continuation(std::shared_ptr<State> state)
            : state_(state), token_(std::make_shared<Token>(std::move(state))) {}
        std::shared_ptr<State> state_;
        std::shared_ptr<Token> token_;
    };

    static std::pair<AsyncStream, Continuation> make() {
        auto state = std::make_shared<State>();
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            if (state_) state_->finish(true);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() {
        if (state_) state_->finish(true);
    }

    // The next element, or nothing when the stream has ended.
    asio::awaitable<std::optional<T>> next() {
        std::optional<T> ready;
        if (state_->take(ready)) co_return ready;
        // Named, not a temporary: g++ 12 destroys lambda temporaries of a
        // co_await expression twice.
        auto initiation = [state = state_](auto handler) { state->wait(std::move(handler)); };
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
            std::move(initiation), asio::use_awaitable);
    }

    // Without waiting: an element when one is buffered.
    std::optional<T> tryNext() {
        std::optional<T> ready;
        state_->take(ready);
        return ready;
    }

private:
    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    struct State : std::enable_shared_from_this<State> {
        std::mutex mutex;
        std::deque<T> buffer;
        bool finished = false;
        UniqueFunction<void(std::optional<T>)> waiter;  // resumes on its own executor
        asio::cancellation_slot slot;
        UniqueFunction<void()> endAction;

        // True when the consumer need not wait: `out` then holds the next
        // element, or nothing when the stream ended.
        bool take(std::optional<T>& out) {
            std::lock_guard lock(mutex);
            if (!buffer.empty()) {
                out.emplace(std::move(buffer.front()));
                buffer.pop_front();
                return true;
            }
            out.reset();
            return finished;
        }

        template <class Handler>
        void wait(Handler handler) {
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(mutex);
            if (!buffer.empty() || finished) {
                std::optional<T> element;
                if (!buffer.empty()) {
                    element.emplace(std::move(buffer.front()));
                    buffer.pop_front();
                }
                lock.unlock();
                asio::post(executor, [h = std::move(handler), e = std::move(element)]() mutable { std::move(h)(std::move(e)); });
                return;
            }
            waiter = [executor, h = std::move(handler)](std::optional<T> element) mutable {
                asio::post(executor, [h = std::move(h), e = std::move(element)]() mutable { std::move(h)(std::move(e)); });
            };
            if (slot.is_connected()) {
                this->slot = slot;
                slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
                    if (auto self = weak.lock()) self->finish(true);
                });
            }
        }

        bool yield(T element) {
            UniqueFunction<void(std::optional<T>)> resume;
            {
                std::lock_guard lock(mutex);
                if (finished) return false;
                if (waiter) {
                    resume = std::move(waiter);
                    waiter = nullptr;
                    detachSlot();
                } else {
                    buffer.push_back(std::move(element));
                    return true;
                }
            }
            resume(std::optional<T>(std::move(element)));
            return true;
        }

        // `dropBuffered`: the consumer went away, so what is buffered is lost.
        void finish(bool dropBuffered) {
            UniqueFunction<void(std::optional<T>)> resume;
            UniqueFunction<void()> action;
            {
                std::lock_guard lock(mutex);
                if (dropBuffered) buffer.clear();
                if (finished) return;
                finished = true;
                resume = std::move(waiter);
                waiter = nullptr;
                detachSlot();
                action = std::move(endAction);
                endAction = nullptr;
            }
            if (action) action();
            if (resume) resume(std::nullopt);
        }

        bool isFinished() {
            std::lock_guard lock(mutex);
            return finished;
        }

        void setEndAction(UniqueFunction<void()> action) {
            {
                std::lock_guard lock(mutex);
                if (!finished) {
                    endAction = std::move(action);
                    return;
                }
            }
            action();
        }

        // The slot's handler may be running right now (it is what calls
        // finish on cancellation), so it is only disconnected, not cleared.
        void detachSlot() { slot = asio::cancellation_slot(); }
    };

    std::shared_ptr<State> state_;
};

}  // namespace vyre
