// The locks beside the core socket: one holder at a time, in this process as
// in another, looked at without being taken, and gone with the process that
// held them (killed as a crash would be), whatever its children do.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "MCPTestSupport.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "VyreMCPProtocol/Socket/SocketLock.hpp"

extern char** environ;

using namespace vyre;
using namespace vyre::testing;

namespace {

using Kind = SocketLock::Kind;

mode_t permissionsOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The test peer holding the core lock of `socketPath`, with a child of its own.
class LockHolder {
public:
    explicit LockHolder(const std::string& socketPath) {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::string program = VYRE_MCP_TEST_PEER, mode = "hold-core-lock", path = socketPath;
        char* argv[] = {program.data(), mode.data(), path.data(), nullptr};
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        FileDescriptor said(output[0]);
        if (spawned != 0) throw std::runtime_error("the peer did not start");
        // Its child shares the pipe: the line is read, not the end.
        std::string line;
        while (!line.ends_with("\n")) {
            pollfd entry{said.get(), POLLIN, 0};
            char byte;
            if (::poll(&entry, 1, 20000) != 1 || ::read(said.get(), &byte, 1) != 1) break;
            line += byte;
        }
        if (!line.starts_with("held ")) throw std::runtime_error("the peer said: " + line);
        child_ = std::stoi(line.substr(5));
    }
    ~LockHolder() {
        if (pid_ > 0) crash();
        ::kill(child_, SIGKILL);
    }
    // Ends the holder as a crash would; its child lives on.
    void crash() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    bool childRuns() const { return ::kill(child_, 0) == 0; }

private:
    pid_t pid_ = 0;
    pid_t child_ = 0;
};

}  // namespace

TEST(SocketLock, OneHolderAtATimeEachLockOnItsOwn) {
    TemporaryFolder folder;
    // The socket's folder is made, as private as the core makes it.
    const std::string socketPath = folder.file("run/vyre/core.sock");
    EXPECT_FALSE(SocketLock::isHeld(socketPath, Kind::core));
    EXPECT_FALSE(std::filesystem::exists(folder.file("run"))) << "looking makes nothing";

    auto core = SocketLock::tryAcquire(socketPath, Kind::core);
    ASSERT_TRUE(core);
    EXPECT_EQ(permissionsOf(folder.file("run/vyre")), 0700u);
    EXPECT_EQ(SocketLock::filePath(socketPath, Kind::core), socketPath + ".lock");
    EXPECT_EQ(permissionsOf(socketPath + ".lock"), 0600u);
    EXPECT_TRUE(SocketLock::isHeld(socketPath, Kind::core));
    // A second open of the file, in this very process, is refused.
    EXPECT_FALSE(SocketLock::tryAcquire(socketPath, Kind::core));

    // The launchers' lock is another one.
    EXPECT_FALSE(SocketLock::isHeld(socketPath, Kind::launch));
    auto launch = SocketLock::tryAcquire(socketPath, Kind::launch);
    ASSERT_TRUE(launch);
    EXPECT_EQ(SocketLock::filePath(socketPath, Kind::launch), socketPath + ".launch.lock");
    EXPECT_FALSE(SocketLock::tryAcquire(socketPath, Kind::launch));

    core.reset();
    EXPECT_FALSE(SocketLock::isHeld(socketPath, Kind::core));
    EXPECT_TRUE(SocketLock::isHeld(socketPath, Kind::launch));
    EXPECT_TRUE(SocketLock::tryAcquire(socketPath, Kind::core));
}

TEST(SocketLock, ItEndsWithAKilledHolderAndNoChildKeepsIt) {
    TemporaryFolder folder;
    const std::string socketPath = folder.file("core.sock");
    LockHolder holder(socketPath);
    EXPECT_TRUE(SocketLock::isHeld(socketPath, Kind::core));
    EXPECT_FALSE(SocketLock::tryAcquire(socketPath, Kind::core));

    holder.crash();
    ASSERT_TRUE(holder.childRuns());
    EXPECT_FALSE(SocketLock::isHeld(socketPath, Kind::core));
    EXPECT_TRUE(SocketLock::tryAcquire(socketPath, Kind::core));
}

TEST(SocketLock, AFolderThatCannotBeMadeIsAnError) {
    TemporaryFolder folder;
    FileDescriptor(::open(folder.file("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_THROW(SocketLock::tryAcquire(folder.file("file/core.sock"), Kind::core), std::system_error);
    EXPECT_FALSE(SocketLock::isHeld(folder.file("file/core.sock"), Kind::core));
}
