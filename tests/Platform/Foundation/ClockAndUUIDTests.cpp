#include <gtest/gtest.h>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"

using namespace vyre;

TEST(UUIDTest, RandomIsVersion4AndUppercase) {
    auto id = UUID::random();
    auto text = id.uuidString();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(text.find_first_of("89AB", 19), std::string::npos);
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(UUID::parse(text), id);
    EXPECT_NE(UUID::random(), id);
}
