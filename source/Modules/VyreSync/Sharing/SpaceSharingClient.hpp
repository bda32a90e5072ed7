#pragma once

// The sharing operations a front end reaches: the core's app session runs
// the app's sharing commands through the core's own client; the app's remote
// client fills one whose operations go over the core wire.
//
// A share and an invitation's share metadata travel as the archived bytes
// the wire carries (CloudShareArchive). live() works in this process and
// archives and reads them at its edge; routed() and a remote client pass
// them on untouched. An empty operation must not be called: a client is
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

class DatabasePool;
class PersonalSyncManager;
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

    // In this process, entered on the main thread: the Space ids and a
    // Space's context read from `database` (with `metadatabase`), the context
    // with the manager's sync availability; every other operation is the
    // manager's. Shares leave as archives; an invitation is read as share
    // metadata before the manager sees it (DecodingError for bytes of
    // anything else, Unreadable for an archive of nothing).
    static SpaceSharingClient live(std::shared_ptr<DatabasePool> database,
                                   std::shared_ptr<const SyncMetadatabase> metadatabase,
                                   std::shared_ptr<PersonalSyncManager> manager);

    // Each call reads the route's remote client on the main thread and, with
    // one set, calls its operation, else the fallback's; results and errors
    // pass unchanged. A call keeps the client it chose until it ends.
    static SpaceSharingClient routed(std::shared_ptr<SpaceSharingRoute> through, SpaceSharingClient fallback);
};

}  // namespace vyre
