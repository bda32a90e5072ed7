#pragma once

// Sends, replays and paused breakpoints as the control port carries them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Rules/BreakpointInterception.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

// A request to send through the local proxy.
struct ReplayRequest {
    struct Source {
        enum class Kind { transaction, savedRequest };
        Kind kind = Kind::transaction;
        UUID id;  // the replayed capture, or the saved request
        // The replayed capture's id; nothing for a saved request.
        std::optional<UUID> transactionID() const {
            return kind == Kind::transaction ? std::optional<UUID>(id) : std::nullopt;
        }
    };

    Source source;
    UUID transactionID;  // the id under which the sent request is captured
    std::string method;
    URL url = blankURL();  // absolute
    HeaderPairs headers;  // sending order, duplicates allowed
    std::optional<std::string> body;
    bool appliesRules = true;
    std::chrono::nanoseconds timeout{};
};

struct ReplayOutcome {
    enum class Approval { once, always, remembered };

    Approval approval = Approval::once;
    bool completed = false;                   // the exchange finished
    std::vector<std::string> savedVariables;  // request variables captured from the response
    friend bool operator==(const ReplayOutcome&, const ReplayOutcome&) = default;
};

// "once", "always", "remembered".
std::string_view rawValue(ReplayOutcome::Approval approval);
template <>
std::optional<ReplayOutcome::Approval> fromRawValue<ReplayOutcome::Approval>(std::string_view text);

struct PausedBreakpoint {
    BreakpointInterception interception;
    // When the core forwards it unchanged by itself (rules AI clients made).
    std::optional<Date> autoResumeAt;
};

// What becomes of a paused exchange.
struct BreakpointDecision {
    struct ResumeOriginal {
        UUID interceptionID;
    };
    struct Resume {
        BreakpointInterception interception;  // carries the edits
    };
    struct Drop {
        UUID interceptionID;
    };

    std::variant<ResumeOriginal, Resume, Drop> value;

    // The edited interception's own id for a resume.
    UUID interceptionID() const;
};

}  // namespace vyre
