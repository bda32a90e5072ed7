#include <gtest/gtest.h>

#include "DBusTestSupport.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreCore/Notifications/ApprovalNotifications.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"
#include "VyreTelemetry/TelemetryTestSupport.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using Answer = MCPNetworkApproval::Answer;
using Approval = ReplayOutcome::Approval;

const MCPNetworkApproval::Prompt kPrompt{"<i>Codex</i>", "API.shop.test", "POST https://API.shop.test/orders", true};

TEST(ApprovalNotifications, ActionsAnswerThePromptAndOtherKeysDoNot) {
    MainExecutor::shared().adoptCurrentThread();
    struct Case {
        std::string_view key;
        std::optional<Answer> answer;
    };
    const Case cases[] = {
        {"vyre.allow-once", Answer::once},  {"vyre.allow-always", Answer::always}, {"vyre.deny", Answer::deny},
        {"vyre.dismiss", Answer::deny},     {"default", std::nullopt},             {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ApprovalNotifications notifications(nullptr);
        std::vector<std::optional<Answer>> replies;
        notifications.post(kPrompt, [&](std::optional<Answer> answer) { replies.push_back(answer); });
        notifications.handleAction(c.key);
        EXPECT_EQ(replies, c.answer ? std::vector<std::optional<Answer>>{c.answer} : std::vector<std::optional<Answer>>{});
        // Only the gate's withdrawal ends the prompt; a click after it changes nothing.
        EXPECT_TRUE(notifications.isPrompting());
        notifications.withdraw();
        notifications.handleAction("vyre.allow-once");
        EXPECT_EQ(replies.size(), c.answer ? 1u : 0u);
    }
}

TEST(ApprovalNotifications, TheNotificationOfAPrompt) {
    const auto shown = ApprovalNotifications::notification(kPrompt);
    EXPECT_EQ(shown.appName, "Vyre");
    EXPECT_EQ(shown.summary, "&lt;i&gt;Codex&lt;/i&gt; wants to send a request to API.shop.test");
    EXPECT_EQ(shown.body, "POST https://API.shop.test/orders\n\n"
                          "Vyre sends it through its proxy with this Space's rules, and captures the response.");
    EXPECT_EQ(shown.actions, (std::vector<std::pair<std::string, std::string>>{
                                 {"vyre.allow-once", "Allow Once"}, {"vyre.allow-always", "Always Allow"}, {"vyre.deny", "Deny"}}));
    EXPECT_EQ(shown.expireTimeout, 0);
}

// The gate asking through desktop notifications on a private session bus,
// answered by the tests' own notification server.
class ApprovalOverDBusTest : public testing::PrivateBusTest {
protected:
    void startServer(testing::NotificationServerStandIn::Behaviour behaviour) {
        server_ = std::make_unique<testing::NotificationServerStandIn>(bus_->address(), std::move(behaviour));
        notifications_ = std::make_unique<ApprovalNotifications>(DesktopNotifications::connect(bus_->address()));
        gate_ = std::make_unique<MCPNetworkApproval>(domain_, 60s, notifications_->makePresenter(), nullptr, clock_);
    }
    // Starts a send's approval; the outcome fills in as the bus answers.
    void authorize() {
        spawnOnMain([this]() -> Task<void> {
            try {
                approval_ = co_await gate_->authorize(kPrompt);
            } catch (const ControlFailure& failure) {
                failure_ = failure.message;
            }
            done_ = true;
        });
    }
    bool waitUntil(const std::function<bool()>& condition) { return main_.runUntil(condition); }
    bool withdrawn() const {
        const auto shown = server_->notifications();
        return !shown.empty() && server_->closed() == std::vector<std::uint32_t>{shown.back().id};
    }

    MainExecutor& main_ = MainExecutor::shared();
    testing::TelemetryFolder folder_;
    PreferenceDomain domain_{"com.vyre.ApprovalNotificationTests"};
    std::shared_ptr<testing::ManualSleepClock> clock_ = std::make_shared<testing::ManualSleepClock>();
    std::unique_ptr<testing::NotificationServerStandIn> server_;
    std::unique_ptr<ApprovalNotifications> notifications_;
    std::unique_ptr<MCPNetworkApproval> gate_;
    std::optional<Approval> approval_;
    std::optional<std::string> failure_;
    bool done_ = false;
    std::atomic<bool> lateSent_{false};
};

TEST_F(ApprovalOverDBusTest, AllowOnceIsAskedWithThreeButtonsAndWithdrawn) {
    startServer({.answerWithAction = "vyre.allow-once"});
    authorize();
    ASSERT_TRUE(waitUntil([&] { return done_; }));
    EXPECT_EQ(approval_, Approval::once);
    const auto shown = server_->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].appName, "Vyre");
    EXPECT_EQ(shown[0].summary, "&lt;i&gt;Codex&lt;/i&gt; wants to send a request to API.shop.test");
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"vyre.allow-once", "Allow Once", "vyre.allow-always",
                                                          "Always Allow", "vyre.deny", "Deny"}));
    EXPECT_EQ(shown[0].expireTimeout, 0);
    ASSERT_TRUE(waitUntil([&] { return withdrawn(); }));
    EXPECT_FALSE(notifications_->isPrompting());
}

TEST_F(ApprovalOverDBusTest, AlwaysAllowRemembersTheHost) {
    startServer({.answerWithAction = "vyre.allow-always"});
    authorize();
    ASSERT_TRUE(waitUntil([&] { return done_; }));
    EXPECT_EQ(approval_, Approval::always);
    EXPECT_EQ(gate_->approvedHosts(), std::vector<std::string>{"api.shop.test"});
    ASSERT_TRUE(waitUntil([&] { return withdrawn(); }));
}

TEST_F(ApprovalOverDBusTest, DenyAndClosingTheNotificationRefuse) {
    struct Case {
        const char* what;
        testing::NotificationServerStandIn::Behaviour behaviour;
    };
    const Case cases[] = {
        {"Deny, then closed by the server", {.answerWithAction = "vyre.deny", .closeByUser = true}},
        {"closed by the user", {.closeByUser = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        done_ = false;
        startServer(c.behaviour);
        authorize();
        ASSERT_TRUE(waitUntil([&] { return done_; }));
        EXPECT_EQ(failure_, "The user denied sending this request to api.shop.test.");
        EXPECT_TRUE(gate_->approvedHosts().empty());
        server_.reset();
    }
}

TEST_F(ApprovalOverDBusTest, NoAnswerWithdrawsTheNotificationAtTheTimeOut) {
    startServer({});
    authorize();
    ASSERT_TRUE(waitUntil([&] { return server_->notifications().size() == 1; }));
    clock_->advance(59s);
    main_.drain();
    EXPECT_FALSE(done_);
    EXPECT_TRUE(server_->closed().empty());
    clock_->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return done_ && withdrawn(); }));
    EXPECT_EQ(failure_, "Nobody approved sending this request to api.shop.test within 60 seconds. "
                        "Ask the user to watch for Vyre's prompt, then try again.");
    // A click that comes later finds nothing to answer.
    const std::uint32_t id = server_->notifications()[0].id;
    server_->onServerThread([id](sd_bus* bus) { testing::NotificationServerStandIn::emitAction(bus, id, "vyre.allow-always"); });
    server_->onServerThread([this](sd_bus*) { lateSent_ = true; });
    ASSERT_TRUE(waitUntil([&] { return lateSent_.load(); }));
    // The server answers this call after the signal: the client has handled both.
    EXPECT_TRUE(testing::runOnMain(notifications_->alertsAllowed()));
    EXPECT_TRUE(gate_->approvedHosts().empty());
}

TEST_F(ApprovalOverDBusTest, ASecondPromptReplacesTheOneShown) {
    startServer({});
    ApprovalNotifications notifications(DesktopNotifications::connect(bus_->address()));
    notifications.post(kPrompt, [](std::optional<Answer>) {});
    ASSERT_TRUE(waitUntil([&] { return server_->notifications().size() == 1; }));
    // A round trip after the first notification: its id has come back.
    EXPECT_TRUE(testing::runOnMain(notifications.alertsAllowed()));
    MCPNetworkApproval::Prompt second = kPrompt;
    second.host = "b.test";
    notifications.post(second, [](std::optional<Answer>) {});
    ASSERT_TRUE(waitUntil([&] { return server_->notifications().size() == 2; }));
    const auto shown = server_->notifications();
    EXPECT_EQ(shown[1].replacesID, shown[0].id);
    EXPECT_EQ(shown[1].id, shown[0].id);
}

TEST_F(ApprovalOverDBusTest, AlertsAreAllowedOnlyWithAServerThatHasActions) {
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> capabilities;  // nothing: no server
        bool allowed;
    };
    const Case cases[] = {
        {"server with actions", std::vector<std::string>{"body", "actions"}, true},
        {"server without actions", std::vector<std::string>{"body", "body-markup"}, false},
        {"no server", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<testing::NotificationServerStandIn> server;
        if (c.capabilities) {
            server = std::make_unique<testing::NotificationServerStandIn>(
                bus_->address(), testing::NotificationServerStandIn::Behaviour{.capabilities = *c.capabilities});
        }
        ApprovalNotifications notifications(DesktopNotifications::connect(bus_->address()));
        EXPECT_EQ(testing::runOnMain(notifications.alertsAllowed()), c.allowed);
    }
    ApprovalNotifications withoutBus(nullptr);
    EXPECT_FALSE(testing::runOnMain(withoutBus.alertsAllowed()));
}

}  // namespace
}  // namespace vyre
