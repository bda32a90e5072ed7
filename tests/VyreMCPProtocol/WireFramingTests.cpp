#include <gtest/gtest.h>

#include <string>

#include "VyreMCPProtocol/Wire/WireFraming.hpp"

using namespace vyre;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string lengthField(std::uint32_t length) {
    return bytes({int(length >> 24), int((length >> 16) & 0xFF), int((length >> 8) & 0xFF), int(length & 0xFF)});
}

}  // namespace

TEST(WireFraming, EncodesLengthsBigEndianBeforeHeaderAndPayload) {
    auto encoded = WireFraming::encode(WireFrame{"hello", "abc"});
    EXPECT_EQ(encoded, bytes({0, 0, 0, 0x0C, 0, 0, 0, 5}) + "hello" + "abc");
    EXPECT_EQ(WireFraming::encode(WireFrame{}), bytes({0, 0, 0, 4, 0, 0, 0, 0}));
}

TEST(WireFraming, DecodesEmptyFramesAndFramesInOrder) {
    std::string buffer = bytes({0, 0, 0, 4, 0, 0, 0, 0});
    EXPECT_EQ(WireFraming::decode(buffer), std::vector<WireFrame>{WireFrame{}});
    EXPECT_TRUE(buffer.empty());

    buffer = WireFraming::encode({"h1", "p1"}) + WireFraming::encode({"h2", ""}) + WireFraming::encode({"", "p3"});
    EXPECT_EQ(WireFraming::decode(buffer), (std::vector<WireFrame>{{"h1", "p1"}, {"h2", ""}, {"", "p3"}}));
    EXPECT_TRUE(buffer.empty());
}

TEST(WireFraming, AFrameArrivingByteByByteDecodesOnceWhenComplete) {
    auto encoded = WireFraming::encode({"{\"type\":\"ping\"}", std::string("\0\1\2", 3)}) + WireFraming::encode({"x", "y"});
    std::string buffer;
    std::vector<WireFrame> frames;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        buffer.push_back(encoded[i]);
        auto cut = WireFraming::decode(buffer);
        frames.insert(frames.end(), cut.begin(), cut.end());
        if (i + 1 < encoded.size() - 10) {
            EXPECT_TRUE(frames.empty()) << "at byte " << i;
        }
    }
    EXPECT_EQ(frames, (std::vector<WireFrame>{{"{\"type\":\"ping\"}", std::string("\0\1\2", 3)}, {"x", "y"}}));
    EXPECT_TRUE(buffer.empty());
}

TEST(WireFraming, ImpossibleLengthsAreMalformedAsSoonAsTheirBytesArrive) {
    struct Case {
        const char* name;
        std::string buffer;
        bool malformed;
    };
    const Case cases[] = {
        {"length 3", lengthField(3), true},
        {"length above the limit", lengthField(0x20000001), true},
        {"length at the limit waits", lengthField(0x20000000) + lengthField(0), false},
        {"header filling the frame", lengthField(9) + lengthField(5) + "hello", false},
        {"header one byte too long", lengthField(9) + lengthField(6) + "hello", true},
        {"good frame then bad length", WireFraming::encode({"ok", ""}) + lengthField(2), true},
    };
    for (const auto& c : cases) {
        std::string buffer = c.buffer;
        if (c.malformed) {
            EXPECT_THROW(WireFraming::decode(buffer), WireFraming::Malformed) << c.name;
        } else {
            EXPECT_NO_THROW(WireFraming::decode(buffer)) << c.name;
        }
    }
    std::string full = lengthField(9) + lengthField(5) + "hello";
    EXPECT_EQ(WireFraming::decode(full), (std::vector<WireFrame>{WireFrame{"hello", ""}}));
}
