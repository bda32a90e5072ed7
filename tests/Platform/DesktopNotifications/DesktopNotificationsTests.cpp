#include <gtest/gtest.h>

#include "DBusTestSupport.hpp"
#include "Platform/DesktopNotifications/DesktopNotifications.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"

namespace vyre {
namespace {

using CloseReason = DesktopNotifications::CloseReason;

// A private bus with a client connected to it on the main thread.
class DesktopNotificationsTest : public testing::PrivateBusTest {
protected:
    void SetUp() override {
        PrivateBusTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        client_ = DesktopNotifications::connect(bus_->address());
        client_->setHandlers({.actionInvoked = [this](std::uint32_t id, const std::string& key) {
                                  events_.push_back("action " + std::to_string(id) + " " + key);
                              },
                              .closed = [this](std::uint32_t id, CloseReason reason) {
                                  events_.push_back("closed " + std::to_string(id) + " " +
                                                    std::to_string(static_cast<int>(reason)));
                              }});
    }
    void startServer(testing::NotificationServerStandIn::Behaviour behaviour = {}) {
        server_ = std::make_unique<testing::NotificationServerStandIn>(bus_->address(), std::move(behaviour));
    }
    std::optional<std::uint32_t> show(DesktopNotifications::Notification notification) {
        bool done = false;
        std::optional<std::uint32_t> shown;
        client_->notify(notification, [&, this](std::optional<std::uint32_t> id) {
            done = true;
            shown = id;
            events_.push_back("shown");
        });
        EXPECT_TRUE(main_.runUntil([&] { return done; }));
        return shown;
    }

    MainExecutor& main_ = MainExecutor::shared();
    std::unique_ptr<testing::NotificationServerStandIn> server_;
    std::shared_ptr<DesktopNotifications> client_;
    std::vector<std::string> events_;
};

TEST_F(DesktopNotificationsTest, ANotificationReachesTheServerAsGivenAndCloses) {
    startServer({.capabilities = {"actions", "body", "persistence"}});
    EXPECT_EQ(testing::runOnMain(client_->capabilities()),
              (std::vector<std::string>{"actions", "body", "persistence"}));
    const auto id = show({.appName = "Vyre",
                          .summary = "Codex wants to send a request to a.test",
                          .body = "GET https://a.test/x",
                          .actions = {{"yes", "Yes"}, {"no", "No"}},
                          .hints = {{"category", "x-test"}, {"sound-name", "message-new-instant"}},
                          .expireTimeout = 0});
    ASSERT_TRUE(id);
    const auto received = server_->notifications();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].appName, "Vyre");
    EXPECT_EQ(received[0].summary, "Codex wants to send a request to a.test");
    EXPECT_EQ(received[0].body, "GET https://a.test/x");
    EXPECT_EQ(received[0].actions, (std::vector<std::string>{"yes", "Yes", "no", "No"}));
    EXPECT_EQ(received[0].hints, (std::map<std::string, std::string>{{"category", "x-test"},
                                                                     {"sound-name", "message-new-instant"}}));
    EXPECT_EQ(received[0].expireTimeout, 0);
    EXPECT_EQ(received[0].replacesID, 0u);

    client_->close(*id);
    ASSERT_TRUE(main_.runUntil([&] { return events_.size() == 2; }));
    EXPECT_EQ(server_->closed(), std::vector<std::uint32_t>{*id});
    EXPECT_EQ(events_.back(), "closed " + std::to_string(*id) + " 3");
}

TEST_F(DesktopNotificationsTest, TheIdComesBeforeTheActionAndTheUsersClose) {
    startServer({.answerWithAction = "yes", .closeByUser = true});
    const auto id = show({.summary = "s", .actions = {{"yes", "Yes"}}});
    ASSERT_TRUE(id);
    ASSERT_TRUE(main_.runUntil([&] { return events_.size() == 3; }));
    const std::string n = std::to_string(*id);
    EXPECT_EQ(events_, (std::vector<std::string>{"shown", "action " + n + " yes", "closed " + n + " 2"}));
}

TEST_F(DesktopNotificationsTest, SignalsFromAnotherProgramOnTheBusAreIgnored) {
    startServer();
    const auto id = show({.summary = "s", .actions = {{"yes", "Yes"}}});
    ASSERT_TRUE(id);

    // Another connection claims the user chose "yes" and closed it.
    sd_bus* raw = nullptr;
    sd_bus_new(&raw);
    std::unique_ptr<sd_bus, testing::SDBusDeleter> impostor(raw);
    sd_bus_set_address(raw, bus_->address().c_str());
    sd_bus_set_bus_client(raw, 1);
    ASSERT_GE(sd_bus_start(raw), 0);
    testing::NotificationServerStandIn::emitAction(raw, *id, "yes");
    testing::NotificationServerStandIn::emitClosed(raw, *id, 2);
    // A round trip: the bus has passed both signals on before it answers.
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                 nullptr, &reply, ""),
              0);
    sd_bus_message_unref(reply);

    server_->onServerThread([id = *id](sd_bus* bus) { testing::NotificationServerStandIn::emitAction(bus, id, "no"); });
    ASSERT_TRUE(main_.runUntil([&] { return events_.size() == 2; }));
    main_.drain();
    EXPECT_EQ(events_, (std::vector<std::string>{"shown", "action " + std::to_string(*id) + " no"}));
}

TEST_F(DesktopNotificationsTest, WithoutAServerNothingIsShownAndCapabilitiesFail) {
    EXPECT_FALSE(show({.summary = "s"}).has_value());
    EXPECT_THROW(testing::runOnMain(client_->capabilities()), DBusError);
    EXPECT_TRUE(client_->isConnected());
}

TEST(DesktopNotifications, ABusThatIsNotThereCannotBeConnected) {
    MainExecutor::shared().adoptCurrentThread();
    EXPECT_THROW(DesktopNotifications::connect("unix:path=/nonexistent/vyre/bus"), DBusError);
}

TEST(DesktopNotifications, MarkupCharactersAreEscaped) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    const Case cases[] = {
        {"GET https://a.test/x", "GET https://a.test/x"},
        {"<b>Claude</b> & co", "&lt;b&gt;Claude&lt;/b&gt; &amp; co"},
        {"&amp;", "&amp;amp;"},
        {"\xe2\x80\x9cLogin\xe2\x80\x9d 'x' \"y\"", "\xe2\x80\x9cLogin\xe2\x80\x9d 'x' \"y\""},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeNotificationMarkup(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace vyre
