#pragma once

// The sharing operations a front end reaches: the core's app session runs
// the app's sharing commands through the core's own client; the app's remote
// client fills one whose operations go over the core wire.
//
// There is no CloudKit here: a share and an invitation's share metadata are
// the opaque archived bytes the wire carries, so nothing is archived or
// unarchived on the way. An empty operation must not be called: a client is
// either complete or absent.

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreSync/Sharing/SpaceSharingContext.hpp"

namespace vyre {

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
};

namespace CloudShareArchive {
// Share bytes that hold no share (an empty archive).
struct Unreadable : std::runtime_error {
    Unreadable() : std::runtime_error(std::string(text)) {}
    static constexpr std::string_view text = "The CloudKit share couldn't be read. Synchronize and try again.";
};
}  // namespace CloudShareArchive

}  // namespace vyre
