#pragma once

// Heads as request capture hands them on, for tests of the handlers behind it.

#include <memory>
#include <optional>

#include "ProxyEngine/Proxy/ExchangeRecord.hpp"

namespace vyre::testing {

inline HTTPRequestHead withExchange(HTTPRequestHead head, std::optional<UUID> transactionId,
                                    bool bypassesRules = false) {
    head.attachment = std::make_shared<ExchangeRecord>(transactionId, bypassesRules);
    return head;
}

}  // namespace vyre::testing
