#pragma once

#include <chrono>

#include "Platform/Channels/Core/Channel.hpp"

namespace vyre {

// How long a channel being closed may take to send what was already written
// to it before it is closed regardless (a peer that stopped reading).
inline constexpr auto kQueuedWritesDrainLimit = std::chrono::seconds(30);

// Closes the channel once everything written to it so far has been sent (or
// once that failed, or after `limit`): when one side of a tunnel or relay
// ends, the bytes already on their way to the other side still arrive.
void closeWhenWritten(const ChannelPtr& channel,
                      std::chrono::steady_clock::duration limit = kQueuedWritesDrainLimit);

}  // namespace vyre
