#include <gtest/gtest.h>

#include "FoundationTestSupport.hpp"
#include "VyreFoundation/Setup/FirstCaptureVerification.hpp"

namespace vyre {
namespace {

using Verification = FirstCaptureVerification;
using Event = Verification::CaptureEvent;
using Failure = Verification::Failure;
using Target = SetupReadiness::Target;
using Leg = FirstCaptureProbe::Leg;

const FirstCaptureProbe kProbe{*UUID::parse("9F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8")};
const ProxyEndpoint kEndpoint{"192.168.1.10", 9090};
constexpr double kStart = 1000;

Verification::Context context(Target target, std::uint64_t generation = 1) { return {target, kEndpoint, "CA-1", generation}; }

Verification running(Target target = Target::mac) {
    Verification verification;
    verification.start(context(target), kProbe, Date{kStart});
    return verification;
}

Event event(Leg leg, ConnectionState state, std::optional<std::int64_t> status = std::nullopt, double start = kStart,
            std::optional<std::string> address = std::string("192.168.1.30")) {
    const bool https = leg == Leg::https;
    const bool done = state == ConnectionState::completed || state == ConnectionState::failed;
    return {kProbe.url(leg), https, Date{start}, status, done ? std::optional(Date{start + 1}) : std::nullopt, state, std::move(address)};
}

const Verification::Run& run(const Verification& verification) { return std::get<Verification::Run>(verification.state()); }

TEST(FirstCaptureVerification, LegsAndSuccess) {
    auto verification = running();
    EXPECT_EQ(verification.context(), context(Target::mac));
    verification.record(event(Leg::http, ConnectionState::completed, 200));
    EXPECT_EQ(run(verification).http, Verification::LegProgress::completed(200));
    EXPECT_EQ(run(verification).https, Verification::LegProgress{});
    // A later event of a leg replaces what it showed.
    verification.record(event(Leg::http, ConnectionState::requestSent));
    EXPECT_EQ(run(verification).http.kind, Verification::LegProgress::Kind::requestSeen);
    // Completed without a completion time is only a request seen.
    auto noTime = event(Leg::https, ConnectionState::completed, 200);
    noTime.completionTime.reset();
    verification.record(noTime);
    EXPECT_EQ(run(verification).https.kind, Verification::LegProgress::Kind::requestSeen);
    verification.record(event(Leg::https, ConnectionState::completed, 503));
    const auto& success = std::get<Verification::Success>(verification.state());
    EXPECT_EQ(success.statusCode, 503);
    EXPECT_EQ(success.completedAt, Date{kStart + 1});
    EXPECT_TRUE(verification.hasSucceeded(context(Target::mac)));
    EXPECT_FALSE(verification.hasSucceeded(context(Target::mac, 2)));

    // After success nothing changes until a new start.
    const Verification done = verification;
    verification.record(event(Leg::http, ConnectionState::failed));
    verification.failLaunch("x");
    verification.timeOut({});
    EXPECT_EQ(verification, done);
    verification.start(context(Target::mac), kProbe, Date{kStart + 50});
    EXPECT_EQ(run(verification).http, Verification::LegProgress{});
    EXPECT_FALSE(verification.hasSucceeded(context(Target::mac)));

    // HTTPS alone is enough.
    auto httpsOnly = running();
    httpsOnly.record(event(Leg::https, ConnectionState::completed, 204));
    EXPECT_TRUE(httpsOnly.hasSucceeded(context(Target::mac)));
}

TEST(FirstCaptureVerification, WhichEventsCount) {
    const struct {
        const char* name;
        Target target;
        Event event;
        bool relevant;
    } cases[] = {
        {"at the start time", Target::mac, event(Leg::http, ConnectionState::requestSent, {}, kStart), true},
        {"a moment before", Target::mac, event(Leg::http, ConnectionState::requestSent, {}, kStart - 0.001), false},
        {"https URL without the flag", Target::mac,
         {kProbe.url(Leg::https), false, Date{kStart}, {}, {}, ConnectionState::requestSent, {}}, false},
        {"http URL with the flag", Target::mac,
         {kProbe.url(Leg::http), true, Date{kStart}, {}, {}, ConnectionState::requestSent, {}}, false},
        {"another probe's token", Target::mac,
         {FirstCaptureProbe{UUID::random()}.url(Leg::http), false, Date{kStart}, {}, {}, ConnectionState::requestSent, {}}, false},
        {"device from loopback", Target::iOSPhysicalDevice, event(Leg::http, ConnectionState::requestSent, {}, kStart, "127.0.0.1"), false},
        {"device without address", Target::iOSPhysicalDevice, event(Leg::http, ConnectionState::requestSent, {}, kStart, std::nullopt), false},
        {"device from the endpoint host", Target::androidPhysicalDevice,
         event(Leg::http, ConnectionState::requestSent, {}, kStart, "192.168.1.10%en0"), false},
        {"device from the device", Target::iOSPhysicalDevice, event(Leg::http, ConnectionState::requestSent), true},
        {"simulator from loopback", Target::iOSSimulator, event(Leg::http, ConnectionState::requestSent, {}, kStart, "127.0.0.1"), true},
        {"emulator from the endpoint host", Target::androidEmulator,
         event(Leg::http, ConnectionState::requestSent, {}, kStart, "192.168.1.10"), true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto verification = running(test.target);
        EXPECT_EQ(verification.isRelevant(test.event), test.relevant);
        const Verification before = verification;
        verification.record(test.event);
        EXPECT_EQ(verification != before, test.relevant);
    }
    EXPECT_FALSE(Verification().isRelevant(event(Leg::http, ConnectionState::requestSent)));
}

TEST(FirstCaptureVerification, TimeOutReasons) {
    using K = Failure::Kind;
    const Verification::Environment fine{true, false, true, kEndpoint};
    const struct {
        const char* name;
        std::vector<Event> events;
        Verification::Environment environment;
        K expected;
    } cases[] = {
        {"no network beats everything", {}, {false, true, false, std::nullopt}, K::networkUnavailable},
        {"a VPN beats a stopped listener", {}, {true, true, false, kEndpoint}, K::vpnBlocked},
        {"listener stopped", {}, {true, false, false, kEndpoint}, K::listenerStopped},
        {"no endpoint now", {}, {true, false, true, std::nullopt}, K::endpointChanged},
        {"same host, another port", {}, {true, false, true, ProxyEndpoint{"192.168.1.10", 9091}}, K::endpointChanged},
        {"nothing arrived", {}, fine, K::systemProxyNotApplied},
        {"http seen", {event(Leg::http, ConnectionState::requestSent)}, fine, K::httpResponseIncomplete},
        {"http failed", {event(Leg::http, ConnectionState::failed)}, fine, K::httpResponseIncomplete},
        {"https seen", {event(Leg::http, ConnectionState::completed, 200), event(Leg::https, ConnectionState::requestSent)}, fine,
         K::httpsResponseIncomplete},
        {"https never came", {event(Leg::http, ConnectionState::completed, 200)}, fine, K::certificateUntrusted},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto verification = running();
        for (const auto& e : test.events) verification.record(e);
        verification.timeOut(test.environment);
        const auto& timedOut = std::get<Verification::TimedOut>(verification.state());
        EXPECT_EQ(timedOut.failure.kind, test.expected);
        EXPECT_EQ(verification.context(), context(Target::mac));
    }
    Verification idle;
    idle.timeOut(fine);
    idle.failLaunch("x");
    EXPECT_EQ(idle, Verification());
}

TEST(FirstCaptureVerification, FailureTexts) {
    using K = Failure::Kind;
    using A = SetupReadiness::RecoveryAction;
    const struct {
        Failure failure;
        const char* title;
        const char* detail;
        const char* label;
        std::optional<A> action;
    } cases[] = {
        {{K::launchFailed, "Safari could not open the page."}, "Could not launch the verification page", "Safari could not open the page.",
         "Retry Verification", std::nullopt},
        {{K::networkUnavailable, ""}, "Network unavailable", "Reconnect this Mac and the target device, then retry the verification.",
         "Open Network Settings", A::openNetworkSettings},
        {{K::vpnBlocked, ""}, "VPN may be blocking the probe", "Disconnect the VPN on this Mac and the target device before retrying.",
         "Open Network Settings", A::openNetworkSettings},
        {{K::listenerStopped, ""}, "Proxy listener stopped", "Start Vyre again so the verification URLs have an active listener.",
         "Start Proxy", A::startProxy},
        {{K::endpointChanged, ""}, "Proxy endpoint changed",
         "The listener moved after this attempt began. Apply the current endpoint on the target, then retry.", "Open Proxy Settings",
         A::openVyreProxySettings},
        {{K::systemProxyNotApplied, ""}, "Probe did not reach Vyre",
         "Recheck the target's proxy host and port. HTTP traffic with this attempt's token never reached Vyre.",
         "Retry After Checking Proxy", std::nullopt},
        {{K::httpResponseIncomplete, ""}, "HTTP response did not complete",
         "The HTTP probe reached Vyre, but its response failed or did not finish. Check the network and retry.", "Retry HTTP Probe",
         std::nullopt},
        {{K::certificateUntrusted, ""}, "Vyre CA is not trusted",
         "HTTP reached Vyre, but the HTTPS probe did not. Reinstall the active Vyre CA and enable full trust.", "Retry After Trusting CA",
         A::installCertificate},
        {{K::httpsResponseIncomplete, ""}, "HTTPS response did not complete",
         "Vyre decrypted the request, but no complete response arrived. Check the network and retry.", "Retry Verification",
         std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.title);
        EXPECT_EQ(test.failure.title(), test.title);
        EXPECT_EQ(test.failure.detail(), test.detail);
        EXPECT_EQ(test.failure.recoveryLabel(), test.label);
        EXPECT_EQ(test.failure.recoveryAction(), test.action);
    }
    EXPECT_NE((Failure{K::launchFailed, "a"}), (Failure{K::launchFailed, "b"}));
    EXPECT_EQ((Failure{K::vpnBlocked, "a"}), (Failure{K::vpnBlocked, "b"}));

    auto verification = running();
    verification.failLaunch("page failed");
    EXPECT_EQ(std::get<Verification::Failed>(verification.state()).failure, (Failure{K::launchFailed, "page failed"}));
}

}  // namespace
}  // namespace vyre
