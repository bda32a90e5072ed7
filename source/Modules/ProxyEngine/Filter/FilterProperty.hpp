#pragma once

#include <cstdint>

namespace vyre {

// What a filter rule tests.
enum class FilterProperty : std::uint8_t {
    method,
    status,
    host,
    path,
    url,
    contentType,
    requestSize,
    responseSize,
    duration,
    isWebSocket,
    isHTTPS,
    isSentByVyre,
    isDuplicate,
    isNPlusOne,
    requestHeader,
    responseHeader,
    header,
    requestBody,
    responseBody,
    body,
};

}  // namespace vyre
