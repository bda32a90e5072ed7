#pragma once

// The port to the front end's sharing interface (the screen where the owner
// invites people and sets their permissions): the sharing manager hands it a
// share, or the means to create one, and learns how the interface closed.
// The program has no implementation; a front end supplies one. Both
// operations are awaited on the main thread and return when the interface
// closes; either may throw.

#include <exception>
#include <functional>

#include "Platform/Foundation/Async.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

// How the sharing interface closed.
struct CloudSharingResult {
    bool didStopSharing = false;          // the owner stopped sharing in it
    bool hasNonOwnerParticipant = false;  // someone besides the owner is invited
    std::exception_ptr error;             // what went wrong in it, if anything
};

struct CloudSharingPresentationClient {
    // Creates the share and answers its archive; runs on the main thread,
    // whatever thread calls it.
    using CreateShare = std::function<Task<SharedBytes>()>;

    // Shows the interface for a Space shared for the first time: it calls
    // `createShare` to obtain the share it shows.
    std::function<Task<CloudSharingResult>(CreateShare createShare)> presentFirstShare;
    // Shows the interface for an existing share (its archive).
    std::function<Task<CloudSharingResult>(SharedBytes share)> presentExistingShare;
};

}  // namespace vyre
