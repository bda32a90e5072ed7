#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "WireMessages.hpp"

// The exact bytes of a few messages of each kind, as the socket carries them
// (length, header length, header, payload), pinned by Fixtures/frames/. Run
// with VYRE_UPDATE_GOLDEN_FRAMES=1 to write them again after a deliberate
// change, and read the difference before committing it.

namespace vyre::testing {
namespace {

const std::filesystem::path kFrames = std::filesystem::path(VYRE_TEST_DATA) / "Fixtures" / "frames";

const NamedEnvelope& find(const std::vector<NamedEnvelope>& messages, std::string_view name) {
    for (const auto& message : messages) {
        if (message.name == name) return message;
    }
    throw std::logic_error("no message " + std::string(name));
}

std::vector<NamedEnvelope> goldenMessages() {
    const auto requests = allRequests();
    const auto replies = allReplies();
    const auto events = allEvents();
    std::vector<NamedEnvelope> chosen;
    for (const char* name : {"request.hello", "request.stopProxy", "request.setHighlightColor", "request.sendRequest",
                             "request.toolResult", "request.sharing"})
        chosen.push_back(find(requests, name));
    for (const char* name : {"reply.hello", "reply.failed", "reply.bodies", "reply.capturePage", "reply.mapLocalMatchCounts",
                             "reply.sharingContext", "reply.share"})
        chosen.push_back(find(replies, name));
    for (const char* name : {"event.proxyListener", "event.recording", "event.toolCall", "event.mcpActivity", "event.sync"})
        chosen.push_back(find(events, name));
    return chosen;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

TEST(GoldenFrames, MessagesEncodeToTheCheckedInBytesAndBack) {
    const bool update = std::getenv("VYRE_UPDATE_GOLDEN_FRAMES") != nullptr;
    for (const auto& [name, envelope] : goldenMessages()) {
        SCOPED_TRACE(name);
        const auto path = kFrames / (name + ".frame");
        const std::string bytes = WireFraming::encode(frameOf(envelope));
        if (update) std::ofstream(path, std::ios::binary) << bytes;
        ASSERT_TRUE(std::filesystem::exists(path));
        const std::string golden = readFile(path);
        EXPECT_EQ(bytes, golden);

        std::string stream = golden;
        const auto frames = WireFraming::decode(stream);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(stream.empty());
        EXPECT_EQ(WireFraming::encode(frameOf(decoded(frames[0]))), golden);
    }
}

}  // namespace
}  // namespace vyre::testing
