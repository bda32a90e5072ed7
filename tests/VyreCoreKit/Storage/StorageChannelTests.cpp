// The storage channel end to end: the app's blocking channel over the real
// core socket to the core's storage service, and the channel against a
// scripted core that misbehaves.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include "../AppSession/CoreUnderTest.hpp"
#include "VyreCoreKit/Storage/StoreChannel.hpp"
#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre::testing {
namespace {

// Commands answered by a stand-in store: enough kinds of reply and failure
// to follow each across the channel.
struct ScriptedStore {
    std::atomic<int> opens{0};
    std::atomic<int> runnersMade{0};
    bool databaseAvailable = false;

    StoreService::Open open() {
        return [this]() -> std::shared_ptr<DatabasePool> {
            ++opens;
            if (!databaseAvailable) throw std::runtime_error("the disk is locked");
            return nullptr;
        };
    }
    StoreService::MakeRunner runner() {
        return [this](std::shared_ptr<DatabasePool>) -> StoreService::Runner {
            ++runnersMade;
            return [](const StoreCommand& command) -> StoreReply {
                if (const auto* deletion = std::get_if<StoreCommand::DeleteSpace>(&command.value)) {
                    if (deletion->spaceID == Space::defaultID) {
                        throw SpacePersistenceError(SpacePersistenceError::Case::defaultSpaceCannotBeDeleted);
                    }
                    return {StoreReply::Done{}};
                }
                if (std::holds_alternative<StoreCommand::EnsureDefaultSpace>(command.value)) {
                    return {StoreReply::Theme{SharedBytes(std::string("theme\0bytes", 11))}};
                }
                throw std::runtime_error("the table is gone");
            };
        };
    }
};

const StoreFailure& storeFailureOf(const StoreReply& reply) { return std::get<StoreReply::Failed>(reply.value).failure; }

StoreFailure other(std::string text) { return StoreFailure(StoreFailure::Case{StoreFailure::Other{std::move(text)}}); }

TEST(StorageChannel, CommandsRunInTheCoreWithEachReplyAndFailure) {
    mainExecutor();
    ScriptedStore store;
    CoreUnderTest core(store.runner(), store.open());
    auto channel = StoreChannel::connect(core.socketPath, "1.0", 30);
    ASSERT_TRUE(channel->isConnected());

    const StoreCommand ensure{StoreCommand::EnsureDefaultSpace{}};
    EXPECT_EQ(storeFailureOf(channel->send(ensure)), other("Vyre's core couldn't open the database: the disk is locked"));
    store.databaseAvailable = true;
    const StoreReply theme = channel->send(ensure);
    ASSERT_TRUE(std::holds_alternative<StoreReply::Theme>(theme.value));
    EXPECT_EQ(std::get<StoreReply::Theme>(theme.value).themeData->view(), std::string_view("theme\0bytes", 11));

    // The Default Space error arrives as itself, any other error as its text.
    const StoreFailure refused = storeFailureOf(channel->send({StoreCommand::DeleteSpace{Space::defaultID}}));
    EXPECT_EQ(refused, StoreFailure(StoreFailure::Case{
                           StoreFailure::Space{SpacePersistenceError::Case::defaultSpaceCannotBeDeleted}}));
    EXPECT_TRUE(std::holds_alternative<StoreReply::Done>(channel->send({StoreCommand::DeleteSpace{UUID::random()}}).value));
    EXPECT_EQ(storeFailureOf(channel->send({StoreCommand::PrepareRuleOrder{}})), other("the table is gone"));

    // Two channels at once share the one runner made after the database opened.
    auto second = StoreChannel::connect(core.socketPath, "1.0", 30);
    std::thread other([&] { second->send(ensure); });
    channel->send(ensure);
    other.join();
    EXPECT_EQ(store.opens.load(), 2);
    EXPECT_EQ(store.runnersMade.load(), 1);

    // A reply sent by the app gets no answer; a hello of any revision is answered with 13.
    EXPECT_FALSE(StoreService(store.open(), store.runner()).handle(PayloadFrameCoder::encode(
        StoreEnvelope{StoreEnvelope::Reply{{StoreReply::Done{}}}})));
    const auto hello = StoreService(store.open(), store.runner())
                           .handle(PayloadFrameCoder::encode(StoreEnvelope{StoreEnvelope::Hello{12}}));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->header, R"({"hello":{"revision":13}})");
}

// A core on a socket of the test's own that answers as the test says.
class ScriptedCore {
public:
    using Answer = std::function<std::vector<std::string>(const WireFrame& received, int index)>;

    explicit ScriptedCore(Answer answer) : answer_(std::move(answer)) {
        listener_.reset(UnixSocket::listen(path_.string()));
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedCore() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        std::filesystem::remove(path_);
    }
    std::string path() const { return path_.string(); }

private:
    void serve() {
        // The listener does not block: wait for the client instead of
        // giving up when it has not connected yet.
        int accepted = -1;
        while (accepted < 0) {
            if (stopping_) return;
            pollfd ready{listener_.get(), POLLIN, 0};
            ::poll(&ready, 1, 100);
            accepted = ::accept(listener_.get(), nullptr, nullptr);
            if (accepted < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        }
        FileDescriptor peer(accepted);
        std::string buffer;
        char chunk[4096];
        int index = 0;
        while (true) {
            const ssize_t n = ::recv(peer.get(), chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (const auto& frame : WireFraming::decode(buffer)) {
                const auto answers = answer_(frame, index++);
                if (answers.empty()) return;  // hang up
                for (const auto& bytes : answers) ::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
        }
    }

    ScratchFolder folder_;
    std::filesystem::path path_ = folder_.path() / "core.sock";
    FileDescriptor listener_;
    Answer answer_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::string frameBytes(const WireFrame& frame) { return WireFraming::encode(frame); }
std::string welcome() { return frameBytes(MCPWire::Message(MCPWire::Welcome{}).frame()); }
std::string storeHello(std::int64_t revision) {
    return frameBytes(PayloadFrameCoder::encode(StoreEnvelope{StoreEnvelope::Hello{revision}}));
}

TEST(StorageChannel, ConnectErrors) {
    {
        ScriptedCore core([](const WireFrame&, int) {
            return std::vector{frameBytes(MCPWire::Message(MCPWire::Reject{"Not you."}).frame())};
        });
        try {
            StoreChannel::connect(core.path(), "1.0", 30);
            FAIL();
        } catch (const StoreChannel::ConnectError& error) {
            EXPECT_EQ(error, StoreChannel::ConnectError(StoreChannel::ConnectError::Kind::refused, "Not you."));
        }
    }
    {
        ScriptedCore core([](const WireFrame&, int index) {
            return std::vector{index == 0 ? welcome() : storeHello(12)};
        });
        try {
            StoreChannel::connect(core.path(), "1.0", 30);
            FAIL();
        } catch (const StoreChannel::ConnectError& error) {
            EXPECT_EQ(error.kind, StoreChannel::ConnectError::Kind::incompatible);
        }
    }
    try {
        StoreChannel::connect("/nonexistent/core.sock", "1.0", 5);
        FAIL();
    } catch (const StoreChannel::ConnectError& error) {
        EXPECT_EQ(error.kind, StoreChannel::ConnectError::Kind::unreachable);
    }
}

TEST(StorageChannel, ExchangesThatFailGiveTheFailureReply) {
    const StoreReply failure = StoreChannel::failureReply();
    const StoreCommand command{StoreCommand::EnsureDefaultSpace{}};
    const std::string done = frameBytes(PayloadFrameCoder::encode(StoreEnvelope{StoreEnvelope::Reply{{StoreReply::Done{}}}}));
    {
        // A reply in pieces is put together; a hello instead of a reply fails that command only.
        ScriptedCore core([&](const WireFrame&, int index) -> std::vector<std::string> {
            if (index == 0) return {welcome()};
            if (index == 1) return {storeHello(13)};
            if (index == 2) return {done.substr(0, 3), done.substr(3, 9), done.substr(12)};
            return {storeHello(13)};
        });
        auto channel = StoreChannel::connect(core.path(), "1.0", 30);
        EXPECT_TRUE(std::holds_alternative<StoreReply::Done>(channel->send(command).value));
        EXPECT_EQ(storeFailureOf(channel->send(command)), storeFailureOf(failure));
        EXPECT_TRUE(channel->isConnected());
    }
    {
        // Bytes that can never be a frame fail at once and end the channel; so does a hang-up.
        ScriptedCore core([&](const WireFrame&, int index) -> std::vector<std::string> {
            if (index == 0) return {welcome()};
            if (index == 1) return {storeHello(13)};
            if (index == 2) return {std::string("\0\0\0\1\0\0\0\0", 8)};
            return {};
        });
        auto channel = StoreChannel::connect(core.path(), "1.0", 300);
        EXPECT_EQ(storeFailureOf(channel->send(command)), storeFailureOf(failure));
        EXPECT_FALSE(channel->isConnected());
        EXPECT_EQ(storeFailureOf(channel->send(command)), storeFailureOf(failure));
    }
}

TEST(StorageChannel, TimeOutsAreWholeSecondsOfAtLeastOne) {
    const std::vector<std::pair<double, long>> table = {
        {2.9, 2}, {1, 1}, {0.5, 1}, {0, 1}, {-3, 1}, {std::nan(""), 1},
        {std::numeric_limits<double>::infinity(), 365L * 24 * 3600}, {1e30, 365L * 24 * 3600}};
    for (const auto& [given, seconds] : table) {
        SCOPED_TRACE(given);
        EXPECT_EQ(StoreChannel::socketTimeoutSeconds(given), seconds);
    }
}

}  // namespace
}  // namespace vyre::testing
