// Captured traffic as JSON: the mirror batches and bodies the app reads from
// the core, and the recording events. The first byte picks the type (in the
// order below); the rest is the text. Whatever decodes round-trips.

#include "ProxyEngine/Traffic/RecordingFeed.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"
#include "Support/JSONRoundTrip.hpp"

namespace vyre::fuzz {

// The removed ids are a set, written in no particular order.
template <>
struct RoundTripComparison<TrafficMirrorBatch> {
    static constexpr bool stableText = false;
    static bool same(const TrafficMirrorBatch& a, const TrafficMirrorBatch& b) {
        return a.version == b.version && a.isFullSnapshot == b.isFullSnapshot && a.isPaused == b.isPaused &&
               a.removedIDs == b.removedIDs && encodeJSON(a.rows) == encodeJSON(b.rows);
    }
};

}  // namespace vyre::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vyre;
    return fuzz::checkJSONRoundTripOfOneOf<TrafficRow, TrafficBodies, TrafficMirrorBatch, RecordingEvent,
                                           WebSocketMessage, ModifiedResponse, ContentType>(data, size);
}
