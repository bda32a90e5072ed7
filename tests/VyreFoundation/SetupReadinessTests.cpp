#include <gtest/gtest.h>

#include "FoundationTestSupport.hpp"
#include "VyreFoundation/Setup/SetupReadiness.hpp"

namespace vyre {
namespace {

using Target = SetupReadiness::Target;
using RequirementKind = SetupReadiness::Requirement::Kind;
using State = SetupReadiness::Requirement::State;
using Action = SetupReadiness::RecoveryAction;
using Reach = SetupReadiness::HostReach;
using Confirmation = SetupReadiness::DeviceConfirmation;

const ProxyEndpoint kLAN{"192.168.1.20", 9090};

// Every fact good for this Mac.
SetupReadiness::Inputs allGood() {
    SetupReadiness::Inputs inputs;
    inputs.isNetworkAvailable = true;
    inputs.isProxyRunning = true;
    inputs.isHTTPSInspectionEnabled = true;
    inputs.boundEndpoint = ProxyEndpoint{"0.0.0.0", 9090};
    inputs.effectiveEndpoint = kLAN;
    inputs.activeCertificateIdentity = "CA-1";
    inputs.certificateState.kind = SetupReadiness::CertificateState::Kind::installed;
    inputs.helperState = SetupReadiness::HelperState::installed;
    inputs.systemProxyState = SetupReadiness::SystemProxyState::enabled(kLAN);
    inputs.simulatorState.kind = SetupReadiness::SimulatorState::Kind::certificateInstalled;
    return inputs;
}

std::vector<RequirementKind> kinds(const SetupReadiness& readiness) {
    std::vector<RequirementKind> result;
    for (const auto& requirement : readiness.requirements()) result.push_back(requirement.kind);
    return result;
}

struct Expected {
    std::string title;
    std::string detail;
    State state;
    std::optional<Action> action;
};

void expectRequirement(const SetupReadiness& readiness, RequirementKind kind, const Expected& expected) {
    const auto requirement = readiness.requirement(kind);
    ASSERT_TRUE(requirement);
    EXPECT_EQ(requirement->title, expected.title);
    EXPECT_EQ(requirement->detail, expected.detail);
    EXPECT_EQ(requirement->state, expected.state);
    EXPECT_EQ(requirement->recoveryAction, expected.action);
}

TEST(SetupReadiness, RequirementListsPerTarget) {
    const SetupReadiness mac(Target::mac, allGood(), {});
    EXPECT_EQ(kinds(mac), (std::vector<RequirementKind>{RequirementKind::network, RequirementKind::vpn, RequirementKind::listener, RequirementKind::httpsInspection, RequirementKind::effectiveEndpoint,
                                             RequirementKind::certificate, RequirementKind::helper, RequirementKind::systemProxy}));
    EXPECT_TRUE(mac.isReady());
    EXPECT_EQ(mac.firstUnsatisfiedRequirement(), std::nullopt);
    EXPECT_EQ(mac.endpoint(), kLAN);
    EXPECT_EQ(mac.certificateIdentity(), "CA-1");
    expectRequirement(mac, RequirementKind::systemProxy, {"System proxy follows Vyre", "macOS is routed through 192.168.1.20:9090.", State::satisfied, {}});
    expectRequirement(mac, RequirementKind::effectiveEndpoint,
                      {"Runtime endpoint ready", "Vyre will use the bound endpoint 192.168.1.20:9090.", State::satisfied, {}});

    const SetupReadiness simulator(Target::iOSSimulator, allGood(), {});
    EXPECT_EQ(kinds(simulator), (std::vector<RequirementKind>{RequirementKind::network, RequirementKind::vpn, RequirementKind::listener, RequirementKind::httpsInspection,
                                                   RequirementKind::effectiveEndpoint, RequirementKind::helper, RequirementKind::systemProxy, RequirementKind::simulator,
                                                   RequirementKind::simulatorCertificate}));
    EXPECT_FALSE(simulator.isSatisfied(RequirementKind::certificate));
    EXPECT_EQ(simulator.requirement(RequirementKind::certificate), std::nullopt);

    for (Target device : {Target::iOSPhysicalDevice, Target::androidEmulator, Target::androidPhysicalDevice}) {
        const SetupReadiness readiness(device, allGood(), {});
        EXPECT_EQ(kinds(readiness), (std::vector<RequirementKind>{RequirementKind::network, RequirementKind::vpn, RequirementKind::listener, RequirementKind::httpsInspection,
                                                       RequirementKind::effectiveEndpoint, RequirementKind::deviceProxy, RequirementKind::deviceCertificateDownload,
                                                       RequirementKind::deviceProfile, RequirementKind::deviceCertificateTrust}));
        for (RequirementKind kind : {RequirementKind::deviceProxy, RequirementKind::deviceCertificateDownload, RequirementKind::deviceProfile, RequirementKind::deviceCertificateTrust}) {
            const auto requirement = readiness.requirement(kind);
            EXPECT_EQ(requirement->state, State::blocked);
            EXPECT_EQ(requirement->recoveryAction, std::nullopt);
        }
    }
}

TEST(SetupReadiness, BaseRequirementRows) {
    auto inputs = allGood();
    inputs.isNetworkAvailable = false;
    inputs.isVPNActive = true;
    inputs.isProxyRunning = false;
    inputs.isHTTPSInspectionEnabled = false;
    inputs.effectiveEndpoint.reset();
    const SetupReadiness mac(Target::mac, inputs, {});
    expectRequirement(mac, RequirementKind::network, {"Network unavailable", "Connect this Mac to a network before configuring capture.",
                                           State::blocked, Action::openNetworkSettings});
    expectRequirement(mac, RequirementKind::vpn, {"VPN detected", "Disconnect the VPN so Vyre can advertise and retain a stable route.",
                                       State::blocked, Action::openNetworkSettings});
    expectRequirement(mac, RequirementKind::listener,
                      {"Proxy listener stopped", "Start Vyre before configuring a capture target.", State::blocked, Action::startProxy});
    expectRequirement(mac, RequirementKind::httpsInspection, {"HTTPS inspection inactive", "Enable HTTPS inspection, then apply and restart the proxy.",
                                                   State::blocked, Action::openVyreProxySettings});
    expectRequirement(mac, RequirementKind::effectiveEndpoint, {"Runtime endpoint unavailable", "Vyre has not published the endpoint that actually bound.",
                                                     State::blocked, Action::startProxy});
    EXPECT_EQ(mac.firstUnsatisfiedRequirement()->kind, RequirementKind::network);

    inputs.isProxyRunning = true;
    const SetupReadiness running(Target::mac, inputs, {});
    EXPECT_EQ(running.requirement(RequirementKind::effectiveEndpoint)->state, State::pending);
    EXPECT_EQ(running.requirement(RequirementKind::effectiveEndpoint)->recoveryAction, Action::startProxy);

    const SetupReadiness good(Target::mac, allGood(), {});
    expectRequirement(good, RequirementKind::network, {"Network connected", "This Mac has an active network path.", State::satisfied, {}});
    expectRequirement(good, RequirementKind::vpn, {"No conflicting VPN", "No conflicting VPN interface is active.", State::satisfied, {}});
    expectRequirement(good, RequirementKind::listener, {"Proxy listener running", "Vyre has started its local proxy listener.", State::satisfied, {}});
    expectRequirement(good, RequirementKind::httpsInspection, {"HTTPS inspection active", "The running listener has an active Vyre CA.", State::satisfied, {}});
}

TEST(SetupReadiness, EndpointsPerTarget) {
    auto local = allGood();
    local.effectiveEndpoint = ProxyEndpoint{"127.0.0.1", 9090};
    expectRequirement(SetupReadiness(Target::iOSPhysicalDevice, local, {}), RequirementKind::effectiveEndpoint,
                      {"Runtime endpoint unavailable",
                       "127.0.0.1:9090 is local-only; connect this Mac to a LAN before configuring another device.", State::pending,
                       Action::openVyreProxySettings});
    expectRequirement(SetupReadiness(Target::iOSPhysicalDevice, allGood(), {}), RequirementKind::effectiveEndpoint,
                      {"Runtime endpoint ready", "Vyre will use the bound endpoint 192.168.1.20:9090.", State::satisfied, {}});

    const SetupReadiness emulator(Target::androidEmulator, allGood(), {});
    EXPECT_EQ(emulator.endpoint(), (ProxyEndpoint{"10.0.2.2", 9090}));
    expectRequirement(emulator, RequirementKind::effectiveEndpoint,
                      {"Runtime endpoint ready", "Android Emulator reaches the host listener at 10.0.2.2:9090.", State::satisfied, {}});
    auto boundToLAN = allGood();
    boundToLAN.boundEndpoint = kLAN;
    expectRequirement(SetupReadiness(Target::androidEmulator, boundToLAN, {}), RequirementKind::effectiveEndpoint,
                      {"Runtime endpoint unavailable",
                       "Vyre is bound to 192.168.1.20. Bind to a loopback or all-interfaces address, then restart the proxy.",
                       State::pending, Action::openVyreProxySettings});

    auto ipv6 = allGood();
    ipv6.effectiveEndpoint = ProxyEndpoint{"fd00::1", 9090};
    ipv6.systemProxyState = SetupReadiness::SystemProxyState::enabled(*ipv6.effectiveEndpoint);
    const SetupReadiness mac(Target::mac, ipv6, {});
    EXPECT_EQ(mac.requirement(RequirementKind::effectiveEndpoint)->detail, "Vyre will use the bound endpoint [fd00::1]:9090.");
    EXPECT_EQ(mac.requirement(RequirementKind::systemProxy)->detail, "macOS is routed through [fd00::1]:9090.");
}

TEST(SetupReadiness, MacAndSimulatorRows) {
    using C = SetupReadiness::CertificateState::Kind;
    const std::pair<SetupReadiness::CertificateState, Expected> certificates[] = {
        {{C::unknown, ""}, {"Checking certificate trust", "Vyre is checking the active CA against the user Keychain.", State::pending, {}}},
        {{C::notInstalled, ""}, {"Vyre certificate not trusted", "Install and trust the active Vyre CA before continuing.", State::blocked, Action::installCertificate}},
        {{C::mismatch, ""}, {"Vyre certificate not trusted", "A stale Vyre CA is trusted. Install the CA used by the running listener.", State::blocked, Action::installCertificate}},
        {SetupReadiness::CertificateState::error("Keychain locked"), {"Vyre certificate not trusted", "Keychain locked", State::blocked, Action::installCertificate}},
    };
    for (const auto& [state, expected] : certificates) {
        auto inputs = allGood();
        inputs.certificateState = state;
        expectRequirement(SetupReadiness(Target::mac, inputs, {}), RequirementKind::certificate, expected);
    }

    using H = SetupReadiness::HelperState;
    const std::pair<H, Expected> helpers[] = {
        {H::installed, {"System helper ready", "The privileged helper can manage macOS proxy settings.", State::satisfied, {}}},
        {H::requiresApproval, {"Helper approval required", "Allow Vyre in System Settings \u2192 General \u2192 Login Items.", State::blocked, Action::openLoginItemsSettings}},
        {H::notInstalled, {"System helper not installed", "Enable the system proxy to install the Vyre helper.", State::blocked, Action::enableSystemProxy}},
    };
    for (const auto& [state, expected] : helpers) {
        auto inputs = allGood();
        inputs.helperState = state;
        expectRequirement(SetupReadiness(Target::iOSSimulator, inputs, {}), RequirementKind::helper, expected);
    }

    using P = SetupReadiness::SystemProxyState;
    const Expected stale{"System proxy uses a stale endpoint", "Refresh the system proxy so it follows the listener that actually bound.",
                         State::blocked, Action::enableSystemProxy};
    const std::pair<P, Expected> proxies[] = {
        {P::enabled({"192.168.1.20", 9091}), stale},
        {P::enabled({"LOCALHOST", 9090}), stale},
        {P::recoveryRequired("Helper crashed"), {"System proxy recovery required", "Helper crashed", State::blocked, Action::enableSystemProxy}},
        {P::recoveryRequired(std::nullopt), {"System proxy recovery required", "Retry recovery before routing traffic through Vyre.", State::blocked, Action::enableSystemProxy}},
        {{P::Kind::disabled, {}, {}}, {"System proxy disabled", "Enable the macOS system proxy before continuing.", State::blocked, Action::enableSystemProxy}},
        {{P::Kind::changing, {}, {}}, {"Updating system proxy", "Wait for the current proxy transaction to finish.", State::pending, {}}},
    };
    for (const auto& [state, expected] : proxies) {
        auto inputs = allGood();
        inputs.systemProxyState = state;
        expectRequirement(SetupReadiness(Target::mac, inputs, {}), RequirementKind::systemProxy, expected);
    }
    auto localhost = allGood();
    localhost.effectiveEndpoint = ProxyEndpoint{"localhost", 9090};
    localhost.systemProxyState = P::enabled({"LOCALHOST", 9090});
    EXPECT_FALSE(SetupReadiness(Target::mac, localhost, {}).isSatisfied(RequirementKind::systemProxy));
    auto noEndpoint = allGood();
    noEndpoint.effectiveEndpoint.reset();
    expectRequirement(SetupReadiness(Target::mac, noEndpoint, {}), RequirementKind::systemProxy, stale);

    using S = SetupReadiness::SimulatorState;
    const struct {
        S state;
        Expected simulator;
        Expected certificate;
    } simulators[] = {
        {{S::Kind::unknown, ""}, {"Checking iOS Simulator", "Vyre is discovering booted iOS Simulators.", State::pending, {}},
         {"Checking Simulator certificate", "Trust status will update after discovery finishes.", State::pending, {}}},
        {{S::Kind::xcodeUnavailable, ""}, {"Xcode unavailable", "Install or select Xcode so Vyre can manage Simulator trust.", State::blocked, Action::openXcodeDownload},
         {"Simulator certificate unavailable", "Vyre needs Xcode command-line tools to install the CA.", State::blocked, {}}},
        {{S::Kind::noBootedDevice, ""}, {"No iOS Simulator booted", "Boot an iOS Simulator before continuing.", State::blocked, Action::openSimulator},
         {"Simulator certificate pending", "Certificate installation starts after a Simulator boots.", State::pending, {}}},
        {{S::Kind::certificateNotInstalled, ""}, {"iOS Simulator booted", "A booted Simulator is available.", State::satisfied, {}},
         {"Simulator certificate not installed", "Install the active Vyre CA on every booted Simulator.", State::blocked, Action::installSimulatorCertificate}},
        {{S::Kind::certificateInstalled, ""}, {"iOS Simulator booted", "A booted Simulator is available.", State::satisfied, {}},
         {"Simulator certificate installed", "The active Vyre CA was installed on every booted iOS Simulator.", State::satisfied, {}}},
        {S::error("simctl failed"), {"Simulator setup failed", "simctl failed", State::blocked, Action::openSimulator},
         {"Simulator certificate unavailable", "Resolve the Simulator error, then retry certificate installation.", State::blocked, Action::installSimulatorCertificate}},
    };
    for (const auto& test : simulators) {
        auto inputs = allGood();
        inputs.simulatorState = test.state;
        const SetupReadiness readiness(Target::iOSSimulator, inputs, {});
        expectRequirement(readiness, RequirementKind::simulator, test.simulator);
        expectRequirement(readiness, RequirementKind::simulatorCertificate, test.certificate);
    }
}

TEST(SetupReadiness, HostReach) {
    const std::pair<const char*, Reach> cases[] = {
        {"LOCALHOST", Reach::localOnly},    {"api.localhost", Reach::localOnly},       {"[::1]", Reach::localOnly},
        {"::", Reach::loopbackOrAllInterfaces}, {"::ffff:127.0.0.1", Reach::loopbackOrAllInterfaces},
        {"::ffff:0.0.0.0", Reach::loopbackOrAllInterfaces}, {"::ffff:10.0.0.1", Reach::routable},
        {"fe80::1%en0", Reach::localOnly},  {"FEBF::1", Reach::localOnly},             {"fec0::1", Reach::routable},
        {"fd00::1", Reach::routable},       {"10.0.2.2", Reach::routable},             {"127.8.9.10", Reach::loopbackOrAllInterfaces},
        {"0.0.0.0", Reach::loopbackOrAllInterfaces}, {"mac.local", Reach::localOnly}, {"[fd00::1]", Reach::routable},
        {"010.0.0.1", Reach::localOnly},
    };
    for (const auto& [host, reach] : cases) EXPECT_EQ(SetupReadiness::hostReach(host), reach) << host;
}

TEST(SetupReadiness, DeviceConfirmationsAndSteps) {
    Confirmation confirmation;
    confirmation.toggle(RequirementKind::deviceCertificateTrust, std::nullopt, "A");
    EXPECT_FALSE(SetupReadiness(Target::iOSPhysicalDevice, [] { auto i = allGood(); i.activeCertificateIdentity = "B"; return i; }(),
                                confirmation)
                     .isSatisfied(RequirementKind::deviceCertificateTrust));
    confirmation.toggle(RequirementKind::deviceCertificateDownload, std::nullopt, "B");
    EXPECT_EQ(confirmation, (Confirmation{false, true, false, false, std::nullopt, "B"}));
    confirmation.toggle(RequirementKind::network, kLAN, "C");
    EXPECT_EQ(confirmation, (Confirmation{false, true, false, false, std::nullopt, "B"}));

    Confirmation profile;
    profile.toggleCertificateProfile("A");
    EXPECT_TRUE(profile.certificateDownloaded && profile.profileInstalled);
    profile.toggleCertificateProfile("A");
    EXPECT_FALSE(profile.certificateDownloaded || profile.profileInstalled);
    profile.certificateDownloaded = true;
    profile.toggleCertificateProfile("A");
    EXPECT_TRUE(profile.certificateDownloaded && profile.profileInstalled);

    Confirmation proxy;
    proxy.toggle(RequirementKind::deviceProxy, kLAN, std::nullopt);
    proxy.toggle(RequirementKind::deviceProxy, kLAN, std::nullopt);
    EXPECT_EQ(proxy, Confirmation{});
    proxy.toggle(RequirementKind::deviceProxy, kLAN, std::nullopt);
    proxy.toggle(RequirementKind::deviceProxy, ProxyEndpoint{"192.168.1.21", 9090}, std::nullopt);
    EXPECT_TRUE(proxy.proxyConfigured);
    EXPECT_TRUE(proxy.isProxyConfirmed(ProxyEndpoint{"192.168.1.21", 9090}));
    EXPECT_FALSE(proxy.isProxyConfirmed(kLAN));
    EXPECT_FALSE(Confirmation{}.isConfirmed(RequirementKind::deviceProfile, std::nullopt));

    // Base satisfied, proxy confirmed, the profile confirmed as installed but not downloaded.
    Confirmation steps;
    steps.toggle(RequirementKind::deviceProxy, kLAN, std::nullopt);
    steps.toggle(RequirementKind::deviceProfile, std::nullopt, "CA-1");
    const SetupReadiness device(Target::iOSPhysicalDevice, allGood(), steps);
    EXPECT_EQ(device.firstBlockingRequirement(0), std::nullopt);
    EXPECT_TRUE(device.canContinue(-3));
    EXPECT_EQ(device.firstBlockingRequirement(1)->kind, RequirementKind::deviceCertificateDownload);
    EXPECT_EQ(device.firstBlockingRequirement(9)->kind, RequirementKind::deviceCertificateDownload);
    EXPECT_EQ(device.firstBlockingRequirementThroughAndroidStep(1)->kind, RequirementKind::deviceCertificateDownload);
    EXPECT_EQ(device.firstBlockingRequirementThroughAndroidStep(2)->kind, RequirementKind::deviceCertificateDownload);
    EXPECT_FALSE(device.canContinueThroughAndroidStep(1));

    auto noNetwork = allGood();
    noNetwork.isNetworkAvailable = false;
    const SetupReadiness mac(Target::mac, noNetwork, {});
    EXPECT_EQ(mac.firstBlockingRequirement(0)->kind, RequirementKind::network);
    EXPECT_EQ(mac.firstBlockingRequirementThroughAndroidStep(0)->kind, RequirementKind::network);

    const std::vector<std::pair<Action, const char*>> titles = {
        {Action::openNetworkSettings, "Open Network Settings"}, {Action::openVyreProxySettings, "Open Vyre Proxy Settings"},
        {Action::startProxy, "Start Proxy"},                   {Action::installCertificate, "Install & Trust"},
        {Action::openLoginItemsSettings, "Open Login Items"},  {Action::enableSystemProxy, "Enable System Proxy"},
        {Action::openSimulator, "Open Simulator"},             {Action::openXcodeDownload, "Get Xcode"},
        {Action::installSimulatorCertificate, "Install Simulator Certificate"},
    };
    for (const auto& [action, title] : titles) EXPECT_EQ(SetupReadiness::title(action), title);
}

}  // namespace
}  // namespace vyre
