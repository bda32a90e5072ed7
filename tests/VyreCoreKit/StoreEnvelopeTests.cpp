#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyrePersistence/StoreSamples.hpp"

namespace vyre {
namespace {

using namespace storesamples;

WireFrame frameOf(const StoreEnvelope& envelope) { return PayloadFrameCoder::encode(envelope); }

StoreEnvelope command(StoreCommand value) { return {StoreEnvelope::Command{std::move(value)}}; }
StoreEnvelope reply(StoreReply value) { return {StoreEnvelope::Reply{std::move(value)}}; }

TEST(StoreEnvelope, TheHelloFrameIsPinnedByteForByte) {
    const std::string bytes = WireFraming::encode(frameOf({StoreEnvelope::Hello{}}));
    const auto path = std::filesystem::path(VYRE_TEST_DATA) / "Fixtures" / "frames" / "store.hello.frame";
    if (std::getenv("VYRE_UPDATE_GOLDEN_FRAMES")) std::ofstream(path, std::ios::binary) << bytes;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(bytes, golden.str());

    const WireFrame frame = frameOf({StoreEnvelope::Hello{}});
    EXPECT_EQ(frame.header, R"({"hello":{"revision":13}})");
    EXPECT_TRUE(frame.payload.empty());
    const auto back = PayloadFrameCoder::decodeStoreEnvelope(frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<StoreEnvelope::Hello>(back->value).revision, 13);
}

TEST(StoreEnvelope, BytesOfCommandsAndRepliesTravelInThePayload) {
    const WireFrame plain = frameOf(command({StoreCommand::CaptureDeleteRun{kRun}}));
    EXPECT_EQ(plain.header, R"({"command":{"_0":{"captureDeleteRun":{"id":")" + kRun.uuidString() + R"("}}}})");
    EXPECT_TRUE(plain.payload.empty());

    const WireFrame theme = frameOf(reply({StoreReply::Theme{bytes("#FF9500")}}));
    EXPECT_EQ(theme.header, R"({"reply":{"_0":{"theme":{"_0":[0,7]}}}})");
    EXPECT_EQ(theme.payload, "#FF9500");
    const auto back = PayloadFrameCoder::decodeStoreEnvelope(theme);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<StoreReply::Theme>(std::get<StoreEnvelope::Reply>(back->value).reply.value).themeData,
              bytes("#FF9500"));

    // A schema map: bytes by reference, no bytes as null.
    const WireFrame schemas =
        frameOf(command({StoreCommand::SetMapLocalSchemas{{{kRule, bytes("{}")}, {kFolder, std::nullopt}}, kSpace}}));
    EXPECT_EQ(schemas.payload, "{}");
    EXPECT_NE(schemas.header.find(R"(")" + kRule.uuidString() + R"(",[0,2])"), std::string::npos) << schemas.header;
    EXPECT_NE(schemas.header.find(R"(")" + kFolder.uuidString() + R"(",null)"), std::string::npos) << schemas.header;
}

// Every command and reply crosses as itself: what a frame decodes to frames
// to the same bytes again.
TEST(StoreEnvelope, EveryCommandAndReplyRoundTripsThroughAFrame) {
    std::vector<std::pair<std::string, StoreEnvelope>> envelopes;
    for (const auto& [name, value] : allStoreCommands()) envelopes.emplace_back("command " + name, command(value));
    for (const auto& [name, value] : allStoreReplies()) envelopes.emplace_back("reply " + name, reply(value));
    for (const auto& [name, envelope] : envelopes) {
        SCOPED_TRACE(name);
        const WireFrame frame = frameOf(envelope);
        std::string stream = WireFraming::encode(frame);
        const auto frames = WireFraming::decode(stream);
        ASSERT_EQ(frames.size(), 1u);
        const auto back = PayloadFrameCoder::decodeStoreEnvelope(frames[0]);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->value.index(), envelope.value.index());
        const WireFrame again = frameOf(*back);
        EXPECT_EQ(again.header, frame.header);
        EXPECT_EQ(again.payload, frame.payload);
    }
}

TEST(StoreEnvelope, AFrameThatDoesNotReadIsNothing) {
    const std::string run = kRun.uuidString();
    struct Case {
        std::string name;
        WireFrame frame;
    };
    const std::vector<Case> cases = {
        {"command and reply together",
         {R"({"command":{"_0":{"ensureDefaultSpace":{}}},"reply":{"_0":{"done":{}}}})", ""}},
        {"no case", {"{}", ""}},
        {"an unknown case", {R"({"goodbye":{}})", ""}},
        {"not JSON", {R"({"hello":)", ""}},
        {"a revision that is text", {R"({"hello":{"revision":"13"}})", ""}},
        {"a command that is no command", {R"({"command":{"_0":{"dropTables":{}}}})", ""}},
        {"a reference past the payload", {R"({"reply":{"_0":{"theme":{"_0":[2,5]}}}})", "abc"}},
        {"a negative reference", {R"({"reply":{"_0":{"theme":{"_0":[-1,1]}}}})", "abc"}},
        {"a reference of text", {R"({"reply":{"_0":{"theme":{"_0":"IyNGRg=="}}}})", ""}},
        {"a missing required value", {R"({"command":{"_0":{"captureDeleteRun":{}}}})", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PayloadFrameCoder::decodeStoreEnvelope(c.frame));
    }
    // Unknown members beside the case are ignored.
    EXPECT_TRUE(PayloadFrameCoder::decodeStoreEnvelope({R"({"command":{"_0":{"captureDeleteRun":{"id":")" + run +
                                                            R"("}},"trace":1},"via":"app"})",
                                                        ""}));
}

}  // namespace
}  // namespace vyre
