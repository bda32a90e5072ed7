#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "MCPTestSupport.hpp"
#include "VyreMCPProtocol/Channel/LineFraming.hpp"
#include "VyreMCPProtocol/Channel/MessageChannel.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

using LineChannel = MessageChannel<LineFraming>;

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0); }
    ~SocketPair() {
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // The end the channel takes over.
    int channelEnd() { return std::exchange(fds[0], -1); }
    int peer() const { return fds[1]; }
    std::array<int, 2> fds{-1, -1};
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// What a descriptor refers to. Once closed, its number may be reused at any
// moment by another thread of the test program (the main queue, a reader).
std::pair<dev_t, ino_t> identity(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {0, 0};
    return {info.st_dev, info.st_ino};
}

}  // namespace

TEST(LineFraming, CutsLinesSkipsEmptyOnesAndKeepsTheTail) {
    std::string buffer = "a\n\n b\r\n c";
    auto lines = LineFraming::decode(buffer);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", " b\r"}));
    EXPECT_EQ(buffer, " c");

    buffer += "ont\nd";
    EXPECT_EQ(LineFraming::decode(buffer), std::vector<std::string>{" cont"});
    EXPECT_EQ(buffer, "d");
    EXPECT_EQ(LineFraming::encode("{\"a\":1}"), "{\"a\":1}\n");
}

TEST(MessageChannel, DeliversLinesInOrderAndDropsTheTailAtEndOfInput) {
    int pipeFDs[2];
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    LineChannel channel(pipeFDs[0], devNull);
    // Split across writes: whatever the reads, each line arrives once.
    writeAll(pipeFDs[1], "a\n\n b\r\nhel");
    writeAll(pipeFDs[1], "lo\nfirst\nsecond\n c");
    ::close(pipeFDs[1]);
    EXPECT_EQ(readUntilEnd(channel), (std::vector<std::string>{"a", " b\r", "hello", "first", "second"}));
}

TEST(MessageChannel, WritesEverythingSentBeforeTheCloseAndNothingAfterIt) {
    SocketPair pair;
    int fd = pair.channelEnd();
    const auto socket = identity(fd);
    {
        LineChannel channel(fd);
        channel.send("one");
        channel.send("two");
        channel.close();
        channel.send("late");
        awaitClosed(channel);
        EXPECT_NE(identity(fd), socket);
        EXPECT_EQ(readToEnd(pair.peer()), "one\ntwo\n");
        EXPECT_EQ(readUntilEnd(channel), std::vector<std::string>{});
    }
}

TEST(MessageChannel, EndOfInputEndsTheStreamButKeepsTheChannelWritable) {
    SocketPair pair;
    int fd = pair.channelEnd();
    LineChannel channel(fd);
    writeAll(pair.peer(), "ping\n");
    ::shutdown(pair.peer(), SHUT_WR);
    EXPECT_EQ(readUntilEnd(channel), std::vector<std::string>{"ping"});
    EXPECT_TRUE(isOpen(fd));
    channel.send("pong");
    EXPECT_EQ(readExactly(pair.peer(), 5), "pong\n");
    channel.close();
    EXPECT_EQ(readToEnd(pair.peer()), "");
}

// Whoever routes work to the peer learns that it left from the socket itself,
// before the reader gets to the end of its input.
TEST(MessageChannel, InputIsOverAsSoonAsThePeerLeaves) {
    struct Case {
        const char* how;
        std::function<void(SocketPair&)> leave;
    };
    const Case cases[] = {
        {"the peer closes its end", [](SocketPair& pair) { ::close(std::exchange(pair.fds[1], -1)); }},
        {"the peer stops writing", [](SocketPair& pair) { ::shutdown(pair.peer(), SHUT_WR); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        SocketPair pair;
        LineChannel channel(pair.channelEnd());
        writeAll(pair.peer(), "unread\n");
        EXPECT_TRUE(channel.inputOpen());
        c.leave(pair);
        EXPECT_FALSE(channel.inputOpen());
        // What came before the end is still delivered.
        EXPECT_EQ(readUntilEnd(channel), std::vector<std::string>{"unread"});
        EXPECT_FALSE(channel.inputOpen());
    }

    // A pipe whose writer is gone.
    int pipeFDs[2];
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    LineChannel fromPipe(pipeFDs[0], ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    EXPECT_TRUE(fromPipe.inputOpen());
    ::close(pipeFDs[1]);
    EXPECT_FALSE(fromPipe.inputOpen());

    // A channel that closed itself looks at no descriptor (its number may be reused).
    SocketPair pair;
    LineChannel closed(pair.channelEnd());
    closed.close();
    awaitClosed(closed);
    const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(closed.inputOpen());
    ::close(reused);
}

TEST(MessageChannel, ClosesItsDescriptorsExactlyOnce) {
    SocketPair pair;
    int fd = pair.channelEnd();
    LineChannel channel(fd);
    ::shutdown(pair.peer(), SHUT_WR);
    readUntilEnd(channel);  // end of input first, then two closes
    channel.close();
    channel.close();
    EXPECT_EQ(readToEnd(pair.peer()), "");
    // The number is free again; a later close of the channel must not touch
    // whatever reuses it.
    int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    channel.close();
    channel.send("x");
    EXPECT_TRUE(isOpen(reused));
    ::close(reused);
}

TEST(MessageChannel, SeparateDescriptorsAreBothClosed) {
    SocketPair in, out;
    int readFD = in.channelEnd(), writeFD = out.channelEnd();
    auto channel = std::make_unique<LineChannel>(readFD, writeFD);
    channel->send("bye");
    channel.reset();  // destruction closes like close()
    EXPECT_EQ(readToEnd(out.peer()), "bye\n");
    EXPECT_EQ(readToEnd(in.peer()), "");
}

// The MCP client may hand over its pipe in non-blocking mode: a full pipe
// makes the channel wait, not drop or cut the message.
TEST(MessageChannel, WritesWholeMessagesToANonBlockingDescriptor) {
    int inFDs[2], outFDs[2];
    ASSERT_EQ(::pipe2(inFDs, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(outFDs, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(outFDs[0], F_SETFL, 0);
    const std::string big(1 << 20, 'x');
    {
        LineChannel channel(inFDs[0], outFDs[1]);
        channel.send(big);  // far beyond the pipe's buffer
        channel.send("after");
        channel.close();
        const std::string received = readToEnd(outFDs[0]);
        EXPECT_TRUE(received == big + "\nafter\n") << received.size() << " bytes arrived";
    }
    ::close(inFDs[1]);
    ::close(outFDs[0]);
}

// Also proves that a peer going away mid-write gives an error, not SIGPIPE
// (left at its default here, it would end the test program).
TEST(MessageChannel, AWriteThatFailsPartWayClosesTheChannel) {
    // Reading from a pipe that stays open: only a close can end the stream.
    int pipeFDs[2];
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    SocketPair out;
    LineChannel channel(pipeFDs[0], out.channelEnd());
    channel.send(std::string(8 << 20, 'x'));  // far beyond the socket buffers
    readExactly(out.peer(), 1);               // the write has begun
    ::close(std::exchange(out.fds[1], -1));   // and now cannot finish
    EXPECT_EQ(readUntilEnd(channel), std::vector<std::string>{});
    ::close(pipeFDs[1]);
}

// A sender of many messages waits for the peer to read them: room is there
// once the peer has read what was sent, and never once the peer is gone.
TEST(MessageChannel, ASenderWaitsForRoomAsThePeerReads) {
    int pipeFDs[2];
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    SocketPair out;
    LineChannel channel(pipeFDs[0], out.channelEnd());
    EXPECT_TRUE(channel.waitForRoom(0, std::chrono::seconds(5))) << "nothing sent yet";
    const std::string message(8 << 20, 'x');  // far beyond the socket buffers
    channel.send(message);
    // Unread, most of it is still to be written.
    EXPECT_FALSE(channel.waitForRoom(1 << 20, std::chrono::milliseconds(50)));
    readExactly(out.peer(), message.size() + 1);
    EXPECT_TRUE(channel.waitForRoom(0, std::chrono::seconds(20)));

    channel.send(message);
    readExactly(out.peer(), 1);
    ::close(std::exchange(out.fds[1], -1));
    EXPECT_FALSE(channel.waitForRoom(0, std::chrono::seconds(20))) << "the peer left";
    ::close(pipeFDs[1]);
}
