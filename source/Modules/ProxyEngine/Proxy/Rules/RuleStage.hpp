#pragma once

// The rule handlers of one client connection, in pipeline order: map local,
// rewrite, breakpoints. Both client pipelines (plain HTTP and intercepted
// TLS) put them right after RequestCaptureHandler and before the relay.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ProxyEngine/Proxy/ReadHolds.hpp"
#include "ProxyEngine/Proxy/Rules/BreakpointHandler.hpp"
#include "ProxyEngine/Proxy/Rules/MapLocalHandler.hpp"
#include "ProxyEngine/Proxy/Rules/RewriteHandler.hpp"

namespace vyre {

struct ProxyServices;

struct RuleStage {
    std::shared_ptr<MapLocalHandler> mapLocal;
    std::shared_ptr<RewriteHandler> rewrite;
    std::shared_ptr<BreakpointHandler> breakpoint;
};

// `targetHost`: the connection's host, with ":" and the port unless it is
// the scheme's default (no brackets); it completes origin-form targets for
// matching. `origin`: scheme and authority ("http://[::1]:8080"), for URL
// rewriting. `originReads`: the holds on the origin's reads, which the
// response sides take while they cannot pass an answer on.
// `maxBodyCaptureSize`: the most bytes of a map local answer, and of a
// response as a rule or an edit made it, kept on its transaction.
RuleStage makeRuleStage(const ProxyServices& services, const std::shared_ptr<ConnectionCapture>& capture,
                        const std::string& targetHost, const std::string& origin, const ReadHolds& originReads,
                        std::int64_t maxBodyCaptureSize);

}  // namespace vyre
