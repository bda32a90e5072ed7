#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "MCPTestSupport.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// A socket path of exactly `bytes` UTF-8 bytes inside `folder`.
std::string pathOfLength(const TemporaryFolder& folder, std::size_t bytes) {
    std::string prefix = folder.path().string() + "/";
    return prefix + std::string(bytes - prefix.size(), 's');
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode;
}

}  // namespace

TEST(UnixSocket, PathsUpToTheLimitBindAndLongerOnesFailWithoutLeaking) {
    TemporaryFolder folder;
    FileDescriptor listening(UnixSocket::listen(pathOfLength(folder, 103)));
    EXPECT_TRUE(S_ISSOCK(modeOf(pathOfLength(folder, 103))));
    // A long folder with a short name: the socket must still land there.
    auto deep = pathOfLength(folder, 100);
    std::filesystem::create_directory(deep);
    FileDescriptor deepListening(UnixSocket::listen(deep + "/c"));
    EXPECT_EQ(modeOf(deep + "/c") & 07777, 0600u);
    FileDescriptor deepClient(UnixSocket::connect(deep + "/c"));

    auto before = openDescriptorCount();
    for (auto operation : {+[](const std::string& p) { return UnixSocket::listen(p); },
                           +[](const std::string& p) { return UnixSocket::connect(p); }}) {
        try {
            operation(pathOfLength(folder, 104));
            FAIL() << "a 104-byte path was accepted";
        } catch (const UnixSocket::Failure& failure) {
            EXPECT_EQ(failure.code(), ENAMETOOLONG);
            EXPECT_EQ(failure.operation(), "socket path (104 bytes)");
            EXPECT_STREQ(failure.what(), "socket path (104 bytes) failed: File name too long");
        }
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(UnixSocket, ListenReplacesAStaleSocketAndMakesItOwnerOnly) {
    TemporaryFolder folder;
    auto path = folder.file("core.sock");
    ::close(UnixSocket::listen(path));  // the file stays, as after a crash
    ASSERT_TRUE(S_ISSOCK(modeOf(path)));

    auto oldMask = ::umask(0);  // even a permissive umask never shows
    FileDescriptor listening(UnixSocket::listen(path));
    ::umask(oldMask);
    EXPECT_EQ(modeOf(path) & 07777, 0600u);
    // Only the socket itself is left in the folder: no staging remains.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    FileDescriptor client(UnixSocket::connect(path));
    EXPECT_TRUE(client);
}

// Only a core that holds the path's lock listens there; should anything else
// try, the socket another server answers on stays that server's.
TEST(UnixSocket, ListenLeavesASocketSomeoneAnswersOnAlone) {
    TemporaryFolder folder;
    auto path = folder.file("core.sock");
    FileDescriptor serving(UnixSocket::listen(path));
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    try {
        ::close(UnixSocket::listen(path));
        ADD_FAILURE() << "listened over a living socket";
    } catch (const UnixSocket::Failure& failure) {
        EXPECT_EQ(failure.operation(), "bind");
        EXPECT_EQ(failure.code(), EADDRINUSE);
    }
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_NO_THROW(::close(UnixSocket::connect(path)));
}

TEST(UnixSocket, ListenRefusesToDeleteWhatIsNotASocket) {
    TemporaryFolder folder;
    auto path = folder.file("core.sock");
    std::ofstream(path) << "precious";
    std::filesystem::create_directory(folder.file("dir"));
    std::filesystem::create_symlink(folder.file("elsewhere"), folder.file("link"));
    for (const auto& target : {path, folder.file("dir"), folder.file("link")}) {
        try {
            ::close(UnixSocket::listen(target));
            ADD_FAILURE() << "listened over " << target;
        } catch (const UnixSocket::Failure& failure) {
            EXPECT_EQ(failure.operation(), "bind");
            EXPECT_EQ(failure.code(), EADDRINUSE);
        }
    }
    EXPECT_EQ(readFile(path), "precious");
    EXPECT_TRUE(std::filesystem::is_directory(folder.file("dir")));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.file("link")));
}

TEST(UnixSocket, ConnectFailsWhereNobodyListens) {
    TemporaryFolder folder;
    auto before = openDescriptorCount();
    try {
        UnixSocket::connect(folder.file("missing.sock"));
        FAIL();
    } catch (const UnixSocket::Failure& failure) {
        EXPECT_EQ(failure.operation(), "connect");
        EXPECT_EQ(failure.code(), ENOENT);
        EXPECT_STREQ(failure.what(), "connect failed: No such file or directory");
    }
    // A socket file whose listener is gone refuses.
    auto stale = folder.file("stale.sock");
    ::close(UnixSocket::listen(stale));
    before = openDescriptorCount();
    try {
        UnixSocket::connect(stale);
        FAIL();
    } catch (const UnixSocket::Failure& failure) {
        EXPECT_EQ(failure.code(), ECONNREFUSED);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(UnixSocket, AcceptGivesBlockingDescriptorsAndNothingWhenNoneIsPending) {
    TemporaryFolder folder;
    auto path = folder.file("core.sock");
    FileDescriptor listening(UnixSocket::listen(path));
    EXPECT_TRUE(::fcntl(listening.get(), F_GETFL) & O_NONBLOCK);

    errno = 0;
    EXPECT_FALSE(UnixSocket::accept(listening.get()));
    EXPECT_EQ(errno, EAGAIN);

    FileDescriptor client(UnixSocket::connect(path));
    EXPECT_FALSE(::fcntl(client.get(), F_GETFL) & O_NONBLOCK);
    auto accepted = UnixSocket::accept(listening.get());
    ASSERT_TRUE(accepted);
    FileDescriptor connection(*accepted);
    EXPECT_FALSE(::fcntl(connection.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(connection.get(), F_GETFD) & FD_CLOEXEC);
    writeAll(client.get(), "hi");
    EXPECT_EQ(readExactly(connection.get(), 2), "hi");
}
