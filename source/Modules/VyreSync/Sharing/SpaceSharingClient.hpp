#pragma once

// The sharing operations a front end reaches: the core's app session runs
// the app's sharing commands through the core's own client; the app's remote
// client fills one whose operations go over the core wire.
//
// There is no CloudKit here: a share and an invitation's share metadata are
// the opaque archived bytes the wire carries, so nothing is archived or
// unarchived on the way. An empty operation must not be called: a client is
// either complete or absent.
//
// routed() makes one that sends each call to the remote client a front end's
// SpaceSharingRoute holds at that moment, else to a fallback.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreSync/Sharing/SpaceSharingContext.hpp"

namespace vyre {

class SpaceSharingRoute;

struct SpaceSharingClient {
    std::function<Task<std::vector<UUID>>()> spaceIDs;
    std::function<Task<std::optional<SpaceSharingContext>>(UUID space)> context;
    std::function<Task<void>()> prepareForSharing;
    // The new share's archive.
    std::function<Task<SharedBytes>(SpaceRecord space)> createShare;
    // The current share's archive; nothing when the Space has none.
    std::function<Task<std::optional<SharedBytes>>(UUID space)> existingShare;
    std::function<Task<void>(SharedBytes metadata)> acceptShare;
    std::function<Task<void>(SpaceRecord space)> stopSharing;
    std::function<Task<void>()> refreshAfterSharing;

    // Each call reads the route's remote client on the main thread and, with
    // one set, calls its operation, else the fallback's; results and errors
    // pass unchanged. A call keeps the client it chose until it ends.
    static SpaceSharingClient routed(std::shared_ptr<SpaceSharingRoute> through, SpaceSharingClient fallback);
};

}  // namespace vyre
