#pragma once

// The setup checklist the app shows before capturing from a target (this
// Mac, the iOS Simulator, an iOS device, the Android emulator or an Android
// device): from one snapshot of facts and the user's confirmations of manual
// steps on a device, an ordered list of requirements, each satisfied,
// pending or blocked, with the recovery action the app offers. Pure: the
// app gathers the facts and builds a new checklist whenever they change.
// Titles and details are looked up in the string catalogue for the current
// locale when the checklist is built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"

namespace vyre {

class SetupReadiness {
public:
    enum class Target : std::uint8_t { mac, iOSSimulator, iOSPhysicalDevice, androidEmulator, androidPhysicalDevice };

    enum class RecoveryAction : std::uint8_t {
        openNetworkSettings,
        openVyreProxySettings,
        startProxy,
        installCertificate,
        openLoginItemsSettings,
        enableSystemProxy,
        openSimulator,
        openXcodeDownload,
        installSimulatorCertificate,
    };

    // Trust of the active certificate authority on this Mac.
    struct CertificateState {
        enum class Kind : std::uint8_t { unknown, notInstalled, installed, mismatch, error };
        Kind kind = Kind::unknown;
        std::string message;  // error only

        static CertificateState error(std::string message) { return {Kind::error, std::move(message)}; }
        friend bool operator==(const CertificateState&, const CertificateState&) = default;
    };

    enum class HelperState : std::uint8_t { notInstalled, requiresApproval, installed };

    struct SystemProxyState {
        enum class Kind : std::uint8_t { enabled, recoveryRequired, disabled, changing };
        Kind kind = Kind::disabled;
        std::optional<ProxyEndpoint> endpoint;  // enabled: where the system proxy points
        std::optional<std::string> message;     // recoveryRequired

        static SystemProxyState enabled(ProxyEndpoint endpoint) { return {Kind::enabled, std::move(endpoint), std::nullopt}; }
        static SystemProxyState recoveryRequired(std::optional<std::string> message) {
            return {Kind::recoveryRequired, std::nullopt, std::move(message)};
        }
        friend bool operator==(const SystemProxyState&, const SystemProxyState&) = default;
    };

    struct SimulatorState {
        enum class Kind : std::uint8_t { unknown, xcodeUnavailable, noBootedDevice, certificateNotInstalled, certificateInstalled, error };
        Kind kind = Kind::unknown;
        std::string message;  // error only

        static SimulatorState error(std::string message) { return {Kind::error, std::move(message)}; }
        friend bool operator==(const SimulatorState&, const SimulatorState&) = default;
    };

    struct Inputs {
        bool isNetworkAvailable = false;
        bool isVPNActive = false;
        bool isProxyRunning = false;
        bool isHTTPSInspectionEnabled = false;
        std::optional<ProxyEndpoint> boundEndpoint;
        std::optional<ProxyEndpoint> effectiveEndpoint;
        std::optional<std::string> activeCertificateIdentity;
        CertificateState certificateState;
        HelperState helperState = HelperState::notInstalled;
        SystemProxyState systemProxyState;
        SimulatorState simulatorState;
        friend bool operator==(const Inputs&, const Inputs&) = default;
    };

    struct Requirement {
        enum class Kind : std::uint8_t {
            network,
            vpn,
            listener,
            httpsInspection,
            effectiveEndpoint,
            certificate,
            helper,
            systemProxy,
            simulator,
            simulatorCertificate,
            deviceProxy,
            deviceCertificateDownload,
            deviceProfile,
            deviceCertificateTrust,
        };
        enum class State : std::uint8_t { satisfied, pending, blocked };

        Kind kind = Kind::network;
        std::string title;
        std::string detail;
        State state = State::blocked;
        std::optional<RecoveryAction> recoveryAction;

        bool isSatisfied() const { return state == State::satisfied; }
        friend bool operator==(const Requirement&, const Requirement&) = default;
    };

    // What the user confirmed by hand on a device.
    struct DeviceConfirmation {
        bool proxyConfigured = false;
        bool certificateDownloaded = false;
        bool profileInstalled = false;
        bool certificateTrusted = false;
        std::optional<ProxyEndpoint> proxyEndpoint;         // the proxy confirmation's endpoint
        std::optional<std::string> certificateIdentity;     // the certificate confirmations' identity

        // deviceProxy: confirms for `endpoint`, or withdraws a confirmation
        // of that same endpoint; the three certificate kinds: flips the flag,
        // after clearing all three when the identity changed.
        void toggle(Requirement::Kind kind, const std::optional<ProxyEndpoint>& endpoint,
                    const std::optional<std::string>& certificateIdentity);
        // Download and installation in one step.
        void toggleCertificateProfile(const std::optional<std::string>& certificateIdentity);
        bool isProxyConfirmed(const std::optional<ProxyEndpoint>& endpoint) const;
        bool isConfirmed(Requirement::Kind kind, const std::optional<std::string>& certificateIdentity) const;

        friend bool operator==(const DeviceConfirmation&, const DeviceConfirmation&) = default;
    };

    enum class HostReach : std::uint8_t { loopbackOrAllInterfaces, routable, localOnly };

    // The address at which an Android emulator reaches its host's loopback.
    static constexpr std::string_view androidEmulatorHost = "10.0.2.2";

    SetupReadiness(Target target, const Inputs& inputs, const DeviceConfirmation& confirmation);

    Target target() const { return target_; }
    // The endpoint the target should use.
    const std::optional<ProxyEndpoint>& endpoint() const { return endpoint_; }
    const std::optional<std::string>& certificateIdentity() const { return certificateIdentity_; }
    const std::vector<Requirement>& requirements() const { return requirements_; }

    // Every requirement satisfied (an empty list too).
    bool isReady() const;
    std::optional<Requirement> firstUnsatisfiedRequirement() const;
    std::optional<Requirement> requirement(Requirement::Kind kind) const;
    bool isSatisfied(Requirement::Kind kind) const;
    // The first unsatisfied requirement among those the target's step list
    // names up to `step` (the first step for 0 or less); this Mac and the
    // Simulator have no steps and answer firstUnsatisfiedRequirement().
    std::optional<Requirement> firstBlockingRequirement(int step) const;
    bool canContinue(int step) const { return !firstBlockingRequirement(step).has_value(); }
    // The same with the Android step list, whatever the target.
    std::optional<Requirement> firstBlockingRequirementThroughAndroidStep(int step) const;
    bool canContinueThroughAndroidStep(int step) const { return !firstBlockingRequirementThroughAndroidStep(step).has_value(); }

    static bool isDeviceTarget(Target target) {
        return target == Target::iOSPhysicalDevice || target == Target::androidEmulator || target == Target::androidPhysicalDevice;
    }
    static HostReach hostReach(std::string_view host);
    // The action's button title, in the current locale.
    static std::string title(RecoveryAction action);

    friend bool operator==(const SetupReadiness&, const SetupReadiness&) = default;

private:
    std::optional<Requirement> firstBlocking(const std::vector<std::vector<Requirement::Kind>>& steps, int step) const;

    Target target_;
    std::optional<ProxyEndpoint> endpoint_;
    std::optional<std::string> certificateIdentity_;
    std::vector<Requirement> requirements_;
};

}  // namespace vyre
