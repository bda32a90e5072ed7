#pragma once

// Runs a coroutine on the main thread and resumes the caller on its own
// executor with the result (or the exception).

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/MainExecutor.hpp"

namespace vyre::detail {

template <class F>
    requires std::is_invocable_v<F>
auto onMainThread(F work) -> std::invoke_result_t<F> {
    // The function object travels into the spawned coroutine, so its
    // captures live until the work ends.
    co_return co_await asio::co_spawn(MainExecutor::shared().executor(), std::move(work), asio::use_awaitable);
}

}  // namespace vyre::detail
