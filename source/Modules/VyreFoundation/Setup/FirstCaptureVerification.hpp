#pragma once

// The state machine that proves a set-up end to end: the target loads the
// two probe URLs of a fresh first-capture probe, one over HTTP and one over
// HTTPS; each captured transaction of the attempt is recorded as an event,
// and the attempt succeeds when the HTTPS leg completes. When the caller's
// time limit runs out first, the most likely reason is chosen from the
// conditions of that moment, with a title, a detail and a recovery for the
// user. A plain value with no timer and no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Traffic/FirstCaptureProbe.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"
#include "VyreFoundation/Setup/SetupReadiness.hpp"

namespace vyre {

class FirstCaptureVerification {
public:
    // What the target was told when the attempt began.
    struct Context {
        SetupReadiness::Target target = SetupReadiness::Target::mac;
        ProxyEndpoint endpoint;
        std::optional<std::string> certificateIdentity;
        std::uint64_t proxyLifecycleGeneration = 0;
        friend bool operator==(const Context&, const Context&) = default;
    };

    // The conditions when the time limit ran out.
    struct Environment {
        bool isNetworkAvailable = true;
        bool isVPNActive = false;
        bool isProxyRunning = true;
        std::optional<ProxyEndpoint> currentEndpoint;
        friend bool operator==(const Environment&, const Environment&) = default;
    };

    // One captured transaction.
    struct CaptureEvent {
        URL url;
        bool isHTTPS = false;
        Date startTime;
        std::optional<std::int64_t> statusCode;
        std::optional<Date> completionTime;
        ConnectionState connectionState = ConnectionState::connecting;
        std::optional<std::string> clientAddress;
        friend bool operator==(const CaptureEvent&, const CaptureEvent&) = default;
    };

    struct LegProgress {
        enum class Kind : std::uint8_t { pending, requestSeen, completed, failed };
        Kind kind = Kind::pending;
        std::int64_t statusCode = 0;  // completed only

        static LegProgress completed(std::int64_t statusCode) { return {Kind::completed, statusCode}; }
        bool isCompleted() const { return kind == Kind::completed; }
        friend bool operator==(const LegProgress& a, const LegProgress& b) {
            return a.kind == b.kind && (a.kind != Kind::completed || a.statusCode == b.statusCode);
        }
    };

    struct Run {
        Context context;
        FirstCaptureProbe probe;
        Date startedAt;
        LegProgress http;
        LegProgress https;
        friend bool operator==(const Run&, const Run&) = default;
    };

    struct Success {
        Context context;
        FirstCaptureProbe probe;
        std::int64_t statusCode = 0;  // of the completed HTTPS leg
        Date completedAt;
        friend bool operator==(const Success&, const Success&) = default;
    };

    // Why an attempt did not succeed, with what the user sees (in the
    // current locale) and can do.
    struct Failure {
        enum class Kind : std::uint8_t {
            launchFailed,  // the verification page did not open; carries the message
            networkUnavailable,
            vpnBlocked,
            listenerStopped,
            endpointChanged,
            systemProxyNotApplied,
            httpResponseIncomplete,
            certificateUntrusted,
            httpsResponseIncomplete,
        };
        Kind kind = Kind::networkUnavailable;
        std::string message;  // launchFailed only

        std::string title() const;
        std::string detail() const;
        std::string recoveryLabel() const;
        std::optional<SetupReadiness::RecoveryAction> recoveryAction() const;

        friend bool operator==(const Failure& a, const Failure& b) {
            return a.kind == b.kind && (a.kind != Kind::launchFailed || a.message == b.message);
        }
    };

    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Failed {
        Run run;
        Failure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct TimedOut {
        Run run;
        Failure failure;
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    // idle, running (a Run), succeeded (a Success), failed, timed out.
    using State = std::variant<Idle, Run, Success, Failed, TimedOut>;

    const State& state() const { return state_; }
    // The current attempt's context; nothing while idle.
    std::optional<Context> context() const;

    // From any state: a new attempt with both legs pending.
    void start(Context context, FirstCaptureProbe probe, Date startedAt);
    // Whether record() would count the event.
    bool isRelevant(const CaptureEvent& event) const;
    // Updates the leg the event belongs to; the attempt succeeds once the
    // HTTPS leg has completed. Ignored outside a running attempt.
    void record(const CaptureEvent& event);
    // A running attempt whose page did not open.
    void failLaunch(std::string message);
    // A running attempt whose time ran out: the first reason that holds.
    void timeOut(const Environment& environment);
    // Succeeded, and in exactly this context.
    bool hasSucceeded(const Context& context) const;

    friend bool operator==(const FirstCaptureVerification&, const FirstCaptureVerification&) = default;

private:
    State state_;
};

}  // namespace vyre
