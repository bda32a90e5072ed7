#include <gtest/gtest.h>


#include "BodyTestSupport.hpp"
#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"

namespace vyre {
namespace {

using ContentEncodingDecoder::DecodeError;
using ContentEncodingDecoder::decode;
using namespace vyre::testing;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kLargeLimit = 256 * kMiB;

class RealEncoders : public ::testing::TestWithParam<Encoder> {};

TEST_P(RealEncoders, DecodeWholeBodiesOfEverySize) {
    const Encoder& encoder = GetParam();
    for (const std::string& original :
         {textPayload(1), textPayload(1000), textPayload(3 * kMiB + 17), randomPayload(300'000)}) {
        const std::string encoded = encoder.encode(original);
        EXPECT_EQ(decode(encoded, encoder.coding, kLargeLimit), original) << encoder.name << " " << original.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codings, RealEncoders,
    ::testing::Values(Encoder{"gzipTool", "gzip", [](auto b) { return compressWithTool("gzip -c -9", b); }},
                      Encoder{"xGzipTool", "x-gzip", [](auto b) { return compressWithTool("gzip -c -1", b); }},
                      Encoder{"brotliTool", "br", [](auto b) { return compressWithTool("brotli -c -q 7", b); }},
                      Encoder{"zstdTool", "zstd", [](auto b) { return compressWithTool("zstd -c -q", b); }},
                      Encoder{"deflateZlib", "deflate", [](auto b) { return zlibCompress(b, 15); }},
                      Encoder{"deflateRaw", "deflate", [](auto b) { return zlibCompress(b, -15); }},
                      Encoder{"gzipHoldingZlib", "gzip", [](auto b) { return zlibCompress(b, 15); }},
                      Encoder{"brotliLibrary", "br", [](auto b) { return brotliCompress(b, 9); }},
                      Encoder{"zstdLibrary", "zstd", [](auto b) { return zstdCompress(b, 12); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContentEncodingDecoder, CodingNamesIgnoreCaseButNotSpaces) {
    const std::string original = textPayload(5000);
    EXPECT_EQ(decode(zlibCompress(original, 31), "GZIP", kMiB), original);
    EXPECT_EQ(decode(zlibCompress(original, -15), "Deflate", kMiB), original);
    EXPECT_EQ(decode(zstdCompress(original), "ZStd", kMiB), original);

    EXPECT_EQ(errorOf([&] { decode(zlibCompress(original, 31), " gzip", kMiB); }),
              DecodeError::unsupportedEncoding(" gzip"));
    EXPECT_EQ(errorOf([&] { decode(original, "Compress", kMiB); }), DecodeError::unsupportedEncoding("Compress"));
}

TEST(ContentEncodingDecoder, SecondGzipMemberIsIgnored) {
    const std::string body = zlibCompress("first member", 31) + zlibCompress("second member", 31);
    EXPECT_EQ(decode(body, "gzip", kMiB), "first member");

    // The size in the last trailer belongs to the second member, far from the first's.
    const std::string large = textPayload(3 * kMiB);
    EXPECT_EQ(decode(zlibCompress(large, 31) + zlibCompress("tiny", 31), "gzip", 4 * kMiB), large);
    EXPECT_EQ(decode(zlibCompress("tiny", 31) + zlibCompress(large, 31), "gzip", 4 * kMiB), "tiny");
}

TEST(ContentEncodingDecoder, ZstdFramesInARowDecodeToTheirConcatenation) {
    const std::string body = zstdCompress("first frame, ") + compressWithTool("zstd -c -q", "second frame");
    EXPECT_EQ(decode(body, "zstd", kMiB), "first frame, second frame");
}

TEST(ContentEncodingDecoder, OutputOfExactlyTheLimitIsAcceptedOneByteLessIsNot) {
    const std::string original = textPayload(200'000);
    const auto size = static_cast<std::int64_t>(original.size());
    const std::pair<const char*, std::string> bodies[] = {
        {"gzip", compressWithTool("gzip -c", original)},
        {"deflate", zlibCompress(original, 15)},
        {"br", compressWithTool("brotli -c -q 6", original)},
        {"zstd", compressWithTool("zstd -c -q", original)},
    };
    for (const auto& [coding, body] : bodies) {
        EXPECT_EQ(decode(body, coding, size), original) << coding;
        EXPECT_EQ(errorOf([&] { decode(body, coding, size - 1); }), DecodeError::outputSizeLimitExceeded()) << coding;
    }
}

TEST(ContentEncodingDecoder, BrotliBodiesWhoseRatioChangesAlongTheWayComeOutWhole) {
    // The result is sized from the ratio of the first piece the decoder
    // hands out; later parts that compress better or worse still fit.
    const std::string compressibleThenRandom = textPayload(6 * kMiB) + randomPayload(6 * kMiB);
    const std::string randomThenCompressible = randomPayload(5 * kMiB) + std::string(40 * kMiB, 'z');
    for (const std::string* original : {&compressibleThenRandom, &randomThenCompressible}) {
        const std::string encoded = brotliCompress(*original, 5);
        const auto size = static_cast<std::int64_t>(original->size());
        EXPECT_TRUE(decode(encoded, "br", kLargeLimit) == *original) << original->size();
        EXPECT_TRUE(decode(encoded, "br", size) == *original) << original->size();
        EXPECT_EQ(errorOf([&] { decode(encoded, "br", size - 1); }), DecodeError::outputSizeLimitExceeded());
    }
}

TEST(ContentEncodingDecoder, BombsStopAtTheLimit) {
    // 256 MiB of zeros each against a limit of 1 MiB.
    constexpr std::uint64_t kBombSize = std::uint64_t{256} << 20;
    const std::pair<const char*, std::string> bombs[] = {
        {"gzip", gzipBomb(kBombSize)},
        {"deflate", gzipBomb(kBombSize, 15)},  // no second reading as raw deflate
        {"br", brotliBomb(kBombSize)},
        {"zstd", zstdBomb(kBombSize)},
    };
    for (const auto& [coding, bomb] : bombs) {
        EXPECT_LT(bomb.size(), 2 * kMiB) << coding;
        EXPECT_EQ(errorOf([&] { decode(bomb, coding, kMiB); }), DecodeError::outputSizeLimitExceeded()) << coding;
    }
}

TEST(ContentEncodingDecoder, DamagedAndCutOffBodiesFail) {
    const std::string original = textPayload(100'000);
    const std::string gzip = compressWithTool("gzip -c", original);
    const std::string deflate = zlibCompress(original, 15);
    const std::string brotli = compressWithTool("brotli -c -q 6", original);
    const std::string zstd = compressWithTool("zstd -c -q", original);

    struct Case {
        const char* label;
        std::string body;
        std::string coding;
        DecodeError expected;
    };
    const Case cases[] = {
        {"gzip cut off", gzip.substr(0, gzip.size() / 2), "gzip", DecodeError::decompressionFailed("gzip")},
        {"gzip without trailer", gzip.substr(0, gzip.size() - 8), "X-Gzip", DecodeError::decompressionFailed("X-Gzip")},
        {"gzip damaged", damaged(gzip, gzip.size() / 3), "gzip", DecodeError::decompressionFailed("gzip")},
        {"deflate damaged", damaged(deflate, deflate.size() / 2), "deflate",
         DecodeError::decompressionFailed("deflate")},
        {"deflate cut off", deflate.substr(0, 100), "Deflate", DecodeError::decompressionFailed("Deflate")},
        {"not gzip at all", "plain text", "gzip", DecodeError::decompressionFailed("gzip")},
        {"br cut off", brotli.substr(0, brotli.size() / 2), "br", DecodeError::decompressionFailed("br")},
        {"br damaged", damaged(brotli, brotli.size() / 2), "br", DecodeError::decompressionFailed("br")},
        {"zstd cut off", zstd.substr(0, zstd.size() / 2), "zstd", DecodeError::decompressionFailed("zstd")},
        {"zstd header only", zstd.substr(0, 6), "zstd", DecodeError::decompressionFailed("zstd")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { decode(c.body, c.coding, kLargeLimit); }), c.expected) << c.label;
    }
}

TEST(ContentEncodingDecoder, DamagedBrotliIsADecodeFailureWhateverTheLimit) {
    const std::string brotli = damaged(brotliCompress(textPayload(50'000)), 40, 16);
    for (std::int64_t limit : {std::int64_t{1000}, 10 * kMiB, 300 * kMiB}) {
        EXPECT_EQ(errorOf([&] { decode(brotli, "br", limit); }), DecodeError::decompressionFailed("br")) << limit;
    }
}

TEST(ContentEncodingDecoder, DamagedZstdFrameNamesTheLibraryError) {
    const std::string zstd = compressWithTool("zstd -c -q", textPayload(100'000));
    const DecodeError error = errorOf([&] { decode(damaged(zstd, zstd.size() / 2, 32), "zstd", kLargeLimit); });
    EXPECT_EQ(error.kind(), DecodeError::Kind::decompressionFailed);
    EXPECT_TRUE(error.text().starts_with("zstd: ")) << error.text();
    EXPECT_GT(error.text().size(), 6u);
}

// A 14-byte frame that decodes to "hello" but asks for a 128 MiB window, and
// the same in zstd's format from before 1.0, which the library still decodes.
constexpr std::string_view kZstdHugeWindow("\x28\xb5\x2f\xfd\x00\x88\x29\x00\x00hello", 14);
constexpr std::string_view kZstdLegacyHugeWindow("\x27\xb5\x2f\xfd\x00\x88\x29\x00\x00hello", 14);

TEST(ContentEncodingDecoder, ZstdWindowsLargerThan8MiBFailBeforeAnyMemoryIsTaken) {
    const std::string original = textPayload(20'000);
    // From standard input the size is unknown, so the frame names the window.
    const std::string window8MiB = compressWithTool("zstd -c -q --long=23", original);
    EXPECT_EQ(decode(window8MiB, "zstd", kMiB), original);
    const std::string bodies[] = {compressWithTool("zstd -c -q --long=24", original), std::string(kZstdHugeWindow),
                                  std::string(kZstdLegacyHugeWindow), window8MiB + std::string(kZstdLegacyHugeWindow)};
    for (const std::string& body : bodies) {
        const DecodeError error = errorOf([&] { decode(body, "zstd", kMiB); });
        EXPECT_EQ(error.kind(), DecodeError::Kind::decompressionFailed);
        EXPECT_TRUE(error.text().starts_with("zstd: ")) << error.text();
    }
}

TEST(ContentEncodingDecoder, ErrorsReadAsTheirCaseInLogs) {
    EXPECT_STREQ(DecodeError::decompressionFailed("br").what(), "decompressionFailed(\"br\")");
    EXPECT_STREQ(DecodeError::unsupportedEncoding("compress").what(), "unsupportedEncoding(\"compress\")");
    EXPECT_STREQ(DecodeError::outputSizeLimitExceeded().what(), "outputSizeLimitExceeded");
}

}  // namespace
}  // namespace vyre
