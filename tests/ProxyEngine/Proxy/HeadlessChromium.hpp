#pragma once

// Headless Chromium for end-to-end tests, behind a loopback-only front: the
// browser's only proxy is the front, which passes on to the proxy under test
// nothing but requests for this machine, so whatever the browser asks for
// on its own never leaves it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Channels/ChannelTestSupport.hpp"
#include "Platform/Channels/HTTPTestServer.hpp"
#include "ProxyEngine/Proxy/ChildProcess.hpp"
#include "ProxyEngine/Proxy/TestSite.hpp"

namespace vyre::testing {

// Whether `host` (a URL's or a CONNECT's, IPv6 in brackets) names this machine.
inline bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (const char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

// An HTTP proxy front on 127.0.0.1 that passes a request on to the proxy at
// `proxyPort` only when it is for this machine: a CONNECT to localhost,
// 127.x or [::1], or an absolute-form request with such a host. Anything
// else is answered 403 and the connection closed. Every request head of a
// connection is judged, until a CONNECT makes it a tunnel.
class LoopbackFront {
public:
    explicit LoopbackFront(int proxyPort) {
        ServerBootstrap bootstrap(*group_);
        bootstrap.childChannelInitializer([proxyPort, refused = refused_](const ChannelPtr& channel) {
            channel->pipeline().addHandlerSync(std::make_shared<ClientSide>(proxyPort, refused));
        });
        server_ = waitFor(bootstrap.bind("127.0.0.1", 0));
    }
    ~LoopbackFront() {
        server_->close();
        group_->syncShutdownGracefully();
    }
    int port() const { return server_->localAddress()->port(); }
    // The request lines it refused.
    std::vector<std::string> refused() const {
        std::lock_guard lock(refused_->mutex);
        return refused_->lines;
    }

private:
    struct Refused {
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    // Writes what the proxy sends to the client, and closes it with the proxy.
    class ProxySide final : public ChannelInboundHandler {
    public:
        explicit ProxySide(ChannelPtr client) : client_(std::move(client)) {}
        void channelRead(ChannelHandlerContext&, AnyMessage data) override { client_->writeAndFlush(std::move(data)); }
        void channelInactive(ChannelHandlerContext& context) override {
            client_->close();
            context.fireChannelInactive();
        }
        void errorCaught(ChannelHandlerContext& context, std::exception_ptr) override { context.close(); }

    private:
        ChannelPtr client_;
    };

    class ClientSide final : public ChannelInboundHandler {
    public:
        ClientSide(int proxyPort, std::shared_ptr<Refused> refused) : proxyPort_(proxyPort), refused_(std::move(refused)) {}

        void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
            auto bytes = data.take<ByteBuffer>().toString();
            if (tunnel_) {
                forward(context, std::move(bytes));
                return;
            }
            buffer_ += bytes;
            while (!buffer_.empty() && !tunnel_) {
                if (bodyLeft_ > 0) {
                    const auto count = std::min(bodyLeft_, buffer_.size());
                    forward(context, buffer_.substr(0, count));
                    buffer_.erase(0, count);
                    bodyLeft_ -= count;
                    continue;
                }
                const auto end = buffer_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (buffer_.size() > 65536) refuse(context, "(a head over 64 KiB)");
                    return;
                }
                const auto head = buffer_.substr(0, end + 4);
                buffer_.erase(0, end + 4);
                if (!admit(context, head)) return;
                forward(context, head);
            }
            if (tunnel_ && !buffer_.empty()) forward(context, std::exchange(buffer_, {}));
        }
        void channelInactive(ChannelHandlerContext& context) override {
            if (proxy_) proxy_->close();
            closed_ = true;
            context.fireChannelInactive();
        }
        void errorCaught(ChannelHandlerContext& context, std::exception_ptr) override { context.close(); }

    private:
        // Judges one request head; a request for this machine goes on.
        bool admit(ChannelHandlerContext& context, const std::string& head) {
            const auto line = head.substr(0, head.find("\r\n"));
            const auto space = line.find(' ');
            const auto method = line.substr(0, space);
            const auto target = space == std::string::npos ? std::string() : line.substr(space + 1, line.rfind(' ') - space - 1);
            std::string authority;
            if (method == "CONNECT") {
                authority = target;
            } else if (target.starts_with("http://")) {
                authority = target.substr(7, target.find('/', 7) - 7);
            }
            const auto host = authority.starts_with("[") ? authority.substr(0, authority.find(']') + 1)
                                                          : authority.substr(0, authority.find(':'));
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (authority.empty() || authority.find('@') != std::string::npos || !isLoopbackHost(host) ||
                lower.find("\r\ntransfer-encoding:") != std::string::npos) {
                refuse(context, line);
                return false;
            }
            tunnel_ = method == "CONNECT";
            if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
                bodyLeft_ = std::stoul(lower.substr(at + 17));
            }
            return true;
        }
        void refuse(ChannelHandlerContext& context, const std::string& line) {
            {
                std::lock_guard lock(refused_->mutex);
                refused_->lines.push_back(line);
            }
            buffer_.clear();
            auto written = context.eventLoop().makePromise<void>();
            written.future().whenComplete([channel = context.channelPtr()](const Result<void>&) { channel->close(); });
            context.writeAndFlush(ByteBuffer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
                                  written);
        }
        void forward(ChannelHandlerContext& context, std::string bytes) {
            if (proxy_) {
                proxy_->writeAndFlush(ByteBuffer(bytes));
                return;
            }
            pending_ += bytes;
            if (connecting_) return;
            connecting_ = true;
            auto client = context.channelPtr();
            ClientBootstrap bootstrap(context.eventLoop());
            bootstrap.channelInitializer([client](const ChannelPtr& channel) {
                channel->pipeline().addHandlerSync(std::make_shared<ProxySide>(client));
            });
            auto self = std::dynamic_pointer_cast<ClientSide>(context.handlerPtr());
            bootstrap.connect("127.0.0.1", std::uint16_t(proxyPort_)).whenComplete([self, client](const Result<ChannelPtr>& made) {
                if (!made.isSuccess() || self->closed_) {
                    if (made.isSuccess()) made.value()->close();
                    client->close();
                    return;
                }
                self->proxy_ = made.value();
                self->proxy_->writeAndFlush(ByteBuffer(std::exchange(self->pending_, {})));
            });
        }

        int proxyPort_;
        std::shared_ptr<Refused> refused_;
        std::string buffer_;
        std::size_t bodyLeft_ = 0;
        bool tunnel_ = false;
        bool connecting_ = false;
        bool closed_ = false;
        std::string pending_;
        ChannelPtr proxy_;
    };

    std::shared_ptr<EventLoopGroup> group_ = EventLoopGroup::make(1);
    std::shared_ptr<Refused> refused_ = std::make_shared<Refused>();
    ChannelPtr server_;
};

// Whether a program is on the PATH.
inline bool installed(const std::string& program) {
    return runCommand("command -v " + program + " > /dev/null 2>&1 && echo yes").output == "yes\n";
}

// Makes the NSS database of a browser profile under `home` trust the root
// certificate in `rootPEM`, as a user adds a proxy's root.
inline CommandResult trustRootInBrowserProfile(const std::filesystem::path& home, const std::filesystem::path& rootPEM) {
    const auto nss = home / ".pki" / "nssdb";
    std::filesystem::create_directories(nss);
    return runCommand("certutil -N -d sql:" + nss.string() + " --empty-password 2>&1 && certutil -A -d sql:" +
                      nss.string() + " -n 'Vyre Development CA' -t C,, -i " + rootPEM.string() + " 2>&1");
}

// The page's report ("GET /done?..."), once the site has it; nothing after
// a minute, well inside the test's own limit, so a page that never reports
// fails with what was seen instead of being killed without a word.
inline std::optional<std::string> pageReport(TestSite& site) {
    std::optional<std::string> done;
    site.log->waitUntil(
        [&] {
            for (const auto& request : site.log->requests) {
                if (request.starts_with("GET /done")) done = request;
            }
            return done.has_value();
        },
        std::chrono::seconds(60));
    return done;
}

// A browser's environment: `home` as its home and temporary folder, its XDG
// folders below it and no session bus, so it shares nothing with the user's
// session (keyring, caches, runtime folder) nor with a browser of a test
// beside it. A browser the test stops leaves its singleton folder in the
// temporary one.
inline std::vector<std::string> browserEnvironment(const std::filesystem::path& home) {
    const auto temporary = home / "tmp";
    const auto runtime = home / "runtime";
    std::filesystem::create_directories(temporary);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    return {"HOME=" + home.string(),
            "TMPDIR=" + temporary.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()};
}

// Where a browser started with `home` writes its log (standard output and
// error, the page's console messages among them).
inline std::filesystem::path browserLogFile(const std::filesystem::path& home) { return home / "browser.log"; }

// The last part of that log, for a test's failure message.
inline std::string browserLog(const std::filesystem::path& home) {
    std::ifstream file(browserLogFile(home), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    constexpr std::size_t kept = 16 * 1024;
    return text.size() > kept ? "..." + text.substr(text.size() - kept) : text;
}

// The switches of a headless Chromium with a fresh profile in `home`, whose
// only proxy is `proxyServer`; names other than this machine's resolve to
// nothing. Hosts of `bypassList` go direct.
inline std::vector<std::string> headlessChromiumArguments(const std::filesystem::path& home,
                                                          const std::string& proxyServer,
                                                          const std::string& bypassList, const std::string& page) {
    return {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--no-pings", "--disable-sync",
            // No keyring of the user's session is asked for the profile's secrets.
            "--password-store=basic", "--enable-logging=stderr", "--log-level=0",
            "--user-data-dir=" + (home / "profile").string(), "--proxy-server=" + proxyServer,
            "--proxy-bypass-list=" + bypassList,
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1", page};
}

// Headless Chromium started with `arguments` and `home`'s environment, its
// log in `browserLogFile(home)`.
inline ChildProcess startChromium(const std::filesystem::path& home, std::vector<std::string> arguments) {
    return ChildProcess("chromium", std::move(arguments),
                        ChildProcess::Options{browserEnvironment(home), true, browserLogFile(home)});
}

// Headless Chromium opening `page` through `front`, with a fresh profile in
// `home` (whose NSS database a test may fill first). Loopback goes through
// the proxy too.
inline ChildProcess startHeadlessChromium(const LoopbackFront& front, const std::filesystem::path& home,
                                          const std::string& page) {
    return startChromium(home, headlessChromiumArguments(home, "http://127.0.0.1:" + std::to_string(front.port()),
                                                         "<-loopback>", page));
}

}  // namespace vyre::testing
