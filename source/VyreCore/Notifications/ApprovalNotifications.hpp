#pragma once

// The core's way of asking the user to approve a network send an AI client
// started: each prompt becomes one desktop notification with three buttons
// ("Allow Once", "Always Allow", "Deny"), the user's click becomes the
// answer, and the notification is withdrawn once the gate settled the
// question. The core has no window, so a notification is its only way to
// ask. Closing the notification counts as "Deny"; clicking its body answers
// nothing. Without a session bus nothing is shown and every prompt ends at
// the gate's time-out; nothing ever approves by itself.
//
// Main thread only. The process entry makes the one instance before the core
// host and hands the host makePresenter() and alertsAllowed().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/DesktopNotifications/DesktopNotifications.hpp"
#include "Platform/Foundation/Async.hpp"
#include "VyreCoreKit/Host/MCPNetworkApproval.hpp"

namespace vyre {

class ApprovalNotifications {
public:
    static constexpr std::string_view categoryIdentifier = "vyre.replay-approval";
    static constexpr std::string_view allowOnceAction = "vyre.allow-once";
    static constexpr std::string_view allowAlwaysAction = "vyre.allow-always";
    static constexpr std::string_view denyAction = "vyre.deny";
    // What handleAction is given when the user closed the notification.
    static constexpr std::string_view dismissAction = "vyre.dismiss";
    static constexpr std::string_view appName = "Vyre";

    // Over the user's session bus; without one nothing is ever shown.
    ApprovalNotifications();
    // Over a given client (none: nothing is shown).
    explicit ApprovalNotifications(std::shared_ptr<DesktopNotifications> notifications);
    ApprovalNotifications(const ApprovalNotifications&) = delete;
    ApprovalNotifications& operator=(const ApprovalNotifications&) = delete;

    // The gate's presenter: post and withdraw; both do nothing once this is gone.
    MCPNetworkApproval::Presenter makePresenter();

    // Shows the prompt, in place of one still shown, and keeps its reply.
    void post(const MCPNetworkApproval::Prompt& prompt, MCPNetworkApproval::Reply reply);
    // Drops the reply and removes the notification.
    void withdraw();
    // Answers the shown prompt for an action key; other keys answer nothing.
    void handleAction(std::string_view actionIdentifier);

    // Whether the user can be asked now: a session bus is reachable and its
    // notification server reports the "actions" capability.
    Task<bool> alertsAllowed();

    // The notification one prompt becomes.
    static DesktopNotifications::Notification notification(const MCPNetworkApproval::Prompt& prompt);

    bool isPrompting() const { return static_cast<bool>(respond_); }

    // Logs why no prompt can ever be shown, when that is so. The entry calls
    // it once the core started: a start that fails says one line only.
    void noteUnavailability() const;

private:
    void follow();

    std::shared_ptr<DesktopNotifications> notifications_;
    std::optional<std::string> unavailable_;  // why there is no session bus
    MCPNetworkApproval::Reply respond_;
    std::optional<std::uint32_t> shownID_;
    // Tells a late answer of the server which post it belongs to.
    std::uint64_t generation_ = 0;
    std::shared_ptr<ApprovalNotifications*> self_;
};

}  // namespace vyre
