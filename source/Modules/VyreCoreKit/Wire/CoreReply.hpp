#pragma once

// The 15 answers of the core, in declaration order; each goes out in a
// "core.reply" envelope that repeats the id of the request it answers.
// JSON: {"<case>":{...}}; absent optional values are left out, so `bodies`
// without bodies is {"bodies":{}}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Filter/TrafficSearch.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Rules/BreakpointInterception.hpp"
#include "ProxyEngine/Rules/MapLocalEngine.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "VyreCoreKit/Wire/CoreFailure.hpp"
#include "VyreCoreKit/Wire/CoreSyncAndSharing.hpp"
#include "Platform/JSON/FieldCoding.hpp"
#include "VyreFoundation/Client/ProxyListener.hpp"

namespace vyre {

struct CoreReply {
    VYRE_WIRE_EMPTY_CASE(Done, "done");
    struct Hello {
        std::int64_t revision = 0;
        static constexpr std::string_view name = "hello";
        static constexpr auto fields() { return std::tuple{wire::field("revision", &Hello::revision)}; }
    };
    struct ProxyStarted {
        ProxyEndpoint endpoint;  // "_0": what the start returned
        ProxyListener listener;  // "_1": after the start
        static constexpr std::string_view name = "proxyStarted";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &ProxyStarted::endpoint), wire::field("_1", &ProxyStarted::listener)};
        }
    };
    struct Listener {
        ProxyListener listener;  // "_0"
        static constexpr std::string_view name = "listener";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Listener::listener)}; }
    };
    struct Failed {
        CoreFailure failure;  // "_0"
        static constexpr std::string_view name = "failed";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Failed::failure)}; }
    };
    struct Bodies {
        std::optional<TrafficBodies> bodies;  // "_0": absent when the core holds none
        static constexpr std::string_view name = "bodies";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Bodies::bodies)}; }
    };
    struct SearchMatches {
        std::optional<std::vector<TrafficSearchMatch>> matches;  // "_0"
        static constexpr std::string_view name = "searchMatches";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SearchMatches::matches)}; }
    };
    struct BreakpointQueue {
        BreakpointQueueSnapshot snapshot;  // "_0"
        static constexpr std::string_view name = "breakpointQueue";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &BreakpointQueue::snapshot)}; }
    };
    struct MapLocalMatchCounts {
        MapLocalEngine::MatchCounts counts;  // "_0": [id, count, id, count, ...]
        static constexpr std::string_view name = "mapLocalMatchCounts";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &MapLocalMatchCounts::counts)}; }
    };
    // One page of the full capture (see CapturePageBuilder).
    struct CapturePage {
        std::vector<TrafficBodies> transactions;  // "_0"
        std::optional<std::int64_t> next;         // the next page's cursor; absent after the last page
        static constexpr std::string_view name = "capturePage";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &CapturePage::transactions), wire::field("next", &CapturePage::next)};
        }
    };
    struct SendResult {
        std::optional<std::string> failure;  // "_0": absent when the request was sent
        static constexpr std::string_view name = "sendResult";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SendResult::failure)}; }
    };
    struct Flag {
        bool value = false;  // "_0"
        static constexpr std::string_view name = "flag";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Flag::value)}; }
    };
    struct SharingSpaceIDs {
        std::vector<UUID> ids;  // "_0"
        static constexpr std::string_view name = "sharingSpaceIDs";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SharingSpaceIDs::ids)}; }
    };
    struct SharingContext {
        std::optional<CoreSharingContext> context;  // "_0"
        static constexpr std::string_view name = "sharingContext";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SharingContext::context)}; }
    };
    struct Share {
        std::optional<SharedBytes> shareArchive;  // "_0": the share's archive, absent when there is none
        static constexpr std::string_view name = "share";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Share::shareArchive)}; }
    };

    using Case = std::variant<Done, Hello, ProxyStarted, Listener, Failed, Bodies, SearchMatches, BreakpointQueue,
                              MapLocalMatchCounts, CapturePage, SendResult, Flag, SharingSpaceIDs, SharingContext, Share>;

    Case value;

    // `failed` with the failure built from `error`.
    static CoreReply failed(const std::exception_ptr& error) { return {Failed{CoreFailure::from(error)}}; }

};

template <>
struct JSONCoding<CoreReply> : wire::EnumerationCoding<CoreReply> {};

}  // namespace vyre
