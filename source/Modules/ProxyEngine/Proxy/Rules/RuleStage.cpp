#include "ProxyEngine/Proxy/Rules/RuleStage.hpp"

#include <algorithm>

#include "ProxyEngine/Proxy/ProxyServices.hpp"

namespace vyre {

RuleStage makeRuleStage(const ProxyServices& services, const std::shared_ptr<ConnectionCapture>& capture,
                        const std::string& targetHost, const std::string& origin,
                        const ReadHolds& originReads, std::int64_t maxBodyCaptureSize) {
    const auto limit = services.ruleBodyLimit;
    const auto recordLimit = std::size_t(std::max<std::int64_t>(maxBodyCaptureSize, 0));
    return {std::make_shared<MapLocalHandler>(services.rules, capture, targetHost, maxBodyCaptureSize, limit),
            std::make_shared<RewriteHandler>(services.rules, capture, targetHost, origin, originReads,
                                             EventStreamSplitter::kDefaultMaximumEventSize, limit, recordLimit),
            std::make_shared<BreakpointHandler>(services.rules, capture, targetHost, originReads, limit, recordLimit)};
}

}  // namespace vyre
