#pragma once

#include <functional>
#include <memory>

namespace vyre {

// The holds on the reads of one leg of a proxied connection: the origin's
// while a client-side handler cannot pass its answer on, the client's while
// a request waits for the application behind it. Each hold is a token; while
// any lives the leg is not read, and the end of the last one lets a read that
// waited go on (through the leg's reader, `whenReleased`). A token ends with
// the handler that keeps it, so a hold cannot outlive its holder. Confined to
// the connection's loop. A copy is a handle on the same holds: the
// connection's record keeps one, each handler that holds the leg's reads
// another.
class ReadHolds {
    struct State {
        int holds = 0;
        std::function<void()> released;
    };

public:
    // Move-only; its end (destruction, release, or another token moved over
    // it) lets its hold go. An empty one holds nothing.
    class Token {
    public:
        Token() = default;
        Token(Token&& other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }

        void release();
        explicit operator bool() const { return !state_.expired(); }

    private:
        friend class ReadHolds;
        explicit Token(std::weak_ptr<State> state) : state_(std::move(state)) {}
        std::weak_ptr<State> state_;  // a token left behind by its leg does nothing
    };

    ReadHolds() : state_(std::make_shared<State>()) {}

    [[nodiscard]] Token hold();
    bool isHeld() const { return state_->holds > 0; }
    // Runs when the last hold goes: the leg's reader asks for the read it kept.
    void whenReleased(std::function<void()> released) { state_->released = std::move(released); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace vyre
