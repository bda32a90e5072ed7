#pragma once

// Notifications between the processes of one user, without a daemon (the
// settings-changed announcements). Each observer binds a Unix datagram socket
// in a private folder ($XDG_RUNTIME_DIR/vyre/notify, else
// /tmp/vyre-<uid>/notify, mode 0700, refused unless it is ours); posting sends
// the name to every socket there and removes those whose process is gone.
//
//     auto observation = NotificationBus::observe("com.vyre.Vyre.mcpSettingsChanged",
//                                                 MainExecutor::shared().executor(), [] { reload(); });
//     NotificationBus::post("com.vyre.Vyre.mcpSettingsChanged");

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vyre::NotificationBus {

// The folder of the observers' sockets, created (0700) when missing. Throws
// std::system_error when it cannot be made or is not private to this user.
std::filesystem::path folder();

// Delivers `name` to every observer of this user, this process's included.
// Never blocks and never throws; failures are logged.
void post(std::string_view name);

// Receives the notifications of one name while it lives; destroying it stops
// delivery (a handler already on its way may still run unless the
// observation is destroyed on the handler's executor).
class Observation {
public:
    virtual ~Observation() = default;
};

// Starts observing `name`; `handler` runs on `executor` once per
// notification posted after this returns. Throws std::system_error when the
// socket cannot be set up.
std::unique_ptr<Observation> observe(std::string name, asio::any_io_executor executor, std::function<void()> handler);

}  // namespace vyre::NotificationBus
