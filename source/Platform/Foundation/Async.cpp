#include "Platform/Foundation/Async.hpp"

#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace detail {
void reportTaskFailure(std::exception_ptr error) {
    static const Logger logger("Task");
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;
        logger.error(std::string("task ended with an error: ") + e.what());
    } catch (const std::exception& e) {
        logger.error(std::string("task ended with an error: ") + e.what());
    } catch (...) {
        logger.error("task ended with an unknown error");
    }
}
}  // namespace detail

void TaskHandle::cancel() {
    if (!state_ || state_->cancelled.exchange(true)) return;
    // The signal belongs to the task's executor; emit it there.
    asio::post(state_->executor, [state = state_] {
        if (!state->finished) state->signal.emit(asio::cancellation_type::all);
    });
}

Task<void> sleepFor(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vyre
