#include "Platform/DesktopNotifications/DesktopNotifications.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <map>
#include <system_error>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"

namespace vyre {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
// A string vector that sd-bus allocated with malloc.
struct StrvDeleter {
    void operator()(char** strv) const {
        for (char** entry = strv; *entry; ++entry) std::free(*entry);
        std::free(strv);
    }
};
using BusPointer = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePointer = std::unique_ptr<sd_bus_message, MessageDeleter>;
using SlotPointer = std::unique_ptr<sd_bus_slot, SlotDeleter>;

const Logger& logger() {
    static const Logger instance("DesktopNotifications");
    return instance;
}

std::string errorText(int negativeErrno) { return std::system_category().message(-negativeErrno); }

DBusError failure(const std::string& what, int negativeErrno) {
    return DBusError("org.freedesktop.DBus.Error.Failed", what + ": " + errorText(negativeErrno));
}

// Throws unless the sd-bus call returned a success code.
int check(int result, const char* what) {
    if (result < 0) throw failure(what, result);
    return result;
}

// The error of an error answer, or of no answer at all (nullptr).
DBusError answerError(sd_bus_message* reply) {
    if (!reply) return DBusError("org.freedesktop.DBus.Error.NoReply", "The notification server did not answer.");
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    return DBusError(error && error->name ? error->name : "org.freedesktop.DBus.Error.Failed",
                     error && error->message ? error->message : "The notification server failed.");
}

}  // namespace

struct DesktopNotifications::Connection : std::enable_shared_from_this<Connection> {
    // A method call waiting for its answer (nullptr: the connection closed).
    struct Pending {
        Connection* connection = nullptr;
        std::uint64_t key = 0;
        std::function<void(sd_bus_message*)> reply;
        SlotPointer slot;
    };

    Connection(BusPointer openBus, int fd)
        : bus(std::move(openBus)),
          descriptor(MainExecutor::shared().context(), fd),
          timer(MainExecutor::shared().context()) {}

    ~Connection() {
        descriptor.cancel();
        timer.cancel();
        // Answers that never came are dropped with their slots, before the bus goes.
        pending.clear();
        actionMatch.reset();
        closedMatch.reset();
    }

    void start() {
        check(sd_bus_match_signal_async(bus.get(), out(actionMatch), nullptr, kPath, kInterface, "ActionInvoked",
                                        &Connection::onActionInvoked, nullptr, this),
              "Couldn't watch notification actions");
        check(sd_bus_match_signal_async(bus.get(), out(closedMatch), nullptr, kPath, kInterface, "NotificationClosed",
                                        &Connection::onNotificationClosed, nullptr, this),
              "Couldn't watch closed notifications");
        schedule();
    }

    // Where sd-bus writes a new slot reference.
    struct SlotOut {
        SlotPointer& target;
        sd_bus_slot* raw = nullptr;
        ~SlotOut() { target.reset(raw); }
        operator sd_bus_slot**() { return &raw; }
    };
    static SlotOut out(SlotPointer& target) { return SlotOut{target}; }

    MessagePointer newCall(const char* member) {
        sd_bus_message* raw = nullptr;
        check(sd_bus_message_new_method_call(bus.get(), &raw, kService, kPath, kInterface, member),
              "Couldn't make a notification call");
        return MessagePointer(raw);
    }

    void call(MessagePointer message, std::function<void(sd_bus_message*)> reply) {
        if (closed) {
            reply(nullptr);
            return;
        }
        const std::uint64_t key = nextKey++;
        Pending& entry = pending[key];
        entry.connection = this;
        entry.key = key;
        entry.reply = std::move(reply);
        const int result =
            sd_bus_call_async(bus.get(), out(entry.slot), message.get(), &Connection::onReply, &entry, 0);
        if (result < 0) {
            auto failed = std::move(entry.reply);
            pending.erase(key);
            logger().warning("Couldn't send a notification call: " + errorText(result));
            failed(nullptr);
            return;
        }
        schedule();
    }

    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* entry = static_cast<Pending*>(userdata);
        Connection* connection = entry->connection;
        auto handler = std::move(entry->reply);
        // sd-bus keeps its own reference to the slot while this runs.
        connection->pending.erase(entry->key);
        if (handler) handler(reply);
        return 0;
    }

    // Signals count only from the server connection that showed that id.
    bool fromOwner(sd_bus_message* message, std::uint32_t id) const {
        const auto found = owners.find(id);
        const char* sender = sd_bus_message_get_sender(message);
        return found != owners.end() && sender && found->second == sender;
    }

    static int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* connection = static_cast<Connection*>(userdata);
        std::uint32_t id = 0;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "us", &id, &key) < 0 || !key) return 0;
        if (!connection->fromOwner(message, id)) return 0;
        if (connection->handlers.actionInvoked) connection->handlers.actionInvoked(id, key);
        return 0;
    }

    static int onNotificationClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* connection = static_cast<Connection*>(userdata);
        std::uint32_t id = 0;
        std::uint32_t reason = 0;
        if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
        if (!connection->fromOwner(message, id)) return 0;
        connection->owners.erase(id);
        if (connection->handlers.closed) connection->handlers.closed(id, static_cast<CloseReason>(reason));
        return 0;
    }

    void schedule() {
        MainExecutor::shared().post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->process();
        });
    }

    // Handles everything the bus has ready (each callback in order), then
    // waits for the socket or sd-bus's next deadline.
    void process() {
        if (closed) return;
        auto keepAlive = shared_from_this();
        for (;;) {
            const int result = sd_bus_process(bus.get(), nullptr);
            if (result < 0) {
                closeDown(result);
                return;
            }
            if (result == 0) break;
        }
        arm();
    }

    void arm() {
        ++generation;
        descriptor.cancel();
        timer.cancel();
        const int events = sd_bus_get_events(bus.get());
        if (events < 0) {
            closeDown(events);
            return;
        }
        auto wake = [weak = weak_from_this(), generation = generation](const std::error_code& error) {
            if (error == asio::error::operation_aborted) return;
            auto self = weak.lock();
            if (self && self->generation == generation) self->process();
        };
        if (events & POLLIN) descriptor.async_wait(asio::posix::descriptor_base::wait_read, wake);
        if (events & POLLOUT) descriptor.async_wait(asio::posix::descriptor_base::wait_write, wake);
        std::uint64_t deadline = 0;
        // sd-bus deadlines are CLOCK_MONOTONIC, the steady clock's own.
        if (sd_bus_get_timeout(bus.get(), &deadline) >= 0 && deadline != UINT64_MAX) {
            timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(deadline)));
            timer.async_wait(wake);
        }
    }

    void closeDown(int result) {
        if (closed) return;
        closed = true;
        logger().notice("The session bus connection ended: " + errorText(result));
        descriptor.cancel();
        timer.cancel();
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& [key, entry] : waiting) {
            if (entry.reply) entry.reply(nullptr);
        }
    }

    BusPointer bus;  // declared first: it goes last
    asio::posix::stream_descriptor descriptor;  // a duplicate of the bus socket
    asio::steady_timer timer;
    std::uint64_t generation = 0;
    bool closed = false;
    std::map<std::uint64_t, Pending> pending;  // node addresses are the calls' user data
    std::uint64_t nextKey = 1;
    SlotPointer actionMatch;
    SlotPointer closedMatch;
    std::map<std::uint32_t, std::string> owners;  // notification id -> unique name of the server that showed it
    Handlers handlers;
};

std::shared_ptr<DesktopNotifications> DesktopNotifications::connect(std::optional<std::string> address) {
    VYRE_ASSERT_MAIN();
    sd_bus* raw = nullptr;
    BusPointer bus;
    if (address) {
        check(sd_bus_new(&raw), "Couldn't make a bus connection");
        bus.reset(raw);
        check(sd_bus_set_address(bus.get(), address->c_str()), "Couldn't use the bus address");
        check(sd_bus_set_bus_client(bus.get(), 1), "Couldn't make a bus client");
        check(sd_bus_start(bus.get()), "Couldn't connect to the session bus");
    } else {
        check(sd_bus_open_user(&raw), "Couldn't connect to the session bus");
        bus.reset(raw);
    }
    const int fd = ::fcntl(check(sd_bus_get_fd(bus.get()), "Couldn't read the bus socket"), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw failure("Couldn't watch the bus socket", -errno);
    auto connection = std::make_shared<Connection>(std::move(bus), fd);
    connection->start();
    return std::make_shared<DesktopNotifications>(Tag(), std::move(connection));
}

DesktopNotifications::DesktopNotifications(Tag, std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::isConnected() const { return !connection_->closed; }

void DesktopNotifications::setHandlers(Handlers handlers) {
    VYRE_ASSERT_MAIN();
    connection_->handlers = std::move(handlers);
}

Task<std::vector<std::string>> DesktopNotifications::capabilities() {
    VYRE_ASSERT_MAIN();
    auto connection = connection_;
    auto ask = [connection](Resumer<std::vector<std::string>> resumer) {
        try {
            connection->call(connection->newCall("GetCapabilities"), [resumer](sd_bus_message* reply) {
                if (!reply || sd_bus_message_is_method_error(reply, nullptr)) {
                    resumer.fail(std::make_exception_ptr(answerError(reply)));
                    return;
                }
                char** raw = nullptr;
                const int result = sd_bus_message_read_strv(reply, &raw);
                if (result < 0) {
                    resumer.fail(std::make_exception_ptr(failure("Couldn't read the capabilities", result)));
                    return;
                }
                std::unique_ptr<char*, StrvDeleter> strv(raw);
                std::vector<std::string> names;
                for (char** entry = strv.get(); entry && *entry; ++entry) names.emplace_back(*entry);
                resumer.resume(std::move(names));
            });
        } catch (...) {
            resumer.fail(std::current_exception());
        }
    };
    auto names = co_await suspendUntilResumed<std::vector<std::string>>(std::move(ask));
    co_return names;
}

void DesktopNotifications::notify(const Notification& notification,
                                  std::function<void(std::optional<std::uint32_t>)> done) {
    VYRE_ASSERT_MAIN();
    MessagePointer message;
    try {
        message = connection_->newCall("Notify");
        sd_bus_message* m = message.get();
        check(sd_bus_message_append(m, "susss", notification.appName.c_str(), notification.replacesID, "",
                                    notification.summary.c_str(), notification.body.c_str()),
              "Couldn't write the notification");
        check(sd_bus_message_open_container(m, 'a', "s"), "Couldn't write the actions");
        for (const auto& [key, label] : notification.actions) {
            check(sd_bus_message_append(m, "ss", key.c_str(), label.c_str()), "Couldn't write the actions");
        }
        check(sd_bus_message_close_container(m), "Couldn't write the actions");
        check(sd_bus_message_open_container(m, 'a', "{sv}"), "Couldn't write the hints");
        for (const auto& [name, value] : notification.hints) {
            check(sd_bus_message_append(m, "{sv}", name.c_str(), "s", value.c_str()), "Couldn't write the hints");
        }
        check(sd_bus_message_close_container(m), "Couldn't write the hints");
        check(sd_bus_message_append(m, "i", notification.expireTimeout), "Couldn't write the notification");
    } catch (const DBusError& error) {
        logger().warning(error.what());
        done(std::nullopt);
        return;
    }
    std::weak_ptr<Connection> weak = connection_;
    connection_->call(std::move(message), [weak, done = std::move(done)](sd_bus_message* reply) {
        std::uint32_t id = 0;
        if (!reply || sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &id) < 0) {
            if (reply) logger().warning(std::string("The notification was not shown: ") + answerError(reply).what());
            done(std::nullopt);
            return;
        }
        const char* sender = sd_bus_message_get_sender(reply);
        if (auto connection = weak.lock(); connection && sender) connection->owners[id] = sender;
        done(id);
    });
}

void DesktopNotifications::close(std::uint32_t id) {
    VYRE_ASSERT_MAIN();
    try {
        auto message = connection_->newCall("CloseNotification");
        check(sd_bus_message_append(message.get(), "u", id), "Couldn't write the notification id");
        connection_->call(std::move(message), [id](sd_bus_message* reply) {
            if (reply && sd_bus_message_is_method_error(reply, nullptr)) {
                logger().debug("Closing notification " + std::to_string(id) + " failed: " + answerError(reply).what());
            }
        });
    } catch (const DBusError& error) {
        logger().warning(error.what());
    }
}

std::string escapeNotificationMarkup(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace vyre
