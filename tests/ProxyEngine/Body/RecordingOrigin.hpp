#pragma once

// A local origin on 127.0.0.1 that records the one request it answers, for
// tests that run real clients (curl) against it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre::testing {

// One HTTP/1.1 request as a local origin received it.
struct ReceivedRequest {
    std::string requestLine;
    HeaderPairs headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& header : headers) {
            if (lowercased(header.name) == lowercased(name)) return header.value;
        }
        return std::nullopt;
    }
};

// A local origin on 127.0.0.1 that answers one request and records it: by
// default with an empty 200 and a close; given an answer, with that answer on
// a connection it keeps open until the client closes it (as a keep-alive
// origin does, so a client that waits for more than was sent hangs).
class RecordingOrigin {
public:
    explicit RecordingOrigin(std::optional<std::string> keptOpenAnswer = std::nullopt)
        : keptOpenAnswer_(std::move(keptOpenAnswer)) {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_.get(), 4) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t length = sizeof address;
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~RecordingOrigin() {
        if (thread_.joinable()) thread_.join();
    }

    std::string url(std::string_view pathAndQuery) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
    }

    // The request, once the origin has answered it (joins the server).
    std::optional<ReceivedRequest> request() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    void serveOne() {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (poll(&waiting, 1, 30'000) != 1) return;  // failure guard only
        const FileDescriptor connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        std::string data;
        auto readMore = [&]() {
            pollfd readable{connection.get(), POLLIN, 0};
            if (poll(&readable, 1, 30'000) != 1) return false;
            char buffer[65536];
            const ssize_t n = read(connection.get(), buffer, sizeof buffer);
            if (n <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(n));
            return true;
        };
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) return;
        }
        ReceivedRequest request;
        std::string_view head = std::string_view(data).substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        request.requestLine = std::string(head.substr(0, lineEnd));
        while (lineEnd != std::string_view::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string_view line =
                head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
            const std::size_t colon = line.find(':');
            request.headers.push_back(
                {std::string(line.substr(0, colon)), std::string(trimWhitespace(line.substr(colon + 1)))});
        }
        if (request.header("Expect")) {
            const std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!write(connection.get(), goOn.data(), goOn.size());
        }
        const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
        while (data.size() < headEnd + 4 + length) {
            if (!readMore()) break;
        }
        request.body = data.substr(headEnd + 4, length);
        const std::string_view answer = keptOpenAnswer_ ? std::string_view(*keptOpenAnswer_)
                                                        : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(connection.get(), answer.data(), answer.size());
        received_ = std::move(request);
        if (keptOpenAnswer_) {
            while (readMore()) {
            }
        }
    }

    std::optional<std::string> keptOpenAnswer_;
    FileDescriptor listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::optional<ReceivedRequest> received_;
};

}  // namespace vyre::testing
