#include "VyreFoundation/Setup/FirstCaptureVerification.hpp"

#include <array>

#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"
#include "VyreFoundation/Capture/CaptureProbeMatcher.hpp"
#include "VyreFoundation/Localization/StringCatalog.hpp"

namespace vyre {

namespace {

using Failure = FirstCaptureVerification::Failure;
using Leg = FirstCaptureProbe::Leg;
using Progress = FirstCaptureVerification::LegProgress;

struct FailureTexts {
    std::string_view title;
    std::string_view detail;  // empty for launchFailed, whose detail is its message
    std::string_view recoveryLabel;
    std::optional<SetupReadiness::RecoveryAction> action;
};

using Action = SetupReadiness::RecoveryAction;
constexpr std::array<FailureTexts, 9> kFailureTexts = {{
    {"Could not launch the verification page", "", "Retry Verification", std::nullopt},
    {"Network unavailable", "Reconnect this Mac and the target device, then retry the verification.", "Open Network Settings",
     Action::openNetworkSettings},
    {"VPN may be blocking the probe", "Disconnect the VPN on this Mac and the target device before retrying.",
     "Open Network Settings", Action::openNetworkSettings},
    {"Proxy listener stopped", "Start Vyre again so the verification URLs have an active listener.", "Start Proxy",
     Action::startProxy},
    {"Proxy endpoint changed",
     "The listener moved after this attempt began. Apply the current endpoint on the target, then retry.",
     "Open Proxy Settings", Action::openVyreProxySettings},
    {"Probe did not reach Vyre",
     "Recheck the target's proxy host and port. HTTP traffic with this attempt's token never reached Vyre.",
     "Retry After Checking Proxy", std::nullopt},
    {"HTTP response did not complete",
     "The HTTP probe reached Vyre, but its response failed or did not finish. Check the network and retry.",
     "Retry HTTP Probe", std::nullopt},
    {"Vyre CA is not trusted",
     "HTTP reached Vyre, but the HTTPS probe did not. Reinstall the active Vyre CA and enable full trust.",
     "Retry After Trusting CA", Action::installCertificate},
    {"HTTPS response did not complete",
     "Vyre decrypted the request, but no complete response arrived. Check the network and retry.", "Retry Verification",
     std::nullopt},
}};

const FailureTexts& textsOf(Failure::Kind kind) { return kFailureTexts[static_cast<std::size_t>(kind)]; }

// The leg an event belongs to in a run, if any.
std::optional<Leg> legOf(const FirstCaptureVerification::Run& run, const FirstCaptureVerification::CaptureEvent& event) {
    const auto target = run.context.target;
    if (target == SetupReadiness::Target::iOSPhysicalDevice || target == SetupReadiness::Target::androidPhysicalDevice) {
        // Only the device's own traffic counts.
        if (!event.clientAddress || TrafficClientID::isLoopbackAddress(event.clientAddress)) return std::nullopt;
        if (CaptureProbeMatcher::normalizedHost(*event.clientAddress) ==
            CaptureProbeMatcher::normalizedHost(run.context.endpoint.host))
            return std::nullopt;
    }
    if (!event.isHTTPS && run.probe.matches(event.url, Leg::http)) return Leg::http;
    if (event.isHTTPS && run.probe.matches(event.url, Leg::https)) return Leg::https;
    return std::nullopt;
}

}  // namespace

std::string Failure::title() const { return StringCatalog::localized(textsOf(kind).title, Locale::current()); }

std::string Failure::detail() const {
    if (kind == Kind::launchFailed) return message;
    return StringCatalog::localized(textsOf(kind).detail, Locale::current());
}

std::string Failure::recoveryLabel() const { return StringCatalog::localized(textsOf(kind).recoveryLabel, Locale::current()); }

std::optional<SetupReadiness::RecoveryAction> Failure::recoveryAction() const { return textsOf(kind).action; }

std::optional<FirstCaptureVerification::Context> FirstCaptureVerification::context() const {
    return std::visit(
        [](const auto& state) -> std::optional<Context> {
            using T = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<T, Idle>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, Failed> || std::is_same_v<T, TimedOut>) {
                return state.run.context;
            } else {
                return state.context;
            }
        },
        state_);
}

void FirstCaptureVerification::start(Context context, FirstCaptureProbe probe, Date startedAt) {
    state_ = Run{std::move(context), probe, startedAt, {}, {}};
}

bool FirstCaptureVerification::isRelevant(const CaptureEvent& event) const {
    const Run* run = std::get_if<Run>(&state_);
    return run && event.startTime >= run->startedAt && legOf(*run, event);
}

void FirstCaptureVerification::record(const CaptureEvent& event) {
    Run* run = std::get_if<Run>(&state_);
    if (!run || event.startTime < run->startedAt) return;
    const auto leg = legOf(*run, event);
    if (!leg) return;

    Progress progress{Progress::Kind::requestSeen, 0};
    if (event.connectionState == ConnectionState::failed) {
        progress = {Progress::Kind::failed, 0};
    } else if (event.connectionState == ConnectionState::completed && event.completionTime && event.statusCode) {
        progress = Progress::completed(*event.statusCode);
    }
    (*leg == Leg::http ? run->http : run->https) = progress;

    if (run->https.isCompleted()) {
        // A completed leg always carries its completion time.
        state_ = Success{run->context, run->probe, run->https.statusCode, event.completionTime.value_or(Date::now())};
    }
}

void FirstCaptureVerification::failLaunch(std::string message) {
    if (const Run* run = std::get_if<Run>(&state_)) state_ = Failed{*run, Failure{Failure::Kind::launchFailed, std::move(message)}};
}

void FirstCaptureVerification::timeOut(const Environment& environment) {
    const Run* run = std::get_if<Run>(&state_);
    if (!run) return;
    using K = Failure::Kind;
    using P = Progress::Kind;
    K reason = K::certificateUntrusted;
    if (!environment.isNetworkAvailable) {
        reason = K::networkUnavailable;
    } else if (environment.isVPNActive) {
        reason = K::vpnBlocked;
    } else if (!environment.isProxyRunning) {
        reason = K::listenerStopped;
    } else if (environment.currentEndpoint != run->context.endpoint) {
        reason = K::endpointChanged;
    } else if (run->http.kind == P::pending) {
        reason = K::systemProxyNotApplied;
    } else if (run->http.kind == P::requestSeen || run->http.kind == P::failed) {
        reason = K::httpResponseIncomplete;
    } else if (run->https.kind == P::requestSeen || run->https.kind == P::failed) {
        reason = K::httpsResponseIncomplete;
    }
    state_ = TimedOut{*run, Failure{reason, {}}};
}

bool FirstCaptureVerification::hasSucceeded(const Context& context) const {
    const Success* success = std::get_if<Success>(&state_);
    return success && success->context == context;
}

}  // namespace vyre
