#pragma once

// Where a write of the persistence layer runs: with a remote handler
// installed (the app's side of the storage channel), every owner of the
// route hands its command to the handler instead of writing its own
// database; without one (always, inside the core) it writes locally. The
// handler blocks until the core answers and never throws: a failure of its
// own arrives as a `failed` reply. The lock guards only the handler slot: a
// caller copies the handler and calls the copy after releasing it, so a slow
// core blocks neither other callers nor setRemote, and a handler replaced
// meanwhile finishes the command it has.
//
//     if (auto reply = StoreRoute::forward(route, [&] { return StoreCommand{{StoreCommand::CaptureDeleteRun{id}}}; }))
//         return;   // the core ran it (a failed reply was thrown)
//     ...write locally...

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "VyrePersistence/Commands/StoreCommand.hpp"
#include "VyrePersistence/Commands/StoreReply.hpp"

namespace vyre {

class StoreRoute {
public:
    using RemoteHandler = std::function<StoreReply(const StoreCommand&)>;

    StoreRoute() = default;
    StoreRoute(const StoreRoute&) = delete;
    StoreRoute& operator=(const StoreRoute&) = delete;

    // Installs the handler, or with nothing removes it.
    void setRemote(std::optional<RemoteHandler> handler) {
        auto next = handler ? std::make_shared<const RemoteHandler>(std::move(*handler)) : nullptr;
        std::lock_guard lock(mutex_);
        remote_.swap(next);
    }  // the previous handler is released here, outside the lock

    // A copy of the installed handler, kept alive by the caller; null without one.
    std::shared_ptr<const RemoteHandler> remote() const {
        std::lock_guard lock(mutex_);
        return remote_;
    }

    // The forwarding every owner follows: nothing without a route or handler
    // (the caller writes locally; `makeCommand` is not called); else the
    // handler's reply, a `failed` one thrown as the error it stands for.
    template <class MakeCommand>
    static std::optional<StoreReply> forward(const std::shared_ptr<StoreRoute>& route, MakeCommand&& makeCommand) {
        if (!route) return std::nullopt;
        const auto handler = route->remote();
        if (!handler) return std::nullopt;
        StoreReply reply = (*handler)(makeCommand());
        if (const StoreFailure* failure = reply.failure()) failure->raise();
        return reply;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const RemoteHandler> remote_;
};

}  // namespace vyre
