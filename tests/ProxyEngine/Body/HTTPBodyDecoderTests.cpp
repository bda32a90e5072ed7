#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "BodyTestSupport.hpp"
#include "GzipTestSupport.hpp"
#include "ProxyEngine/Body/BodyExcerpt.hpp"
#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"

namespace vyre {
namespace {

using namespace HTTPBodyDecoder;
using namespace vyre::testing;
using Kind = ContentType::Kind;

constexpr std::int64_t kLimit = 268'435'456;

SharedBytes bodyBytes(std::string_view text) { return SharedBytes::copying(text); }

std::optional<DecodedBody> decodeWith(std::string_view body, std::optional<std::string_view> contentEncoding,
                                      std::optional<std::string_view> contentType = std::nullopt,
                                      ContentType known = Kind::unknown, std::int64_t limit = kLimit) {
    return HTTPBodyDecoder::decode(bodyBytes(body), known, contentType, contentEncoding, limit);
}

TEST(HTTPBodyDecoder, ContentEncodingListsAreTrimmedLowercasedWithoutIdentity) {
    using List = std::vector<std::string>;
    EXPECT_EQ(contentEncodings(std::nullopt), List{});
    EXPECT_EQ(contentEncodings(""), List{});
    EXPECT_EQ(contentEncodings("gzip, identity"), List{"gzip"});
    EXPECT_EQ(contentEncodings(" GZIP ,"), List{"gzip"});
    EXPECT_EQ(contentEncodings("br,\tgzip\r\n, ,Identity"), (List{"br", "gzip"}));
}

TEST(HTTPBodyDecoder, CodingsAreUndoneLastFirstAndReported) {
    const std::string plain = R"({"message":"hello"})";
    // "br, gzip": brotli applied first, then gzip.
    const std::string body = compressWithTool("gzip -c", compressWithTool("brotli -c", plain));
    const auto decoded = decodeWith(body, "br, gzip");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->renderedData.view(), plain);
    EXPECT_EQ(decoded->rawData.view(), body);
    EXPECT_EQ(decoded->status, Status::decoded({"br", "gzip"}, false));
    EXPECT_EQ(decoded->decodingNote(), "Decoded br, gzip content-encoding.");
    EXPECT_EQ(decoded->decodedData(), decoded->renderedData);
    EXPECT_EQ(decoded->contentType, Kind::json);
}

TEST(HTTPBodyDecoder, GzipIsGuessedWhenNoCodingIsDeclared) {
    const std::string body = compressWithTool("gzip -c", "<html><head></head><body>hi</body></html>");
    const auto decoded = decodeWith(body, std::nullopt);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, Status::decoded({"gzip"}, true));
    EXPECT_EQ(decoded->decodingNote(), "Decoded gzip content-encoding (inferred from bytes).");
    EXPECT_EQ(decoded->contentType, Kind::html);

    const std::string corrupt = damaged(body, body.size() / 2, 8);
    const auto failed = decodeWith(corrupt, std::nullopt);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, Status::failed({"gzip"}));
    EXPECT_FALSE(failed->status.inferred);
    EXPECT_EQ(failed->renderedData.view(), corrupt);
    EXPECT_EQ(failed->decodedData(), std::nullopt);
    EXPECT_EQ(failed->decodingNote(), "Failed to decode Content-Encoding: gzip.");
}

TEST(HTTPBodyDecoder, UnsupportedAndFailedCodingsKeepTheRawBody) {
    const auto compress = decodeWith("raw bytes", "compress");
    ASSERT_TRUE(compress);
    EXPECT_EQ(compress->status, Status::unsupported({"compress"}));
    EXPECT_EQ(compress->decodingNote(), "Unsupported Content-Encoding: compress.");
    EXPECT_EQ(compress->decodedData(), std::nullopt);
    EXPECT_EQ(compress->renderedData.view(), "raw bytes");

    // The gzip stage succeeds, then compress is unsupported: still the raw body.
    const std::string gzipped = zlibCompress("plain", 31);
    const auto mixed = decodeWith(gzipped, "compress, gzip");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->status, Status::unsupported({"compress", "gzip"}));
    EXPECT_EQ(mixed->renderedData.view(), gzipped);

    // Over the limit is a failure like any other.
    const auto tooLarge =
        decodeWith(zlibCompress(std::string(5000, 'a'), 31), "gzip", std::nullopt, Kind::unknown, 4999);
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->status, Status::failed({"gzip"}));
    EXPECT_EQ(tooLarge->decodingNote(), "Failed to decode Content-Encoding: gzip.");
}

TEST(HTTPBodyDecoder, EmptyBodiesGiveNoResult) {
    EXPECT_EQ(decodeWith("", "gzip", "application/json"), std::nullopt);
    EXPECT_EQ(HTTPBodyDecoder::decode(std::optional<SharedBytes>(), Kind::json, "application/json", std::nullopt, kLimit),
              std::nullopt);
}

TEST(HTTPBodyDecoder, IdentityBodiesAreSharedNotCopied) {
    const SharedBytes body = bodyBytes("plain text");
    const auto decoded = HTTPBodyDecoder::decode(body, Kind::unknown, "text/plain", "identity", kLimit);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, Status::identity());
    EXPECT_EQ(decoded->decodingNote(), std::nullopt);
    EXPECT_EQ(decoded->renderedData.data(), body.data());
    EXPECT_EQ(decoded->decodedData(), body);
}

TEST(HTTPBodyDecoder, ContentTypeBySniffing) {
    const std::string fivePercentNul = std::string(95, 'a') + std::string(5, '\0');
    const std::string fourPercentControl = std::string(96, 'a') + std::string(4, '\x01');
    struct Case {
        std::string body;
        std::optional<std::string_view> contentType;
        ContentType known;
        ContentType expected;
    };
    const Case cases[] = {
        {"[1,2]", std::nullopt, Kind::unknown, Kind::json},
        {" {\"a\":1}", "application/x-unknown", Kind::unknown, Kind::json},
        {"hello", std::nullopt, Kind::unknown, Kind::plainText},
        {"42", std::nullopt, Kind::unknown, Kind::plainText},
        {fivePercentNul, std::nullopt, Kind::unknown, Kind::binary},
        {fourPercentControl, std::nullopt, Kind::unknown, Kind::plainText},
        {"  \n<!DOCTYPE HTML><p>x", "text/plain", Kind::unknown, Kind::html},
        {"<HTML lang=en>", std::nullopt, Kind::unknown, Kind::html},
        {"x <head> y <body>", std::nullopt, Kind::plainText, Kind::html},
        {"no markup", std::nullopt, Kind::plainText, Kind::plainText},
        {"[1,2]", std::nullopt, Kind::xml, Kind::xml},
        {"[1,2]", "text/csv", Kind::unknown, Kind::plainText},
        {"<html>", "application/json", Kind::unknown, Kind::json},
        {"\x89PNG\r\n", "image/png", Kind::unknown, ContentType::image("png")},
        {"<html>" + std::string(94, 'a') + std::string(6, '\0'), "text/plain", Kind::unknown, Kind::plainText},
    };
    for (const Case& c : cases) {
        const auto decoded = decodeWith(c.body, std::nullopt, c.contentType, c.known);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->contentType, c.expected) << c.body;
    }
}

TEST(HTTPBodyDecoder, SniffingLooksOnlyAtTheStart) {
    // Control bytes after the first 1,024 bytes do not count.
    EXPECT_TRUE(looksLikeText(std::string(1024, 'a') + std::string(1000, '\0')));
    EXPECT_TRUE(looksLikeText(std::string(51, '\0') + std::string(973, 'a')));
    EXPECT_FALSE(looksLikeText(std::string(52, '\0') + std::string(972, 'a')));
    EXPECT_TRUE(looksLikeText(""));
    // An HTML marker after the first 2,048 bytes is not seen.
    EXPECT_FALSE(looksLikeHTML(std::string(2048, ' ') + "<html>"));
    // A cut through a character inside the first 2,048 bytes does not hide the markers.
    EXPECT_TRUE(looksLikeHTML("<html>" + std::string(2041, 'a') + "\u00e9"));
    EXPECT_TRUE(looksLikeGzip("\x1f\x8b\x08"));
    EXPECT_FALSE(looksLikeGzip("\x1f\x8b"));
    EXPECT_FALSE(looksLikeGzip("\x1f\x8b\x09rest"));
}

TEST(HTTPBodyDecoder, SearchableData) {
    const std::string gzippedJSON = compressWithTool("gzip -c", R"({"q":"needle"})");
    EXPECT_EQ(searchableData(bodyBytes(gzippedJSON), "application/json", "gzip", 33'554'432)->view(), R"({"q":"needle"})");
    EXPECT_EQ(searchableData(bodyBytes(gzippedJSON), std::nullopt, std::nullopt, 33'554'432)->view(),
              R"({"q":"needle"})");
    EXPECT_EQ(searchableData(bodyBytes("plain text"), "multipart/form-data; boundary=x", std::nullopt, 1000), std::nullopt);
    EXPECT_EQ(searchableData(bodyBytes("text"), "application/octet-stream", std::nullopt, 1000), std::nullopt);
    EXPECT_EQ(searchableData(bodyBytes("text"), "image/svg", std::nullopt, 1000), std::nullopt);
    EXPECT_EQ(searchableData(bodyBytes(std::string(50, '\x02')), std::nullopt, std::nullopt, 1000), std::nullopt);
    EXPECT_EQ(searchableData(bodyBytes(gzippedJSON), "application/json", "br", 1000), std::nullopt);
    EXPECT_EQ(searchableData(bodyBytes(gzippedJSON), "application/json", "gzip", 5), std::nullopt);
    EXPECT_EQ(searchableData(SharedBytes(), "text/plain", std::nullopt, 1000), std::nullopt);
    // Declared textual types keep control bytes; the body itself comes back, shared.
    const SharedBytes controls = bodyBytes(std::string(50, '\x02'));
    EXPECT_EQ(searchableData(controls, "text/plain", std::nullopt, 1000)->data(), controls.data());
}

TEST(HTTPBodyDecoder, ExcerptsAnswerAsTheWholeDecodingDoes) {
    std::string longJSON = "  [";
    while (longJSON.size() < 1'200'000) longJSON += "12345,";
    longJSON += "0]";
    const std::string text = textPayload(1'200'000);
    const std::string noise = randomPayload(1'200'000);
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> contentEncoding;
        std::optional<std::string> contentType;
        std::int64_t limit = kLimit;
    } cases[] = {
        {"identity JSON", "[1,2]", std::nullopt, std::nullopt},
        {"identity binary", std::string("\x00\x01\x02\x89PNG", 7), std::nullopt, "application/octet-stream"},
        {"gzip JSON, declared", zlibCompress(text, 31), "gzip", "application/json; charset=utf-8"},
        {"gzip, guessed, unlabelled JSON", zlibCompress(longJSON, 31), std::nullopt, std::nullopt},
        {"gzip, blank head", zlibCompress(std::string(3000, ' ') + "{}", 31), "gzip", std::nullopt},
        {"gzip, unlabelled noise", zlibCompress(noise, 31, 1), "gzip", std::nullopt},
        {"br then gzip", zlibCompress(brotliCompress(text), 31), "br, gzip", "text/plain"},
        {"raw deflate", zlibCompress(text, -15), "deflate", "text/html"},
        {"gzip cut off", zlibCompress(text, 31).substr(0, 12'000), "gzip", "application/json"},
        {"unsupported", "abc", "compress", "text/plain"},
        {"past the limit", gzipOfRepeats(std::string(1 << 20, 'a'), 16), "gzip", "text/plain", 8 << 20},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const SharedBytes body = bodyBytes(test.body);
        const auto whole =
            HTTPBodyDecoder::decode(body, Kind::unknown, test.contentType, test.contentEncoding, test.limit);
        ASSERT_TRUE(whole);
        const std::string_view rendered = whole->renderedData.view();
        const std::uint64_t size = rendered.size();
        const bool textual = HTTPBodyText::isTextual(whole->contentType);
        const std::pair<std::uint64_t, std::uint64_t> stretches[] = {
            {0, 0}, {0, 10}, {5, 100}, {size > 3 ? size - 3 : 0, 10}, {size + 5, 4}, {1'100'000, 70'000}, {0, UINT64_MAX}};
        // Twice: a costly body is answered the second time from what the first showed.
        for (int round = 0; round < 2; ++round) {
            for (const auto& [offset, length] : stretches) {
                SCOPED_TRACE(std::to_string(round) + ": " + std::to_string(offset) + "+" + std::to_string(length));
                const auto part = excerpt(body, Kind::unknown, test.contentType, test.contentEncoding, test.limit, offset,
                                          length, true);
                ASSERT_TRUE(part);
                EXPECT_EQ(part->status, whole->status);
                EXPECT_EQ(part->contentType, whole->contentType);
                EXPECT_EQ(part->statusMessage(), whole->decodingNote());
                EXPECT_EQ(part->size, size);
                EXPECT_EQ(part->offset, offset);
                const std::string_view expected = offset < size ? rendered.substr(offset, length) : std::string_view();
                EXPECT_TRUE(part->bytes == expected) << part->bytes.size() << " bytes, not " << expected.size();
                if (textual) {
                    EXPECT_FALSE(part->sha256);
                } else {
                    ASSERT_TRUE(part->sha256);
                    std::string digest(SHA256_DIGEST_LENGTH, '\0');
                    SHA256(reinterpret_cast<const std::uint8_t*>(rendered.data()), rendered.size(),
                           reinterpret_cast<std::uint8_t*>(digest.data()));
                    EXPECT_EQ(*part->sha256, digest);
                }
            }
        }
    }
    EXPECT_EQ(excerpt(SharedBytes(), Kind::unknown, "text/plain", "gzip", kLimit, 0, 10, true), std::nullopt);
}

}  // namespace
}  // namespace vyre
