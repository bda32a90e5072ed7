#include <gtest/gtest.h>

#include "Platform/Foundation/Base64.hpp"

using namespace vyre;

TEST(Base64, EncodesRFC4648Vectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string_view("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64Encoded(bytes), text);
        EXPECT_EQ(base64Decoded(text), std::string(bytes)) << text;
    }
}

TEST(Base64, DecodingIsStrict) {
    for (std::string_view bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Z===", "Zg=a", "Zm=v", "Zm9-", "Zg==Zg=="}) {
        EXPECT_EQ(base64Decoded(bad), std::nullopt) << bad;
    }
}
