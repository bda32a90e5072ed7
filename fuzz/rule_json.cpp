// Rules as JSON: rule files, imports and the core socket. The first byte
// picks the type (in the order below); the rest is the text. Whatever
// decodes round-trips.

#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Rules/BreakpointInterception.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"
#include "ProxyEngine/Rules/MapLocalEngine.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"
#include "Support/JSONRoundTrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vyre;
    return fuzz::checkJSONRoundTripOfOneOf<BreakpointRule, MapLocalRule, RewriteRule, AppliedRule,
                                           BreakpointInterception, BreakpointQueueSnapshot, MapLocalMatchCount>(
        data, size);
}
