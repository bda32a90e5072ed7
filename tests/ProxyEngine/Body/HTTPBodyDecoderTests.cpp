#include <gtest/gtest.h>

#include "BodyTestSupport.hpp"
#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"

namespace vyre {
namespace {

using namespace HTTPBodyDecoder;
using namespace vyre::testing;
using Kind = ContentType::Kind;

constexpr std::int64_t kLimit = 268'435'456;

SharedBytes bytes(std::string_view text) { return SharedBytes::copying(text); }

std::optional<DecodedBody> decodeWith(std::string_view body, std::optional<std::string_view> contentEncoding,
                                      std::optional<std::string_view> contentType = std::nullopt,
                                      ContentType known = Kind::unknown, std::int64_t limit = kLimit) {
    return decode(bytes(body), known, contentType, contentEncoding, limit);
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
    EXPECT_EQ(decode(std::optional<SharedBytes>(), Kind::json, "application/json", std::nullopt, kLimit), std::nullopt);
}

TEST(HTTPBodyDecoder, IdentityBodiesAreSharedNotCopied) {
    const SharedBytes body = bytes("plain text");
    const auto decoded = decode(body, Kind::unknown, "text/plain", "identity", kLimit);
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
    EXPECT_EQ(searchableData(bytes(gzippedJSON), "application/json", "gzip", 33'554'432)->view(), R"({"q":"needle"})");
    EXPECT_EQ(searchableData(bytes(gzippedJSON), std::nullopt, std::nullopt, 33'554'432)->view(),
              R"({"q":"needle"})");
    EXPECT_EQ(searchableData(bytes("plain text"), "multipart/form-data; boundary=x", std::nullopt, 1000), std::nullopt);
    EXPECT_EQ(searchableData(bytes("text"), "application/octet-stream", std::nullopt, 1000), std::nullopt);
    EXPECT_EQ(searchableData(bytes("text"), "image/svg", std::nullopt, 1000), std::nullopt);
    EXPECT_EQ(searchableData(bytes(std::string(50, '\x02')), std::nullopt, std::nullopt, 1000), std::nullopt);
    EXPECT_EQ(searchableData(bytes(gzippedJSON), "application/json", "br", 1000), std::nullopt);
    EXPECT_EQ(searchableData(bytes(gzippedJSON), "application/json", "gzip", 5), std::nullopt);
    EXPECT_EQ(searchableData(SharedBytes(), "text/plain", std::nullopt, 1000), std::nullopt);
    // Declared textual types keep control bytes; the body itself comes back, shared.
    const SharedBytes controls = bytes(std::string(50, '\x02'));
    EXPECT_EQ(searchableData(controls, "text/plain", std::nullopt, 1000)->data(), controls.data());
}

}  // namespace
}  // namespace vyre
