#pragma once

// The constants both ends of the app connection and of the storage channel
// agree on.

#include <cstdint>
#include <limits>
#include <string_view>

namespace vyre::CoreProtocol {

// The message set's revision. The core answers every hello with it, whatever
// the app names; the app gives up a core that answers another.
inline constexpr std::int64_t revision = 13;

// The envelope types; a type without the "core." prefix is not a core message.
inline constexpr std::string_view requestType = "core.request";
inline constexpr std::string_view replyType = "core.reply";
inline constexpr std::string_view eventType = "core.event";
inline constexpr std::string_view typePrefix = "core.";

// Body bytes a capture page takes before it closes (32 MiB); the page's last
// transaction may go past it.
inline constexpr std::int64_t capturePageByteBudget = 33'554'432;
// The cursor of the first capture page: every sequence number follows it.
inline constexpr std::int64_t firstCapturePageCursor = std::numeric_limits<std::int64_t>::min();

}  // namespace vyre::CoreProtocol
