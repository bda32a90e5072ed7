#include "ProxyEngine/Proxy/ReadHolds.hpp"

#include <utility>

namespace vyre {

ReadHolds::Token ReadHolds::hold() {
    ++state_->holds;
    return Token(state_);
}

ReadHolds::Token& ReadHolds::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        other.state_.reset();
    }
    return *this;
}

void ReadHolds::Token::release() {
    auto state = state_.lock();
    state_.reset();
    if (!state || --state->holds > 0) return;
    // Held here: the reader may let go of the last reference to the holds.
    if (state->released) state->released();
}

}  // namespace vyre
