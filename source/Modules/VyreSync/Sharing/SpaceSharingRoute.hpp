#pragma once

// Where a front end's sharing calls go: to the remote client the route holds
// (the core's, over the core wire) or, without one, to the routed client's
// fallback. The front end decides when the route holds a remote client; the
// route itself never calls anything. Main thread only.
//
//     auto route = std::make_shared<SpaceSharingRoute>();
//     auto client = SpaceSharingClient::routed(route, local);
//     route->remote = co_await core->sharingClient();   // later calls go to the core

#include <optional>

#include "VyreSync/Sharing/SpaceSharingClient.hpp"

namespace vyre {

class SpaceSharingRoute {
public:
    std::optional<SpaceSharingClient> remote;
};

}  // namespace vyre
