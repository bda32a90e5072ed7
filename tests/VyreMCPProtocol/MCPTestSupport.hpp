#pragma once

// Shared pieces of the MCP protocol tests: a private temporary folder, a
// driver that runs a coroutine on the main executor to its end, and a reader
// that collects a channel's messages until its stream ends.

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreMCPProtocol/Channel/MessageChannel.hpp"

namespace vyre::testing {

using namespace std::chrono_literals;

// A fresh folder under /tmp (short, so socket paths fit), removed at the end.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = "/tmp/vyre-mcp-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline MainExecutor& mainExecutor() {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    return main;
}

// Runs the main executor until `done` holds; a generous guard against hangs.
inline bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return mainExecutor().runUntil(done, timeout);
}

// Every message of the channel until its stream ends.
template <class Framing>
std::vector<typename Framing::Message> readUntilEnd(MessageChannel<Framing>& channel) {
    std::vector<typename Framing::Message> messages;
    bool ended = false;
    spawnOnMain([&]() -> Task<void> {
        while (auto message = co_await channel.messages().next()) messages.push_back(std::move(*message));
        ended = true;
    });
    EXPECT_TRUE(runMainUntil([&] { return ended; })) << "the message stream did not end";
    return messages;
}

// The next message, or nothing when the stream ended.
template <class Framing>
std::optional<typename Framing::Message> nextMessage(MessageChannel<Framing>& channel) {
    std::optional<typename Framing::Message> message;
    bool done = false;
    spawnOnMain([&]() -> Task<void> {
        message = co_await channel.messages().next();
        done = true;
    });
    EXPECT_TRUE(runMainUntil([&] { return done; })) << "no message arrived";
    return message;
}

// Waits until the channel has closed its descriptors.
template <class Framing>
void awaitClosed(MessageChannel<Framing>& channel) {
    bool closed = false;
    spawnOnMain([&]() -> Task<void> {
        co_await channel.closed();
        closed = true;
    });
    EXPECT_TRUE(runMainUntil([&] { return closed; })) << "the channel did not close";
}

// Reads from a descriptor until end of input (with a guard against hangs).
inline std::string readToEnd(int fd, std::chrono::milliseconds timeout = 20s) {
    std::string bytes;
    char block[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
            ADD_FAILURE() << "no end of input";
            return bytes;
        }
        ssize_t n = ::read(fd, block, sizeof block);
        if (n <= 0) return bytes;
        bytes.append(block, static_cast<std::size_t>(n));
    }
}

// Reads exactly `count` bytes (with a guard against hangs).
inline std::string readExactly(int fd, std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::string bytes;
    char block[4096];
    while (bytes.size() < count) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) break;
        ssize_t n = ::read(fd, block, std::min(sizeof block, count - bytes.size()));
        if (n <= 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(bytes.size(), count);
    return bytes;
}

inline void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace vyre::testing
