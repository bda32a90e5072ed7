#include "Platform/Notifications/NotificationBus.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/datagram_protocol.hpp>
#include <asio/post.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre::NotificationBus {

namespace {

constexpr std::string_view kSocketSuffix = ".sock";

const Logger& logger() {
    static const Logger instance("NotificationBus");
    return instance;
}

[[noreturn]] void fail(int code, const std::string& what) { throw std::system_error(code, std::generic_category(), what); }

// Creates the folder (0700) when missing and insists that it is a real folder
// of ours that nobody else can enter: under /tmp another user could have made
// it first.
void ensurePrivateFolder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "cannot create " + path.string());
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) fail(errno, "cannot inspect " + path.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        fail(EPERM, path.string() + " is not a private folder of this user");
    }
}

sockaddr_un addressOf(const std::filesystem::path& path, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) fail(ENAMETOOLONG, "notification socket path too long: " + text);
    std::memcpy(address.sun_path, text.data(), text.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return address;
}

class SocketObservation final : public Observation {
public:
    struct State : std::enable_shared_from_this<State> {
        State(asio::any_io_executor executor, std::string name, std::function<void()> handler)
            : executor(executor), socket(executor), name(std::move(name)), handler(std::move(handler)) {}

        void receive() {
            socket.async_receive(asio::buffer(buffer), [self = shared_from_this()](std::error_code error, std::size_t size) {
                if (error == asio::error::operation_aborted || self->stopped) return;
                if (!error && std::string_view(self->buffer.data(), size) == self->name) self->handler();
                if (!self->stopped) self->receive();
            });
        }

        asio::any_io_executor executor;
        asio::local::datagram_protocol::socket socket;
        std::string name;
        std::function<void()> handler;
        std::array<char, 1024> buffer{};
        std::atomic<bool> stopped{false};
    };

    SocketObservation(std::shared_ptr<State> state, std::filesystem::path path)
        : state_(std::move(state)), path_(std::move(path)) {}

    ~SocketObservation() override {
        state_->stopped = true;
        ::unlink(path_.c_str());
        // The socket belongs to its executor's thread.
        asio::post(state_->executor, [state = state_] {
            std::error_code ignored;
            state->socket.close(ignored);
        });
    }

private:
    std::shared_ptr<State> state_;
    std::filesystem::path path_;
};

}  // namespace

std::filesystem::path folder() {
    std::filesystem::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        base = std::filesystem::path(runtime) / "vyre";
    } else {
        base = "/tmp/vyre-" + std::to_string(::getuid());
    }
    ensurePrivateFolder(base);
    auto notify = base / "notify";
    ensurePrivateFolder(notify);
    return notify;
}

void post(std::string_view name) {
    std::filesystem::path sockets;
    try {
        sockets = folder();
    } catch (const std::exception& error) {
        logger().error(std::string("cannot post ") + std::string(name) + ": " + error.what());
        return;
    }
    FileDescriptor sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender) {
        logger().error("cannot post " + std::string(name) + ": " + std::strerror(errno));
        return;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(sockets, error)) {
        const auto& path = entry.path();
        if (!path.native().ends_with(kSocketSuffix)) continue;
        socklen_t length = 0;
        sockaddr_un address;
        try {
            address = addressOf(path, length);
        } catch (const std::system_error&) {
            continue;
        }
        auto sent = ::sendto(sender.get(), name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), length);
        // Nobody is bound there any more: its process ended without cleaning up.
        if (sent < 0 && errno == ECONNREFUSED) ::unlink(path.c_str());
    }
    if (error) logger().error("cannot list " + sockets.string() + ": " + error.message());
}

std::unique_ptr<Observation> observe(std::string name, asio::any_io_executor executor, std::function<void()> handler) {
    auto path = folder() / (std::to_string(::getpid()) + "-" + UUID::random().lowercaseString().substr(0, 8) +
                            std::string(kSocketSuffix));
    auto state = std::make_shared<SocketObservation::State>(executor, std::move(name), std::move(handler));
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(errno, "cannot create a notification socket");
    socklen_t length = 0;
    auto address = addressOf(path, length);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        fail(errno, "cannot bind " + path.string());
    }
    std::error_code error;
    state->socket.assign(asio::local::datagram_protocol(), fd.get(), error);
    if (error) {
        ::unlink(path.c_str());
        fail(error.value(), "cannot observe " + path.string());
    }
    fd.release();
    auto observation = std::make_unique<SocketObservation>(state, path);
    // Receiving starts on the executor; datagrams that arrive meanwhile wait
    // in the socket.
    asio::post(executor, [state] { state->receive(); });
    return observation;
}

}  // namespace vyre::NotificationBus
