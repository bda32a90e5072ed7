#include "VyreFoundation/Setup/SetupReadiness.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "Platform/Foundation/Text.hpp"
#include "VyreFoundation/Localization/StringCatalog.hpp"

namespace vyre {

namespace {

using Kind = SetupReadiness::Requirement::Kind;
using State = SetupReadiness::Requirement::State;
using Action = SetupReadiness::RecoveryAction;
using Target = SetupReadiness::Target;

// A requirement whose texts are catalogue keys; `detail` may already be a
// text of its own (an error's message), which is not looked up.
class Builder {
public:
    explicit Builder(std::vector<SetupReadiness::Requirement>& list) : list_(list) {}

    void add(Kind kind, std::string_view title, std::string_view detail, State state, std::optional<Action> action = std::nullopt) {
        addText(kind, title, localized(detail), state, action);
    }
    void addText(Kind kind, std::string_view title, std::string detail, State state, std::optional<Action> action = std::nullopt) {
        list_.push_back({kind, localized(title), std::move(detail), state, action});
    }
    std::string localized(std::string_view key) const { return StringCatalog::localized(key, locale_); }
    std::string localized(std::string_view key, std::string_view argument) const {
        return StringCatalog::localized(key, locale_, argument);
    }

private:
    std::vector<SetupReadiness::Requirement>& list_;
    Locale locale_ = Locale::current();
};

std::string shown(const ProxyEndpoint& endpoint) { return ProxyEndpoint::displayString(endpoint.host, endpoint.port); }

bool isUsable(Target target, const SetupReadiness::Inputs& inputs) {
    if (!inputs.effectiveEndpoint) return false;
    switch (target) {
        case Target::mac:
        case Target::iOSSimulator: return true;
        case Target::iOSPhysicalDevice:
        case Target::androidPhysicalDevice:
            return SetupReadiness::hostReach(inputs.effectiveEndpoint->host) == SetupReadiness::HostReach::routable;
        case Target::androidEmulator: {
            const ProxyEndpoint& bound = inputs.boundEndpoint ? *inputs.boundEndpoint : *inputs.effectiveEndpoint;
            return SetupReadiness::hostReach(bound.host) == SetupReadiness::HostReach::loopbackOrAllInterfaces;
        }
    }
    return false;
}

void addBase(Builder& add, Target target, const SetupReadiness::Inputs& inputs, const std::optional<ProxyEndpoint>& used) {
    if (inputs.isNetworkAvailable) {
        add.add(Kind::network, "Network connected", "This Mac has an active network path.", State::satisfied);
    } else {
        add.add(Kind::network, "Network unavailable", "Connect this Mac to a network before configuring capture.",
                State::blocked, Action::openNetworkSettings);
    }
    if (inputs.isVPNActive) {
        add.add(Kind::vpn, "VPN detected", "Disconnect the VPN so Vyre can advertise and retain a stable route.", State::blocked,
                Action::openNetworkSettings);
    } else {
        add.add(Kind::vpn, "No conflicting VPN", "No conflicting VPN interface is active.", State::satisfied);
    }
    if (inputs.isProxyRunning) {
        add.add(Kind::listener, "Proxy listener running", "Vyre has started its local proxy listener.", State::satisfied);
    } else {
        add.add(Kind::listener, "Proxy listener stopped", "Start Vyre before configuring a capture target.", State::blocked,
                Action::startProxy);
    }
    if (inputs.isHTTPSInspectionEnabled) {
        add.add(Kind::httpsInspection, "HTTPS inspection active", "The running listener has an active Vyre CA.", State::satisfied);
    } else {
        add.add(Kind::httpsInspection, "HTTPS inspection inactive", "Enable HTTPS inspection, then apply and restart the proxy.",
                State::blocked, Action::openVyreProxySettings);
    }

    const bool usable = used && isUsable(target, inputs);
    const bool emulator = target == Target::androidEmulator;
    std::string detail;
    if (!used) {
        detail = add.localized("Vyre has not published the endpoint that actually bound.");
    } else if (usable) {
        detail = emulator ? add.localized("Android Emulator reaches the host listener at %@.", shown(*used))
                          : add.localized("Vyre will use the bound endpoint %@.", shown(*used));
    } else if (emulator) {
        const std::string host = inputs.boundEndpoint       ? inputs.boundEndpoint->host
                                 : inputs.effectiveEndpoint ? inputs.effectiveEndpoint->host
                                                            : add.localized("the current address");
        detail = add.localized("Vyre is bound to %@. Bind to a loopback or all-interfaces address, then restart the proxy.", host);
    } else {
        detail = add.localized("%@ is local-only; connect this Mac to a LAN before configuring another device.", shown(*used));
    }
    if (usable) {
        add.addText(Kind::effectiveEndpoint, "Runtime endpoint ready", std::move(detail), State::satisfied);
    } else {
        const bool settings = SetupReadiness::isDeviceTarget(target) && inputs.isProxyRunning;
        add.addText(Kind::effectiveEndpoint, "Runtime endpoint unavailable", std::move(detail),
                    inputs.isProxyRunning ? State::pending : State::blocked,
                    settings ? Action::openVyreProxySettings : Action::startProxy);
    }
}

void addCertificate(Builder& add, const SetupReadiness::CertificateState& state) {
    using C = SetupReadiness::CertificateState::Kind;
    switch (state.kind) {
        case C::installed:
            return add.add(Kind::certificate, "Vyre certificate trusted",
                           "The active Vyre CA is trusted for SSL inspection on this Mac.", State::satisfied);
        case C::unknown:
            return add.add(Kind::certificate, "Checking certificate trust",
                           "Vyre is checking the active CA against the user Keychain.", State::pending);
        case C::notInstalled:
            return add.add(Kind::certificate, "Vyre certificate not trusted", "Install and trust the active Vyre CA before continuing.",
                           State::blocked, Action::installCertificate);
        case C::mismatch:
            return add.add(Kind::certificate, "Vyre certificate not trusted",
                           "A stale Vyre CA is trusted. Install the CA used by the running listener.", State::blocked,
                           Action::installCertificate);
        case C::error:
            return add.addText(Kind::certificate, "Vyre certificate not trusted", state.message, State::blocked,
                               Action::installCertificate);
    }
}

void addHelper(Builder& add, SetupReadiness::HelperState state) {
    switch (state) {
        case SetupReadiness::HelperState::installed:
            return add.add(Kind::helper, "System helper ready", "The privileged helper can manage macOS proxy settings.",
                           State::satisfied);
        case SetupReadiness::HelperState::requiresApproval:
            return add.add(Kind::helper, "Helper approval required",
                           "Allow Vyre in System Settings \u2192 General \u2192 Login Items.", State::blocked,
                           Action::openLoginItemsSettings);
        case SetupReadiness::HelperState::notInstalled:
            return add.add(Kind::helper, "System helper not installed", "Enable the system proxy to install the Vyre helper.",
                           State::blocked, Action::enableSystemProxy);
    }
}

void addSystemProxy(Builder& add, const SetupReadiness::SystemProxyState& state, const std::optional<ProxyEndpoint>& used) {
    using P = SetupReadiness::SystemProxyState::Kind;
    switch (state.kind) {
        case P::enabled:
            if (used && state.endpoint == used) {
                return add.addText(Kind::systemProxy, "System proxy follows Vyre",
                                   add.localized("macOS is routed through %@.", shown(*state.endpoint)), State::satisfied);
            }
            return add.add(Kind::systemProxy, "System proxy uses a stale endpoint",
                           "Refresh the system proxy so it follows the listener that actually bound.", State::blocked,
                           Action::enableSystemProxy);
        case P::recoveryRequired:
            return add.addText(Kind::systemProxy, "System proxy recovery required",
                               state.message ? *state.message : add.localized("Retry recovery before routing traffic through Vyre."),
                               State::blocked, Action::enableSystemProxy);
        case P::disabled:
            return add.add(Kind::systemProxy, "System proxy disabled", "Enable the macOS system proxy before continuing.",
                           State::blocked, Action::enableSystemProxy);
        case P::changing:
            return add.add(Kind::systemProxy, "Updating system proxy", "Wait for the current proxy transaction to finish.",
                           State::pending);
    }
}

void addSimulator(Builder& add, const SetupReadiness::SimulatorState& state) {
    using S = SetupReadiness::SimulatorState::Kind;
    switch (state.kind) {
        case S::unknown:
            add.add(Kind::simulator, "Checking iOS Simulator", "Vyre is discovering booted iOS Simulators.", State::pending);
            return add.add(Kind::simulatorCertificate, "Checking Simulator certificate",
                           "Trust status will update after discovery finishes.", State::pending);
        case S::xcodeUnavailable:
            add.add(Kind::simulator, "Xcode unavailable", "Install or select Xcode so Vyre can manage Simulator trust.",
                    State::blocked, Action::openXcodeDownload);
            return add.add(Kind::simulatorCertificate, "Simulator certificate unavailable",
                           "Vyre needs Xcode command-line tools to install the CA.", State::blocked);
        case S::noBootedDevice:
            add.add(Kind::simulator, "No iOS Simulator booted", "Boot an iOS Simulator before continuing.", State::blocked,
                    Action::openSimulator);
            return add.add(Kind::simulatorCertificate, "Simulator certificate pending",
                           "Certificate installation starts after a Simulator boots.", State::pending);
        case S::certificateNotInstalled:
            add.add(Kind::simulator, "iOS Simulator booted", "A booted Simulator is available.", State::satisfied);
            return add.add(Kind::simulatorCertificate, "Simulator certificate not installed",
                           "Install the active Vyre CA on every booted Simulator.", State::blocked,
                           Action::installSimulatorCertificate);
        case S::certificateInstalled:
            add.add(Kind::simulator, "iOS Simulator booted", "A booted Simulator is available.", State::satisfied);
            return add.add(Kind::simulatorCertificate, "Simulator certificate installed",
                           "The active Vyre CA was installed on every booted iOS Simulator.", State::satisfied);
        case S::error:
            add.addText(Kind::simulator, "Simulator setup failed", state.message, State::blocked, Action::openSimulator);
            return add.add(Kind::simulatorCertificate, "Simulator certificate unavailable",
                           "Resolve the Simulator error, then retry certificate installation.", State::blocked,
                           Action::installSimulatorCertificate);
    }
}

void addDevice(Builder& add, const SetupReadiness::DeviceConfirmation& confirmation, const std::optional<ProxyEndpoint>& used,
               const std::optional<std::string>& identity) {
    const auto state = [](bool confirmed) { return confirmed ? State::satisfied : State::blocked; };
    add.add(Kind::deviceProxy, "Device proxy configured", "Confirm the target points its manual proxy at the runtime endpoint.",
            state(confirmation.isProxyConfirmed(used)));
    add.add(Kind::deviceCertificateDownload, "Certificate downloaded",
            "Confirm the active Vyre CA profile was downloaded on the target.",
            state(confirmation.isConfirmed(Kind::deviceCertificateDownload, identity)));
    add.add(Kind::deviceProfile, "Certificate profile installed", "Confirm the downloaded Vyre CA profile was installed.",
            state(confirmation.isConfirmed(Kind::deviceProfile, identity)));
    add.add(Kind::deviceCertificateTrust, "Certificate trust enabled", "Confirm full trust for the Vyre CA on the target device.",
            state(confirmation.isConfirmed(Kind::deviceCertificateTrust, identity)));
}

const std::vector<Kind> kBaseSteps = {Kind::network, Kind::vpn, Kind::listener, Kind::httpsInspection, Kind::effectiveEndpoint,
                                      Kind::deviceProxy};
// What each step adds to the kinds before it.
const std::vector<std::vector<Kind>> kIOSDeviceSteps = {
    kBaseSteps, {Kind::deviceCertificateDownload, Kind::deviceProfile}, {Kind::deviceCertificateTrust}, {}};
const std::vector<std::vector<Kind>> kAndroidSteps = {
    kBaseSteps, {Kind::deviceCertificateDownload}, {Kind::deviceProfile}, {Kind::deviceCertificateTrust}};

}  // namespace

SetupReadiness::SetupReadiness(Target target, const Inputs& inputs, const DeviceConfirmation& confirmation)
    : target_(target), certificateIdentity_(inputs.activeCertificateIdentity) {
    endpoint_ = inputs.effectiveEndpoint;
    if (target == Target::androidEmulator && inputs.effectiveEndpoint)
        endpoint_ = ProxyEndpoint{std::string(androidEmulatorHost), inputs.effectiveEndpoint->port};

    Builder add(requirements_);
    addBase(add, target, inputs, endpoint_);
    switch (target) {
        case Target::mac:
            addCertificate(add, inputs.certificateState);
            addHelper(add, inputs.helperState);
            addSystemProxy(add, inputs.systemProxyState, endpoint_);
            break;
        case Target::iOSSimulator:
            addHelper(add, inputs.helperState);
            addSystemProxy(add, inputs.systemProxyState, endpoint_);
            addSimulator(add, inputs.simulatorState);
            break;
        case Target::iOSPhysicalDevice:
        case Target::androidEmulator:
        case Target::androidPhysicalDevice:
            addDevice(add, confirmation, endpoint_, inputs.activeCertificateIdentity);
            break;
    }
}

bool SetupReadiness::isReady() const {
    return std::all_of(requirements_.begin(), requirements_.end(), [](const Requirement& r) { return r.isSatisfied(); });
}

std::optional<SetupReadiness::Requirement> SetupReadiness::firstUnsatisfiedRequirement() const {
    const auto found = std::find_if(requirements_.begin(), requirements_.end(), [](const Requirement& r) { return !r.isSatisfied(); });
    return found == requirements_.end() ? std::nullopt : std::optional(*found);
}

std::optional<SetupReadiness::Requirement> SetupReadiness::requirement(Requirement::Kind kind) const {
    const auto found = std::find_if(requirements_.begin(), requirements_.end(), [kind](const Requirement& r) { return r.kind == kind; });
    return found == requirements_.end() ? std::nullopt : std::optional(*found);
}

bool SetupReadiness::isSatisfied(Requirement::Kind kind) const {
    const auto found = requirement(kind);
    return found && found->isSatisfied();
}

std::optional<SetupReadiness::Requirement> SetupReadiness::firstBlocking(const std::vector<std::vector<Requirement::Kind>>& steps,
                                                                         int step) const {
    const std::size_t last = static_cast<std::size_t>(std::clamp(step, 0, static_cast<int>(steps.size()) - 1));
    for (std::size_t i = 0; i <= last; ++i) {
        for (const Kind kind : steps[i]) {
            const auto found = requirement(kind);
            if (found && !found->isSatisfied()) return found;
        }
    }
    return std::nullopt;
}

std::optional<SetupReadiness::Requirement> SetupReadiness::firstBlockingRequirement(int step) const {
    switch (target_) {
        case Target::mac:
        case Target::iOSSimulator: return firstUnsatisfiedRequirement();
        case Target::iOSPhysicalDevice: return firstBlocking(kIOSDeviceSteps, step);
        case Target::androidEmulator:
        case Target::androidPhysicalDevice: return firstBlocking(kAndroidSteps, step);
    }
    return std::nullopt;
}

std::optional<SetupReadiness::Requirement> SetupReadiness::firstBlockingRequirementThroughAndroidStep(int step) const {
    return firstBlocking(kAndroidSteps, step);
}

SetupReadiness::HostReach SetupReadiness::hostReach(std::string_view host) {
    std::string text = lowercased(host);
    const std::size_t first = text.find_first_not_of("[]");
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of("[]") - first + 1);
    if (text == "localhost" || text.ends_with(".localhost")) return HostReach::localOnly;

    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        const bool zero = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
        return bytes[0] == 127 || zero ? HostReach::loopbackOrAllInterfaces : HostReach::routable;
    }
    const std::string address = text.substr(0, text.find('%'));
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return HostReach::localOnly;
    const auto allZero = [&](std::size_t from, std::size_t to) {
        return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
                           [](unsigned char b) { return b == 0; });
    };
    if (allZero(0, 16)) return HostReach::loopbackOrAllInterfaces;
    if (allZero(0, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF && (bytes[12] == 127 || allZero(12, 16)))
        return HostReach::loopbackOrAllInterfaces;
    if (allZero(0, 15) && bytes[15] == 1) return HostReach::localOnly;
    if (bytes[0] == 0xFE && bytes[1] >= 0x80 && bytes[1] <= 0xBF) return HostReach::localOnly;
    return HostReach::routable;
}

std::string SetupReadiness::title(RecoveryAction action) {
    static constexpr std::array<std::string_view, 9> kTitles = {
        "Open Network Settings", "Open Vyre Proxy Settings", "Start Proxy", "Install & Trust", "Open Login Items",
        "Enable System Proxy",   "Open Simulator",           "Get Xcode",   "Install Simulator Certificate",
    };
    return StringCatalog::localized(kTitles[static_cast<std::size_t>(action)], Locale::current());
}

void SetupReadiness::DeviceConfirmation::toggle(Requirement::Kind kind, const std::optional<ProxyEndpoint>& endpoint,
                                                const std::optional<std::string>& identity) {
    if (kind == Kind::deviceProxy) {
        if (proxyConfigured && proxyEndpoint == endpoint) {
            proxyConfigured = false;
            proxyEndpoint.reset();
        } else {
            proxyConfigured = true;
            proxyEndpoint = endpoint;
        }
        return;
    }
    bool* flag = kind == Kind::deviceCertificateDownload ? &certificateDownloaded
                 : kind == Kind::deviceProfile           ? &profileInstalled
                 : kind == Kind::deviceCertificateTrust  ? &certificateTrusted
                                                         : nullptr;
    if (!flag) return;
    if (certificateIdentity != identity) {
        certificateIdentity = identity;
        certificateDownloaded = profileInstalled = certificateTrusted = false;
    }
    *flag = !*flag;
}

void SetupReadiness::DeviceConfirmation::toggleCertificateProfile(const std::optional<std::string>& identity) {
    if (certificateIdentity != identity) {
        certificateIdentity = identity;
        certificateDownloaded = profileInstalled = certificateTrusted = false;
    }
    const bool value = !certificateDownloaded ? true : !profileInstalled;
    certificateDownloaded = profileInstalled = value;
}

bool SetupReadiness::DeviceConfirmation::isProxyConfirmed(const std::optional<ProxyEndpoint>& endpoint) const {
    return proxyConfigured && proxyEndpoint == endpoint;
}

bool SetupReadiness::DeviceConfirmation::isConfirmed(Requirement::Kind kind, const std::optional<std::string>& identity) const {
    if (!identity || !certificateIdentity || *identity != *certificateIdentity) return false;
    switch (kind) {
        case Kind::deviceCertificateDownload: return certificateDownloaded;
        case Kind::deviceProfile: return profileInstalled;
        case Kind::deviceCertificateTrust: return certificateTrusted;
        default: return false;
    }
}

}  // namespace vyre
