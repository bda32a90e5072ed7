#include "VyreFoundation/Support/SleepClock.hpp"

#include <asio/basic_waitable_timer.hpp>

namespace vyre {

namespace {

class ContinuousSleepClock final : public SleepClock {
public:
    Instant now() const override { return ContinuousClock::now(); }

    Task<void> sleep(Instant deadline) override {
        asio::basic_waitable_timer<ContinuousClock> timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<SleepClock> SleepClock::continuous() {
    static const auto clock = std::make_shared<ContinuousSleepClock>();
    return clock;
}

}  // namespace vyre
