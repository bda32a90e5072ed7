#pragma once

// A client of the freedesktop Notifications service on the user's D-Bus
// session bus (sd-bus), for notifications with action buttons: ask which
// capabilities the server has, show or replace a notification, close it, and
// hear which action the user chose or how the notification was closed.
//
// Main thread only: the connection is driven by the main executor, and every
// callback runs there, in the order the bus delivered the messages. Signals
// are taken only from the server connection that answered the Notify call of
// that notification id, so another program on the bus cannot answer for the
// user.
//
//     auto client = DesktopNotifications::connect();   // throws without a session bus
//     client->setHandlers({.actionInvoked = [](std::uint32_t id, const std::string& key) { ... }});
//     client->notify({.summary = "Title", .actions = {{"ok", "OK"}}}, [](std::optional<std::uint32_t> id) { ... });

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Async.hpp"

namespace vyre {

// A D-Bus failure: no bus to connect to, or an error answer (its D-Bus name
// and message).
class DBusError : public std::runtime_error {
public:
    DBusError(std::string name, const std::string& message) : std::runtime_error(message), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

class DesktopNotifications {
public:
    struct Notification {
        std::string appName{};
        std::string summary{};  // as the server is to show it (escape markup first)
        std::string body{};
        // (key, label) pairs, in the order the buttons are to appear.
        std::vector<std::pair<std::string, std::string>> actions{};
        // Text hints ("category", "sound-name", ...).
        std::vector<std::pair<std::string, std::string>> hints{};
        // Milliseconds; 0 never expires, -1 the server's default.
        std::int32_t expireTimeout = -1;
        // The notification it replaces; 0 for a new one.
        std::uint32_t replacesID = 0;
    };

    // Why a notification closed (the freedesktop codes).
    enum class CloseReason : std::uint32_t { expired = 1, dismissed = 2, closedByCall = 3, undefined = 4 };

    struct Handlers {
        std::function<void(std::uint32_t id, const std::string& actionKey)> actionInvoked;
        std::function<void(std::uint32_t id, CloseReason reason)> closed;
    };

    // The user's session bus (DBUS_SESSION_BUS_ADDRESS, else the one in
    // XDG_RUNTIME_DIR), or the bus at `address`. Throws DBusError when none
    // can be reached.
    static std::shared_ptr<DesktopNotifications> connect(std::optional<std::string> address = std::nullopt);

    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // The server's capabilities ("actions", "body-markup", ...); throws
    // DBusError when no server answers.
    Task<std::vector<std::string>> capabilities();

    // Shows the notification; `done` gets its id, or nothing when the server
    // refused or is missing. `done` runs before any signal of that id is
    // handed on.
    void notify(const Notification& notification, std::function<void(std::optional<std::uint32_t>)> done);
    // Closes the notification; an id the server does not know is ignored.
    void close(std::uint32_t id);

    void setHandlers(Handlers handlers);

    // Whether the connection to the bus is open.
    bool isConnected() const;

private:
    struct Connection;
    struct Tag {};

public:
    // Made by connect() only: the tag is private.
    DesktopNotifications(Tag, std::shared_ptr<Connection> connection);

private:
    std::shared_ptr<Connection> connection_;
};

// The text with "&", "<" and ">" written as entities, for servers that read
// markup.
std::string escapeNotificationMarkup(std::string_view text);

}  // namespace vyre
