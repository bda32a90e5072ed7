#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"

using namespace vyre;

TEST(UUIDTest, RandomIsVersion4UppercaseAndUnique) {
    std::set<UUID> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = UUID::random();
        auto text = id.uuidString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
        EXPECT_EQ(UUID::parse(text), id);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

// What the database keeps (lower case) sorts by the time each id was made.
TEST(UUIDTest, TimeOrderedIsVersion7AndSortsByItsTime) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const UUID first = UUID::timeOrdered();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const UUID second = UUID::timeOrdered();
    const std::string text = first.uuidString();
    EXPECT_EQ(text[14], '7');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(UUID::parse(text), first);
    // The first 48 bits: the milliseconds since 1970.
    std::int64_t milliseconds = 0;
    for (std::size_t i = 0; i < 6; ++i) milliseconds = (milliseconds << 8) | first.bytes()[i];
    EXPECT_GE(milliseconds, before);
    EXPECT_LE(milliseconds, before + 60'000);
    EXPECT_LT(first.lowercaseString(), second.lowercaseString());
    EXPECT_NE(UUID::timeOrdered(), UUID::timeOrdered());
}

TEST(UUIDTest, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"E621E1F8C36C495A93FC0C247A3E6E5F", false},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", false},
        {"G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
        {"E621E1F8+C36C-495A-93FC-0C247A3E6E5F", false},
        {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto parsed = UUID::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (parsed) {
            std::string upper = c.text;
            for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(parsed->uuidString(), upper);
        }
    }
    EXPECT_TRUE(UUID::parse("00000000-0000-0000-0000-000000000000")->isZero());
    EXPECT_EQ(UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")->lowercaseString(),
              "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
}

TEST(UUIDTest, NameBasedIsSha256PrefixWithVersion5) {
    // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad
    auto id = UUID::nameBased("abc");
    EXPECT_EQ(id.uuidString(), "BA7816BF-8F01-5FEA-8141-40DE5DAE2223");
    EXPECT_EQ(UUID::nameBased("abc"), id);
    EXPECT_NE(UUID::nameBased(std::string("ab\0c", 4)), id);
    // Bytes after a NUL count: inputs are joined with NUL separators by callers.
    EXPECT_NE(UUID::nameBased(std::string("a\0b", 3)), UUID::nameBased(std::string("a\0c", 3)));
}

TEST(ClockTest, ClocksAdvanceAndDatesUseTheReferenceEpoch) {
    auto c1 = ContinuousClock::now();
    auto s1 = SuspendingClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(ContinuousClock::now(), c1);
    EXPECT_GT(SuspendingClock::now(), s1);

    EXPECT_DOUBLE_EQ(Date::fromUnixTime(978307200.0).timeIntervalSinceReferenceDate, 0.0);
    EXPECT_DOUBLE_EQ(Date{0}.unixTime(), 978307200.0);
    // 2026 lies about 788 million seconds after 2001.
    auto now = Date::now().timeIntervalSinceReferenceDate;
    EXPECT_GT(now, 7.8e8);
    EXPECT_LT(now, 1.5e9);
    EXPECT_LT(Date{1}, Date{2});
    EXPECT_DOUBLE_EQ(Date{10}.addingSeconds(2.5).secondsSince(Date{10}), 2.5);
}
