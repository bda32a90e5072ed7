#include <gtest/gtest.h>

#include "ProxyEngine/Body/SensitiveHeaderClassifier.hpp"

namespace vyre {
namespace {

using SensitiveHeaderClassifier::isSensitive;
using SensitiveHeaderClassifier::maskedValue;

TEST(SensitiveHeaderClassifier, NamesAndSuffixes) {
    for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "SET-COOKIE", "X-Api-Key", "APIKEY",
                             "api-key", "X-XSRF-Token", "X-Upload-Token", "Client-Secret", "X-Signature",
                             "X-Db-Password", "X-Service-Credentials", "Aws-Credential"}) {
        EXPECT_TRUE(isSensitive(name)) << name;
    }
    for (const char* name : {"Key", "Token", "Signature", "authorization ", " cookie", "Content-Type", "X-Tokens",
                             "Accept", ""}) {
        EXPECT_FALSE(isSensitive(name)) << name;
    }
    EXPECT_EQ(SensitiveHeaderClassifier::sensitiveHeaderNames().size(), 13u);
}

TEST(SensitiveHeaderClassifier, MaskShowsOnlyTheLength) {
    const std::string bullet = "\u2022";
    auto bullets = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += bullet;
        return out;
    };
    EXPECT_EQ(maskedValue(""), "(empty)");
    EXPECT_EQ(maskedValue("x"), bullets(4) + "  1 chars");
    EXPECT_EQ(maskedValue(std::string(10, 'a')), bullets(4) + "  10 chars");
    EXPECT_EQ(maskedValue(std::string(15, 'a')), bullets(4) + "  15 chars");
    EXPECT_EQ(maskedValue(std::string(16, 'a')), bullets(4) + "  16 chars");
    EXPECT_EQ(maskedValue(std::string(20, 'a')), bullets(5) + "  20 chars");
    EXPECT_EQ(maskedValue(std::string(36, 'a')), bullets(8) + "  36 chars");
    EXPECT_EQ(maskedValue(std::string(400, 'a')), bullets(8) + "  400 chars");
    // Characters as people count them: e + combining acute is one, so is a flag.
    std::string accented;
    for (int i = 0; i < 20; ++i) accented += "e\u0301";
    EXPECT_EQ(maskedValue(accented), bullets(5) + "  20 chars");
    EXPECT_EQ(maskedValue("\U0001F1E9\U0001F1EA\U0001F1E9\U0001F1EA"), bullets(4) + "  2 chars");
}

}  // namespace
}  // namespace vyre
