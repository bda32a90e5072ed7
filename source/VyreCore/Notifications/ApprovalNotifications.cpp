#include "VyreCore/Notifications/ApprovalNotifications.hpp"

#include <algorithm>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"

namespace vyre {

namespace {

const Logger& logger() {
    static const Logger instance("ApprovalNotifications");
    return instance;
}

}  // namespace

ApprovalNotifications::ApprovalNotifications() : self_(std::make_shared<ApprovalNotifications*>(this)) {
    try {
        notifications_ = DesktopNotifications::connect();
    } catch (const DBusError& error) {
        unavailable_ = error.what();
        return;
    }
    follow();
}

ApprovalNotifications::ApprovalNotifications(std::shared_ptr<DesktopNotifications> notifications)
    : notifications_(std::move(notifications)), self_(std::make_shared<ApprovalNotifications*>(this)) {
    follow();
}

void ApprovalNotifications::noteUnavailability() const {
    if (unavailable_) logger().notice("No approval notifications: " + *unavailable_);
}

void ApprovalNotifications::follow() {
    if (!notifications_) return;
    std::weak_ptr<ApprovalNotifications*> weak = self_;
    notifications_->setHandlers(
        {.actionInvoked =
             [weak](std::uint32_t id, const std::string& key) {
                 auto self = weak.lock();
                 if (self && (*self)->shownID_ == id) (*self)->handleAction(key);
             },
         .closed = [weak](std::uint32_t id, DesktopNotifications::CloseReason reason) {
             auto self = weak.lock();
             if (!self || (*self)->shownID_ != id) return;
             (*self)->shownID_.reset();
             // Only the user's closing answers; a server that let it expire leaves the question open.
             if (reason == DesktopNotifications::CloseReason::dismissed) (*self)->handleAction(dismissAction);
         }});
}

DesktopNotifications::Notification ApprovalNotifications::notification(const MCPNetworkApproval::Prompt& prompt) {
    return {.appName = std::string(appName),
            // Servers read markup in what they show: names and URLs stay text.
            .summary = escapeNotificationMarkup(prompt.title()),
            .body = escapeNotificationMarkup(prompt.body()),
            .actions = {{std::string(allowOnceAction), "Allow Once"},
                        {std::string(allowAlwaysAction), "Always Allow"},
                        {std::string(denyAction), "Deny"}},
            .hints = {{"category", "x-" + std::string(categoryIdentifier)}, {"sound-name", "message-new-instant"}},
            // Shown until answered or withdrawn: the gate's time-out decides.
            .expireTimeout = 0};
}

MCPNetworkApproval::Presenter ApprovalNotifications::makePresenter() {
    std::weak_ptr<ApprovalNotifications*> weak = self_;
    return {[weak](const MCPNetworkApproval::Prompt& prompt, MCPNetworkApproval::Reply reply) {
                if (auto self = weak.lock()) (*self)->post(prompt, std::move(reply));
            },
            [weak] {
                if (auto self = weak.lock()) (*self)->withdraw();
            }};
}

void ApprovalNotifications::post(const MCPNetworkApproval::Prompt& prompt, MCPNetworkApproval::Reply reply) {
    VYRE_ASSERT_MAIN();
    respond_ = std::move(reply);
    if (!notifications_) return;
    auto shown = notification(prompt);
    // One notification at a time: a new prompt takes the place of the old one.
    shown.replacesID = shownID_.value_or(0);
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<ApprovalNotifications*> weak = self_;
    // Weak: the client keeps this callback until the server answers.
    std::weak_ptr<DesktopNotifications> client = notifications_;
    notifications_->notify(shown, [weak, generation, client](std::optional<std::uint32_t> id) {
        if (!id) return;
        auto self = weak.lock();
        if (self && (*self)->generation_ == generation) {
            (*self)->shownID_ = id;
        } else if (auto notifications = client.lock()) {
            // Withdrawn (or replaced) before the server answered.
            notifications->close(*id);
        }
    });
}

void ApprovalNotifications::withdraw() {
    VYRE_ASSERT_MAIN();
    respond_ = nullptr;
    ++generation_;
    if (notifications_ && shownID_) notifications_->close(*shownID_);
    shownID_.reset();
}

void ApprovalNotifications::handleAction(std::string_view actionIdentifier) {
    VYRE_ASSERT_MAIN();
    std::optional<MCPNetworkApproval::Answer> answer;
    if (actionIdentifier == allowOnceAction) {
        answer = MCPNetworkApproval::Answer::once;
    } else if (actionIdentifier == allowAlwaysAction) {
        answer = MCPNetworkApproval::Answer::always;
    } else if (actionIdentifier == denyAction || actionIdentifier == dismissAction) {
        answer = MCPNetworkApproval::Answer::deny;
    }
    if (!answer || !respond_) return;
    // The gate's dismiss clears `respond_` while the reply runs: call a copy.
    auto reply = respond_;
    reply(answer);
}

Task<bool> ApprovalNotifications::alertsAllowed() {
    VYRE_ASSERT_MAIN();
    auto notifications = notifications_;
    if (!notifications || !notifications->isConnected()) co_return false;
    std::vector<std::string> capabilities;
    try {
        capabilities = co_await notifications->capabilities();
    } catch (const DBusError& error) {
        logger().info(std::string("Notifications can't ask: ") + error.what());
        co_return false;
    }
    co_return std::find(capabilities.begin(), capabilities.end(), "actions") != capabilities.end();
}

}  // namespace vyre
