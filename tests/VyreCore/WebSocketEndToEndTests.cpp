// WebSocket conversations through the real core, as a client has them: a
// client speaking its own frames through the listener an AI client started,
// to a loopback origin that answers the upgrade and then echoes every frame,
// or sends compressed messages that inflate a thousandfold (a deflate bomb).
// Frames of 32 MiB pass both ways, to an inspected host and to one that is
// not; a frame over the relay's limit is refused with a close frame (1009),
// and the origin is told the conversation ends; a bomb costs the core no
// more memory than its capture keeps of one conversation, and the
// transaction says what was not kept.

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "CoreProcessSupport.hpp"
#include "ProxyEngine/Proxy/TestSite.hpp"

namespace vyre {
namespace {

using namespace test;
using vyre::testing::TestFrame;


// Reads into `buffer` until `done` says so, the peer ends or `limit` passes;
// whether `done` said so.
bool readUntil(int fd, std::string& buffer, const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    std::vector<char> chunk(256 * 1024);
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, int(left.count())) <= 0) return false;
        const auto count = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (count <= 0) return done();
        buffer.append(chunk.data(), std::size_t(count));
    }
    return true;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(std::size_t(sent));
    }
    return true;
}

std::string headerValue(const std::string& head, std::string name) {
    std::string lowered = head;
    for (auto& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lowered.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    const auto start = head.find_first_not_of(' ', at + name.size() + 3);
    return head.substr(start, head.find("\r\n", start) - start);
}

int closeCode(const TestFrame& frame) {
    if (frame.opcode != 0x8 || frame.payload.size() < 2) return -1;
    return std::uint8_t(frame.payload[0]) << 8 | std::uint8_t(frame.payload[1]);
}

// `size` bytes of zeros as permessage-deflate sends them: raw deflate,
// flushed, the empty block's tail taken off.
std::string compressedZeros(std::size_t size) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    const std::string input(size, '\0');
    std::string out(size / 100 + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_SYNC_FLUSH);
    out.resize(out.size() - stream.avail_out - 4);
    deflateEnd(&stream);
    return out;
}

// A WebSocket origin on 127.0.0.1: it answers the upgrade, then echoes every
// frame as it came (a close frame too, and then it ends), or first sends
// `bombs` compressed messages of 10 MiB of zeros each.
class WebSocketOrigin {
public:
    explicit WebSocketOrigin(int bombs = 0) : bombs_(bombs) {
        if (bombs_) bomb_ = compressedZeros(10 * kMiB);
    }
    int port() const { return server_.port(); }
    std::vector<TestFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t bombSize() const { return bomb_.size(); }

private:
    void answer(int fd) {
        std::string buffer;
        if (!readUntil(fd, buffer, [&] { return buffer.find("\r\n\r\n") != std::string::npos; })) return;
        const auto headEnd = buffer.find("\r\n\r\n") + 4;
        const std::string head = buffer.substr(0, headEnd);
        buffer.erase(0, headEnd);
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             vyre::testing::webSocketAccept(headerValue(head, "sec-websocket-key")) + "\r\n";
        if (bombs_) answer += "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
                              "client_no_context_takeover\r\n";
        if (!sendAll(fd, answer + "\r\n")) return;
        for (int i = 0; i < bombs_; ++i) {
            if (!sendAll(fd, vyre::testing::encodeTestFrame({true, true, 0x2, bomb_}, false))) return;
        }
        bool closed = false;
        while (!closed) {
            std::vector<TestFrame> taken;
            if (!readUntil(fd, buffer, [&] {
                    taken = vyre::testing::takeTestFrames(buffer);
                    return !taken.empty();
                })) {
                return;
            }
            for (auto& frame : taken) {
                closed |= frame.opcode == 0x8;
                const std::string echo = vyre::testing::encodeTestFrame(frame, false);
                {
                    // Kept before it is echoed: the client reads the frames once it has the echo.
                    std::lock_guard lock(mutex_);
                    frames_.push_back(std::move(frame));
                }
                if (!sendAll(fd, echo)) return;
            }
        }
    }

    int bombs_;
    std::string bomb_;
    mutable std::mutex mutex_;
    std::vector<TestFrame> frames_;
    LoopbackServer server_{[this](int client) { answer(client); }};  // last: it ends first
};

// One client of the proxy at `proxyPort` that opened a WebSocket to `url`.
class WebSocketClient {
public:
    WebSocketClient(int proxyPort, const std::string& url, bool deflate = false)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(std::uint16_t(proxyPort));
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("the proxy does not answer");
        }
        const auto authority = url.substr(7, url.find('/', 7) - 7);
        std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (deflate) request += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
        sendAll(fd_.get(), request + "\r\n");
        readUntil(fd_.get(), buffer_, [&] { return buffer_.find("\r\n\r\n") != std::string::npos; });
        const auto headEnd = buffer_.find("\r\n\r\n");
        head_ = buffer_.substr(0, headEnd == std::string::npos ? buffer_.size() : headEnd);
        buffer_.erase(0, headEnd == std::string::npos ? buffer_.size() : headEnd + 4);
    }
    const std::string& head() const { return head_; }
    bool send(const TestFrame& frame) { return sendAll(fd_.get(), vyre::testing::encodeTestFrame(frame, true)); }
    bool sendBytes(std::string_view bytes) { return sendAll(fd_.get(), bytes); }
    // The next `count` frames the proxy sent (fewer when it ended first).
    std::vector<TestFrame> receive(std::size_t count) {
        std::vector<TestFrame> frames;
        readUntil(fd_.get(), buffer_, [&] {
            for (auto& frame : vyre::testing::takeTestFrames(buffer_)) frames.push_back(std::move(frame));
            return frames.size() >= count;
        });
        return frames;
    }
    // Whether the proxy closed the connection within `limit` (what still
    // comes before is read and dropped).
    bool ended(std::chrono::seconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        char chunk[4096];
        while (Clock::now() < deadline) {
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            if (::recv(fd_.get(), chunk, sizeof chunk, 0) <= 0) return true;
        }
        return false;
    }

private:
    FileDescriptor fd_;
    std::string buffer_;
    std::string head_;
};

std::int64_t statusKiB(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

class WebSocketEndToEnd : public CoreProcessTest {
protected:
    void SetUp() override {
        allowFullTools();
        storeLoopbackListener({"127.0.0.1"});
        core_ = std::make_unique<CoreProcess>(environment());
        ASSERT_TRUE(core_->waitForError("Core started on " + socketPath_ + "\n")) << core_->errorText();
        agent_ = std::make_unique<Agent>(socketPath_);
        const std::string endpoint = agent_->startProxy();
        proxyPort_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    }
    void TearDown() override {
        agent_.reset();
        if (core_) {
            core_->terminate();
            EXPECT_EQ(core_->waitForExit(), 0);
        }
    }
    // The id of the captured WebSocket connection of `url` once it is listed
    // as one: its request is listed a moment before its upgrade is.
    std::string transactionID(const std::string& url) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            const JSONValue listed = agent_->call("list_transactions", JSONObject{{"limit", 200}});
            if (const JSONValue* rows = listed["transactions"]; rows && rows->arrayValue()) {
                for (const auto& row : *rows->arrayValue()) {
                    const JSONValue* upgraded = row["websocket"];
                    if (stringMember(row, "url") == url && upgraded && *upgraded == JSONValue(true)) {
                        return stringMember(row, "id");
                    }
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }
    // Whether the transaction `id` has `count` messages captured within ten seconds.
    ::testing::AssertionResult capturesMessages(const std::string& id, std::int64_t count) {
        JSONValue messages;
        for (int attempt = 0; attempt < 200; ++attempt) {
            messages = agent_->call("get_websocket_messages", JSONObject{{"id", id}});
            if (*messages["total"] == JSONValue(count)) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(50ms);
        }
        return ::testing::AssertionFailure() << messages.jsonString();
    }

    std::unique_ptr<CoreProcess> core_;
    std::unique_ptr<Agent> agent_;
    int proxyPort_ = 0;
};

TEST_F(WebSocketEndToEnd, FramesOf32MiBPassBothWaysToAnInspectedHostAndToOneThatIsNot) {
    std::string payload(32 * kMiB, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 131) >> 7);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        WebSocketOrigin origin;
        const std::string url = "http://" + host + ":" + std::to_string(origin.port()) + "/ws";
        WebSocketClient client(proxyPort_, url);
        ASSERT_TRUE(client.head().starts_with("HTTP/1.1 101")) << client.head();
        ASSERT_TRUE(client.send({true, false, 0x2, payload}));
        const auto echoed = client.receive(1);
        ASSERT_EQ(echoed.size(), 1u) << core_->errorText();
        EXPECT_TRUE(echoed[0].payload == payload);
        ASSERT_TRUE(client.send({true, false, 0x8, std::string("\x03\xe8", 2)}));
        const auto closed = client.receive(1);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closeCode(closed[0]), 1000);
        const auto received = origin.frames();
        ASSERT_EQ(received.size(), 2u);
        EXPECT_TRUE(received[0].payload == payload);

        // Captured both ways on the inspected host, each kept up to the
        // capture limit (a host not inspected passes unread).
        if (host != "127.0.0.1") continue;
        const std::string id = transactionID(url);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(capturesMessages(id, 4));
        const JSONValue messages = agent_->call("get_websocket_messages", JSONObject{{"id", id}});
        const auto& list = *messages["messages"]->arrayValue();
        EXPECT_EQ(stringMember(list[0], "direction"), "sent");
        EXPECT_EQ(stringMember(list[1], "direction"), "received");
        for (int i : {0, 1}) {
            EXPECT_EQ(stringMember(list[i], "opcode"), "binary");
            EXPECT_EQ(*list[i]["bytes"], JSONValue(std::int64_t(10 * kMiB)));
        }
    }
}

TEST_F(WebSocketEndToEnd, AFrameOverTheRelaysLimitIsRefusedWithACloseFrameAndTheOriginIsTold) {
    WebSocketOrigin origin;
    WebSocketClient client(proxyPort_, "http://127.0.0.1:" + std::to_string(origin.port()) + "/ws");
    ASSERT_TRUE(client.head().starts_with("HTTP/1.1 101")) << client.head();
    ASSERT_TRUE(client.send({true, false, 0x1, "before"}));
    ASSERT_EQ(client.receive(1).size(), 1u);
    // A binary frame announcing one byte more than 4 GiB, masked.
    std::string head = "\x82\xff";
    const std::uint64_t length = (std::uint64_t(4) << 30) + 1;
    for (int shift = 56; shift >= 0; shift -= 8) head += char((length >> shift) & 0xff);
    head += "\x01\x02\x03\x04";
    ASSERT_TRUE(client.sendBytes(head + std::string(1000, 'x')));
    const auto answer = client.receive(1);
    ASSERT_EQ(answer.size(), 1u) << core_->errorText();
    EXPECT_EQ(closeCode(answer[0]), 1009);
    EXPECT_TRUE(client.ended());
    // The origin heard of the end in a close frame of its own.
    std::vector<TestFrame> heard;
    for (int attempt = 0; attempt < 100 && heard.size() < 2; ++attempt) {
        heard = origin.frames();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].payload, "before");
    EXPECT_EQ(closeCode(heard[1]), 1001);
}

TEST_F(WebSocketEndToEnd, ADeflateBombCostsTheCoreNoMoreThanItsCaptureKeepsOfOneConversation) {
    constexpr int kBombs = 100;
    // Every loop has served a conversation, its messages captured both ways,
    // before the first reading.
    for (int warm = 0; warm < 16; ++warm) {
        WebSocketOrigin echo;
        const std::string url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/warm";
        {
            WebSocketClient client(proxyPort_, url);
            client.send({true, false, 0x1, "warm"});
            client.receive(1);
        }
        const std::string id = transactionID(url);
        ASSERT_FALSE(id.empty()) << url;
        ASSERT_TRUE(capturesMessages(id, 2)) << url;
    }
    const pid_t pid = core_->pid();
    const auto residentBefore = statusKiB(pid, "VmRSS:");
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // the peak starts from here
    const auto peakBefore = statusKiB(pid, "VmHWM:");

    WebSocketOrigin origin(kBombs);
    ASSERT_LT(origin.bombSize(), 16 * 1024u);  // 10 MiB inflated
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/bomb";
    {
        WebSocketClient client(proxyPort_, url, true);
        ASSERT_TRUE(client.head().starts_with("HTTP/1.1 101")) << client.head();
        const auto bombs = client.receive(kBombs);
        ASSERT_EQ(bombs.size(), std::size_t(kBombs)) << core_->errorText();
        EXPECT_TRUE(bombs.back().rsv1);
        client.send({true, false, 0x8, std::string("\x03\xe8", 2)});
        client.receive(1);
    }
    const std::string id = transactionID(url);
    ASSERT_FALSE(id.empty());
    // Kept: six messages whole and most of a seventh (64 MiB in all with
    // their records); not kept: the other 93 and the two close frames.
    const std::string notice = "Vyre kept 64 MiB of this WebSocket connection's messages, the most it keeps of one "
                               "connection; 95 frames (" +
                               std::to_string(93 * origin.bombSize() + 4) + " bytes) after that were relayed but not kept.";
    JSONValue transaction;
    for (int attempt = 0; attempt < 200; ++attempt) {
        transaction = agent_->call("get_transaction", JSONObject{{"id", id}, {"body", "none"}});
        if (transaction["proxy_notices"] && *transaction["proxy_notices"] == JSONValue(JSONArray{notice})) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(transaction["proxy_notices"] ? transaction["proxy_notices"]->jsonString() : "none",
              JSONValue(JSONArray{notice}).jsonString());
    // The notice is whole once both close frames passed: the conversation is over.
    const auto residentGrowth = (statusKiB(pid, "VmRSS:") - residentBefore) / 1024;
    const auto peakGrowth = (statusKiB(pid, "VmHWM:") - peakBefore) / 1024;
    std::cout << "resident " << residentGrowth << " MiB more, peak " << peakGrowth << " MiB more" << std::endl;
    // The capture keeps 64 MiB of a conversation; the rest is the relay's
    // reads and what the allocator keeps of them. Keeping each inflated
    // message, as the core once did, is a gigabyte past it.
    EXPECT_LT(residentGrowth, 192);
    EXPECT_LT(peakGrowth, 256);

    // What was kept, and what was not, said in the transaction.
    const JSONValue messages = agent_->call("get_websocket_messages", JSONObject{{"id", id}, {"limit", 500}});
    ASSERT_EQ(*messages["total"], JSONValue(std::int64_t(7))) << messages.jsonString();
    const auto& list = *messages["messages"]->arrayValue();
    EXPECT_EQ(*list[0]["bytes"], JSONValue(std::int64_t(10 * kMiB)));
    EXPECT_EQ(*list[6]["bytes"], JSONValue(std::int64_t(64 * kMiB - 7 * 64 - 6 * 10 * kMiB)));
    EXPECT_EQ(*messages["proxy_notices"], JSONValue(JSONArray{notice}));
}

}  // namespace
}  // namespace vyre
