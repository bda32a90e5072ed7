#include <gtest/gtest.h>

#include <stdexcept>

#include "BodyTestSupport.hpp"
#include "ProxyEngine/Body/StreamingContentDecoder.hpp"

namespace vyre {
namespace {

using ContentEncodingDecoder::DecodeError;
using namespace vyre::testing;

constexpr std::size_t kPieceSize = 65536;

struct Decoded {
    std::string bytes;
    std::size_t largestPiece = 0;
    std::size_t pieces = 0;
};

// Feeds `body` in chunks of `chunkSize` bytes, then finishes.
Decoded decodeInChunks(std::initializer_list<std::string_view> encodings, std::string_view body,
                       std::size_t chunkSize) {
    StreamingContentDecoder decoder(encodings);
    Decoded out;
    for (std::size_t offset = 0; offset < body.size(); offset += chunkSize) {
        decoder.decode(body.substr(offset, chunkSize), [&](std::string_view piece) {
            out.bytes.append(piece);
            out.largestPiece = std::max(out.largestPiece, piece.size());
            ++out.pieces;
        });
    }
    decoder.finish();
    return out;
}

class StreamingRealEncoders : public ::testing::TestWithParam<Encoder> {};

TEST_P(StreamingRealEncoders, DecodeInPiecesOfAnySize) {
    const Encoder& fixture = GetParam();
    const std::string original = textPayload(700'000) + randomPayload(70'000);
    const std::string encoded = fixture.encode(original);
    for (std::size_t chunkSize : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000},
                                  std::size_t{65536}, encoded.size()}) {
        const Decoded decoded = decodeInChunks({fixture.coding}, encoded, chunkSize);
        EXPECT_EQ(decoded.bytes, original) << fixture.name << " in chunks of " << chunkSize;
        EXPECT_LE(decoded.largestPiece, kPieceSize) << fixture.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codings, StreamingRealEncoders,
    ::testing::Values(Encoder{"gzipTool", "gzip", [](auto b) { return compressWithTool("gzip -c -6", b); }},
                      Encoder{"xGzip", "x-gzip", [](auto b) { return zlibCompress(b, 31, 9); }},
                      Encoder{"brotliTool", "br", [](auto b) { return compressWithTool("brotli -c -q 9", b); }},
                      Encoder{"zstdTool", "zstd", [](auto b) { return compressWithTool("zstd -c -q", b); }},
                      Encoder{"deflateZlib", "deflate", [](auto b) { return zlibCompress(b, 15); }},
                      Encoder{"deflateRaw", "deflate", [](auto b) { return zlibCompress(b, -15); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamingContentDecoder, StagesUndoCodingsLastAppliedFirst) {
    const std::string original = textPayload(300'000);
    // Served as "Content-Encoding: gzip, br": gzipped, then brotli-compressed.
    const std::string body = compressWithTool("brotli -c -q 6", compressWithTool("gzip -c", original));
    EXPECT_EQ(decodeInChunks({"gzip, br"}, body, 1000).bytes, original);
    EXPECT_EQ(decodeInChunks({"gzip", "br"}, body, 3).bytes, original);

    const std::string triple = zstdCompress(zlibCompress(compressWithTool("brotli -c -q 6", original), -15));
    EXPECT_EQ(decodeInChunks({" BR ,", "Deflate", "identity, zstd"}, triple, 4096).bytes, original);
}

TEST(StreamingContentDecoder, NamesAreTrimmedAndLowercased) {
    const std::string body = zlibCompress("mixed case", 31);
    EXPECT_EQ(decodeInChunks({" GZip\t"}, body, 5).bytes, "mixed case");
    StreamingContentDecoder decoder({" GZip "});
    EXPECT_EQ(decoder.stageCount(), 1u);
}

TEST(StreamingContentDecoder, IdentityAndEmptyValuesPassChunksThrough) {
    StreamingContentDecoder decoder({"identity", "", " , ,", "IDENTITY"});
    EXPECT_EQ(decoder.stageCount(), 0u);
    std::string out;
    decoder.decode("raw ", out);
    decoder.decode("bytes", out);
    EXPECT_EQ(out, "raw bytes");
    EXPECT_NO_THROW(decoder.finish());
}

TEST(StreamingContentDecoder, UnknownCodingsFailAtConstruction) {
    EXPECT_EQ(errorOf([] { StreamingContentDecoder({"compress"}); }), DecodeError::unsupportedEncoding("compress"));
    // Built from the last name to the first: the last unknown one is reported.
    EXPECT_EQ(errorOf([] { StreamingContentDecoder({"Compress, gzip", " Pack200-Gzip "}); }),
              DecodeError::unsupportedEncoding("pack200-gzip"));
}

TEST(StreamingContentDecoder, DeflateWrapperIsToldFromTheFirstTwoBytes) {
    const std::string wrapped = zlibCompress("zlib wrapped", 15, 6);
    ASSERT_EQ(static_cast<unsigned char>(wrapped[0]), 0x78);
    ASSERT_EQ(static_cast<unsigned char>(wrapped[1]), 0x9C);
    EXPECT_EQ(decodeInChunks({"deflate"}, wrapped, 1).bytes, "zlib wrapped");

    // A stored block whose first byte has the low four bits 8 (padding bits
    // set), but 0x08 0x05 is no multiple of 31: raw deflate.
    const std::string raw("\x08\x05\x00\xFA\xFF" "hello" "\x01\x00\x00\xFF\xFF", 15);
    EXPECT_EQ(decodeInChunks({"deflate"}, raw, 1).bytes, "hello");
    EXPECT_EQ(decodeInChunks({"deflate"}, raw, raw.size()).bytes, "hello");
}

TEST(StreamingContentDecoder, FirstDeflateByteAloneGivesNoOutput) {
    const std::string body = zlibCompress(textPayload(10'000), -15);
    StreamingContentDecoder decoder({"deflate"});
    std::string out;
    decoder.decode(body.substr(0, 1), out);
    EXPECT_TRUE(out.empty());
    decoder.decode(body.substr(1), out);
    decoder.finish();
    EXPECT_EQ(out, textPayload(10'000));
}

TEST(StreamingContentDecoder, ConcatenatedStreams) {
    const std::string gzipMembers = zlibCompress("first member, ", 31) + compressWithTool("gzip -c", "second member");
    EXPECT_EQ(decodeInChunks({"gzip"}, gzipMembers, 3).bytes, "first member, second member");
    EXPECT_EQ(decodeInChunks({"gzip"}, gzipMembers, gzipMembers.size()).bytes, "first member, second member");

    const std::string zstdFrames = zstdCompress("first frame, ") + compressWithTool("zstd -c -q", "second frame");
    EXPECT_EQ(decodeInChunks({"zstd"}, zstdFrames, 5).bytes, "first frame, second frame");

    const std::string zlibStreams = zlibCompress("one", 15) + zlibCompress("two", 15);
    for (std::size_t chunk : {std::size_t{1}, zlibStreams.size()}) {
        EXPECT_EQ(errorOf([&] { decodeInChunks({"deflate"}, zlibStreams, chunk); }),
                  DecodeError::decompressionFailed("deflate"));
    }
}

TEST(StreamingContentDecoder, BytesAfterTheBrotliStreamFail) {
    const std::string brotli = compressWithTool("brotli -c", "complete");
    EXPECT_EQ(errorOf([&] { decodeInChunks({"br"}, brotli + "x", brotli.size() + 1); }),
              DecodeError::decompressionFailed("br trailing bytes"));

    StreamingContentDecoder decoder({"br"});
    std::string out;
    decoder.decode(brotli, out);
    EXPECT_EQ(out, "complete");
    EXPECT_EQ(errorOf([&] { decoder.decode("later", out); }), DecodeError::decompressionFailed("br trailing bytes"));
}

TEST(StreamingContentDecoder, CutOffStreamsDecodeWhatArrivedThenFailAtFinish) {
    const std::string original = textPayload(200'000);
    const std::pair<const char*, std::string> bodies[] = {
        {"gzip", compressWithTool("gzip -c", original)},
        {"deflate", zlibCompress(original, -15)},
        {"br", compressWithTool("brotli -c -q 6", original)},
        {"zstd", compressWithTool("zstd -c -q", original)},
    };
    for (const auto& [coding, body] : bodies) {
        StreamingContentDecoder decoder({coding});
        std::string out;
        decoder.decode(std::string_view(body).substr(0, body.size() - 8), out);
        EXPECT_FALSE(out.empty()) << coding;
        EXPECT_TRUE(std::string_view(original).starts_with(out)) << coding;
        EXPECT_EQ(errorOf([&] { decoder.finish(); }),
                  DecodeError::decompressionFailed("Truncated compressed event stream"))
            << coding;

        StreamingContentDecoder empty({coding});
        EXPECT_EQ(errorOf([&] { empty.finish(); }),
                  DecodeError::decompressionFailed("Truncated compressed event stream"))
            << coding;
    }
}

TEST(StreamingContentDecoder, DamagedDataFailsWithTheCodingName) {
    const std::string original = textPayload(200'000);
    const std::string gzip = compressWithTool("gzip -c", original);
    const std::string brotli = compressWithTool("brotli -c -q 6", original);
    const std::string zstd = compressWithTool("zstd -c -q", original);
    EXPECT_EQ(errorOf([&] { decodeInChunks({"x-gzip"}, damaged(gzip, gzip.size() / 2), 1000); }),
              DecodeError::decompressionFailed("x-gzip"));
    EXPECT_EQ(errorOf([&] { decodeInChunks({"gzip"}, "not gzip data", 4); }),
              DecodeError::decompressionFailed("gzip"));
    EXPECT_EQ(errorOf([&] { decodeInChunks({"br"}, damaged(brotli, 16, 64), 1000); }),
              DecodeError::decompressionFailed("br"));
    EXPECT_EQ(errorOf([&] { decodeInChunks({"br"}, "not brotli data at all", 3); }),
              DecodeError::decompressionFailed("br"));
    EXPECT_EQ(errorOf([&] { decodeInChunks({"zstd"}, damaged(zstd, zstd.size() / 2, 32), 1000); }),
              DecodeError::decompressionFailed("zstd"));
}

TEST(StreamingContentDecoder, AReceiverThatThrowsStopsABombEarly) {
    struct TooMuch : std::runtime_error {
        TooMuch() : std::runtime_error("too much") {}
    };
    constexpr std::size_t kEnough = 1 << 20;
    const std::pair<const char*, std::string> bombs[] = {
        {"gzip", gzipBomb(std::uint64_t{256} << 20)},
        {"br", brotliBomb(std::uint64_t{256} << 20)},
        {"zstd", zstdBomb(std::uint64_t{256} << 20)},
    };
    for (const auto& [coding, bomb] : bombs) {
        StreamingContentDecoder decoder({coding});
        std::size_t received = 0;
        auto receiver = [&](std::string_view piece) {
            received += piece.size();
            if (received > kEnough) throw TooMuch();
        };
        EXPECT_THROW(decoder.decode(bomb, receiver), TooMuch) << coding;
        EXPECT_LE(received, kEnough + kPieceSize) << coding;
    }
}

TEST(StreamingContentDecoder, ZstdWindowsLargerThan8MiBFail) {
    const std::string original = textPayload(20'000);
    const std::string window8MiB = compressWithTool("zstd -c -q --long=23", original);
    // A 14-byte frame that decodes to "hello" but asks for a 128 MiB window, and
    // the same in zstd's format from before 1.0, which the library still decodes.
    const std::string hugeWindow("\x28\xb5\x2f\xfd\x00\x88\x29\x00\x00hello", 14);
    const std::string legacy("\x27\xb5\x2f\xfd\x00\x88\x29\x00\x00hello", 14);
    const std::string bodies[] = {compressWithTool("zstd -c -q --long=24", original), hugeWindow, legacy,
                                  window8MiB + legacy, "\x28" + legacy};
    for (std::size_t chunkSize : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        EXPECT_EQ(decodeInChunks({"zstd"}, window8MiB, chunkSize).bytes, original);
        for (const std::string& body : bodies) {
            EXPECT_EQ(errorOf([&] { decodeInChunks({"zstd"}, body, chunkSize); }),
                      DecodeError::decompressionFailed("zstd"))
                << chunkSize;
        }
    }
}

TEST(StreamingContentDecoder, ChainsOfMoreThanEightCodingsAreRefused) {
    std::string body = "x";
    for (int i = 0; i < 8; ++i) body = zlibCompress(body, 31, 0);
    EXPECT_EQ(decodeInChunks({"gzip, gzip, gzip, gzip", "identity", "gzip, gzip, gzip, gzip"}, body, 7).bytes, "x");

    const DecodeError tooMany = DecodeError::decompressionFailed("Too many content codings");
    EXPECT_EQ(errorOf([] { StreamingContentDecoder({"gzip, gzip, gzip, gzip, gzip, gzip, gzip, gzip", "br"}); }),
              tooMany);
    // What once exhausted the stack: a header naming gzip 8000 times.
    std::string header = "gzip";
    for (int i = 1; i < 8000; ++i) header += ", gzip";
    EXPECT_EQ(errorOf([&] { StreamingContentDecoder({std::string_view(header)}); }), tooMany);
}

TEST(StreamingContentDecoder, ABigChunkReachesTheReceiverInBoundedPieces) {
    const std::string original(1'000'000, 'a');
    const Decoded decoded = decodeInChunks({"gzip"}, zlibCompress(original, 31), 1 << 20);
    EXPECT_EQ(decoded.bytes, original);
    EXPECT_EQ(decoded.largestPiece, kPieceSize);
    EXPECT_GE(decoded.pieces, 16u);
}

}  // namespace
}  // namespace vyre
