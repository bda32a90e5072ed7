#include "VyreSync/Sharing/SpaceSharingRoute.hpp"

#include <type_traits>
#include <utility>

namespace vyre {

namespace {

template <class R, class... Args>
using Operation = std::function<Task<R>(Args...)> SpaceSharingClient::*;

std::optional<SpaceSharingClient> remoteOf(const std::shared_ptr<SpaceSharingRoute>& route) { return route->remote; }

// The remote client is main-thread state; a call entered elsewhere reads it
// there.
Task<std::optional<SpaceSharingClient>> readRemote(std::shared_ptr<SpaceSharingRoute> route) {
    auto& main = MainExecutor::shared();
    if (main.isCurrent()) co_return route->remote;
    auto read = [route] { return remoteOf(route); };
    co_return co_await runOn(main.executor(), std::move(read));
}

// Parameters, not lambda captures, so a call outlives the routed client
// value it was made through.
template <class R, class... Args>
Task<R> callRouted(std::shared_ptr<SpaceSharingRoute> route, std::shared_ptr<const SpaceSharingClient> fallback,
                   Operation<R, Args...> member, Args... args) {
    const auto remote = co_await readRemote(std::move(route));
    const auto operation = remote ? (*remote).*member : (*fallback).*member;
    if constexpr (std::is_void_v<R>) {
        co_await operation(std::move(args)...);
    } else {
        co_return co_await operation(std::move(args)...);
    }
}

template <class R, class... Args>
std::function<Task<R>(Args...)> routedOperation(const std::shared_ptr<SpaceSharingRoute>& route,
                                                const std::shared_ptr<const SpaceSharingClient>& fallback,
                                                Operation<R, Args...> member) {
    return [route, fallback, member](Args... args) {
        return callRouted<R, Args...>(route, fallback, member, std::move(args)...);
    };
}

}  // namespace

SpaceSharingClient SpaceSharingClient::routed(std::shared_ptr<SpaceSharingRoute> through, SpaceSharingClient fallback) {
    const auto shared = std::make_shared<const SpaceSharingClient>(std::move(fallback));
    return SpaceSharingClient{
        routedOperation(through, shared, &SpaceSharingClient::spaceIDs),
        routedOperation(through, shared, &SpaceSharingClient::context),
        routedOperation(through, shared, &SpaceSharingClient::prepareForSharing),
        routedOperation(through, shared, &SpaceSharingClient::createShare),
        routedOperation(through, shared, &SpaceSharingClient::existingShare),
        routedOperation(through, shared, &SpaceSharingClient::acceptShare),
        routedOperation(through, shared, &SpaceSharingClient::stopSharing),
        routedOperation(through, shared, &SpaceSharingClient::refreshAfterSharing),
    };
}

}  // namespace vyre
