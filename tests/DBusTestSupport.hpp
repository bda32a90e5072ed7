#pragma once

// A private D-Bus session bus for tests (its own dbus-daemon on a socket in a
// temporary folder, ended with the object) and a freedesktop notification
// server of the tests' own on it: it records every notification and close,
// and can answer a notification at once with an action or by being closed.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Proxy/ChildProcess.hpp"

namespace vyre::testing {

struct SDBusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SDBusMessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
// A string vector that sd-bus allocated.
struct StrvDeleter {
    void operator()(char** strv) const {
        for (char** entry = strv; entry && *entry; ++entry) std::free(*entry);
        std::free(strv);
    }
};

// The dbus-daemon program, when installed.
inline std::optional<std::string> dbusDaemonProgram() {
    for (const char* candidate : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon", "/usr/local/bin/dbus-daemon"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

class PrivateSessionBus {
public:
    // Nothing when dbus-daemon is missing or does not start.
    static std::unique_ptr<PrivateSessionBus> start() {
        const auto program = dbusDaemonProgram();
        if (!program) return nullptr;
        return std::make_unique<PrivateSessionBus>(*program);
    }
    explicit PrivateSessionBus(const std::string& program) {
        std::string pattern = "/tmp/vyre-dbus-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        daemon_ = std::make_unique<ChildProcess>(
            program, std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--print-address",
                                              "--address=unix:path=" + (folder_ / "bus").string()});
        if (auto line = daemon_->readLine()) address_ = *line;
    }
    ~PrivateSessionBus() {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::string& address() const { return address_; }
    bool isRunning() const { return !address_.empty(); }

private:
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

// A test on a private bus of its own, skipped where dbus-daemon is missing.
// The test's thread serves the main executor.
class PrivateBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainExecutor::shared().adoptCurrentThread();
        MainExecutor::shared().drain();
        bus_ = PrivateSessionBus::start();
        if (!bus_) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs dbus)";
        ASSERT_TRUE(bus_->isRunning());
    }

    std::unique_ptr<PrivateSessionBus> bus_;
};

// One notification as the server received it.
struct ReceivedNotification {
    std::string appName;
    std::uint32_t replacesID = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, ...
    std::map<std::string, std::string> hints;  // the text hints
    std::int32_t expireTimeout = 0;
    std::uint32_t id = 0;  // what the server answered
};

class NotificationServerStandIn {
public:
    struct Behaviour {
        std::vector<std::string> capabilities{"actions", "body", "body-markup"};
        // Invoked at once on every notification, or nothing.
        std::optional<std::string> answerWithAction{};
        // Closed at once by the user (reason 2), after the action if any.
        bool closeByUser = false;
    };

    NotificationServerStandIn(const std::string& address, Behaviour behaviour)
        : behaviour_(std::move(behaviour)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        sd_bus* raw = nullptr;
        sd_bus_new(&raw);
        bus_.reset(raw);
        sd_bus_set_address(raw, address.c_str());
        sd_bus_set_bus_client(raw, 1);
        if (sd_bus_start(raw) < 0) throw std::runtime_error("the notification server cannot connect");
        sd_bus_add_object_vtable(raw, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 vtable(), this);
        if (sd_bus_request_name(raw, "org.freedesktop.Notifications", 0) < 0) {
            throw std::runtime_error("the notification server cannot take its name");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~NotificationServerStandIn() {
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    NotificationServerStandIn(const NotificationServerStandIn&) = delete;
    NotificationServerStandIn& operator=(const NotificationServerStandIn&) = delete;

    std::vector<ReceivedNotification> notifications() const {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    std::vector<std::uint32_t> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Runs `action` on the server's thread, with its bus (to emit signals).
    void onServerThread(std::function<void(sd_bus*)> action) {
        {
            std::lock_guard lock(mutex_);
            queued_.push_back(std::move(action));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }
    static void emitAction(sd_bus* bus, std::uint32_t id, const std::string& key) {
        sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                           "us", id, key.c_str());
    }
    static void emitClosed(sd_bus* bus, std::uint32_t id, std::uint32_t reason) {
        sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "NotificationClosed", "uu", id, reason);
    }

private:
    static const sd_bus_vtable* vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("GetCapabilities", "", "as", &NotificationServerStandIn::getCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotificationServerStandIn::notify, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("CloseNotification", "u", "", &NotificationServerStandIn::closeNotification,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
            SD_BUS_SIGNAL("ActionInvoked", "us", 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    static int getCapabilities(sd_bus_message* call, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationServerStandIn*>(userdata);
        sd_bus_message* raw = nullptr;
        sd_bus_message_new_method_return(call, &raw);
        std::unique_ptr<sd_bus_message, SDBusMessageDeleter> reply(raw);
        std::vector<char*> names;
        for (auto& name : self->behaviour_.capabilities) names.push_back(name.data());
        names.push_back(nullptr);
        sd_bus_message_append_strv(raw, names.data());
        return sd_bus_send(nullptr, raw, nullptr);
    }

    static int notify(sd_bus_message* call, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationServerStandIn*>(userdata);
        ReceivedNotification received;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        sd_bus_message_read(call, "susss", &app, &received.replacesID, &icon, &summary, &body);
        received.appName = app;
        received.summary = summary;
        received.body = body;
        char** raw = nullptr;
        sd_bus_message_read_strv(call, &raw);
        std::unique_ptr<char*, StrvDeleter> actions(raw);
        for (char** entry = raw; entry && *entry; ++entry) received.actions.emplace_back(*entry);
        sd_bus_message_enter_container(call, 'a', "{sv}");
        while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(call, "s", &key);
            const std::string name = key;
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_peek_type(call, &type, &contents);
            if (contents && std::string(contents) == "s") {
                const char* value = nullptr;
                sd_bus_message_read(call, "v", "s", &value);
                received.hints[name] = value;
            } else {
                sd_bus_message_skip(call, "v");
            }
            sd_bus_message_exit_container(call);
        }
        sd_bus_message_exit_container(call);
        sd_bus_message_read(call, "i", &received.expireTimeout);
        {
            std::lock_guard lock(self->mutex_);
            received.id = received.replacesID ? received.replacesID : self->nextID_++;
            self->notifications_.push_back(received);
        }
        const int result = sd_bus_reply_method_return(call, "u", received.id);
        sd_bus* bus = sd_bus_message_get_bus(call);
        if (self->behaviour_.answerWithAction) emitAction(bus, received.id, *self->behaviour_.answerWithAction);
        if (self->behaviour_.closeByUser) emitClosed(bus, received.id, 2);
        return result;
    }

    static int closeNotification(sd_bus_message* call, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationServerStandIn*>(userdata);
        std::uint32_t id = 0;
        sd_bus_message_read(call, "u", &id);
        {
            std::lock_guard lock(self->mutex_);
            self->closed_.push_back(id);
        }
        const int result = sd_bus_reply_method_return(call, "");
        emitClosed(sd_bus_message_get_bus(call), id, 3);
        return result;
    }

    void run() {
        while (!stopping_) {
            std::vector<std::function<void(sd_bus*)>> actions;
            {
                std::lock_guard lock(mutex_);
                actions.swap(queued_);
            }
            sd_bus* bus = bus_.get();
            for (auto& action : actions) action(bus);
            if (sd_bus_process(bus, nullptr) > 0) continue;
            sd_bus_flush(bus);
            pollfd descriptors[2] = {{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}, {wake_.get(), POLLIN, 0}};
            ::poll(descriptors, 2, -1);
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(wake_.get(), &count, sizeof count);
        }
    }

    Behaviour behaviour_;
    std::unique_ptr<sd_bus, SDBusDeleter> bus_;
    FileDescriptor wake_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<ReceivedNotification> notifications_;
    std::vector<std::uint32_t> closed_;
    std::vector<std::function<void(sd_bus*)>> queued_;
    std::uint32_t nextID_ = 1;
};

}  // namespace vyre::testing
