#include <gtest/gtest.h>

#include <ctime>

#include "VyrePersistence/Capture/CaptureMetadata.hpp"

namespace vyre {
namespace {

// The local date and time to the minute, as the C library gives it.
std::string localMinute(Date date) {
    const std::time_t seconds = static_cast<std::time_t>(date.unixTime());
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

TEST(CaptureMetadata, BlankFieldsMeanNothingGiven) {
    struct Case {
        std::string text;
        std::optional<std::string> normalized;
    };
    const std::vector<Case> cases = {
        {"  Login flow \n", "Login flow"},
        {" \t\n\r", std::nullopt},
        {"\u00a0\u2028\u2029\u0085", std::nullopt},
        {"first line\nsecond line", "first line\nsecond line"},
        {"\u00a0inner  spaces\u00a0", "inner  spaces"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CaptureMetadata metadata{c.text, {}, c.text, c.text, c.text};
        EXPECT_EQ(metadata.normalizedEnvironment(), c.normalized);
        EXPECT_EQ(metadata.normalizedDeviceLabel(), c.normalized);
        EXPECT_EQ(metadata.normalizedNotes(), c.normalized);
        if (c.normalized) {
            EXPECT_EQ(metadata.normalizedName(), *c.normalized);
        }
    }
}

TEST(CaptureMetadata, ABlankNameIsTheCaptureOfTheCurrentMinute) {
    const CaptureMetadata metadata{" \t\n", {}, {}, {}, {}};
    const Date before = Date::now();
    const std::string name = metadata.normalizedName();
    const Date after = Date::now();
    EXPECT_TRUE(name == "Capture " + localMinute(before) || name == "Capture " + localMinute(after)) << name;
    const Date fixed{791560700};  // a fixed instant, in local time
    EXPECT_EQ(CaptureMetadata::defaultName(fixed), "Capture " + localMinute(fixed));
}

TEST(CaptureMetadata, TagsKeepTheFirstSpellingOfEachCaseInsensitiveTag) {
    struct Case {
        std::vector<std::string> tags;
        std::vector<std::string> normalized;
    };
    const std::vector<Case> cases = {
        {{" a ", "A", "", "b", "a "}, {"a", "b"}},
        {{"Beta", "beta"}, {"Beta"}},
        {{"\u00a0", "two words"}, {"two words"}},
        {{"\u00c9t\u00e9", "\u00e9T\u00c9"}, {"\u00c9t\u00e9"}},  // case mapping beyond ASCII
        {{}, {}},
        {{" ", "\n"}, {}},
    };
    for (const auto& c : cases) {
        const CaptureMetadata metadata{"n", c.tags, {}, {}, {}};
        EXPECT_EQ(metadata.normalizedTags(), c.normalized);
    }
}

TEST(CaptureMetadata, EqualityComparesCanonicalTextAndTagOrder) {
    const CaptureMetadata composed{"Caf\u00e9", {"a", "b"}, {}, {}, {}};
    const CaptureMetadata decomposed{"Cafe\u0301", {"a", "b"}, {}, {}, {}};
    const CaptureMetadata reordered{"Caf\u00e9", {"b", "a"}, {}, {}, {}};
    EXPECT_EQ(composed, decomposed);
    EXPECT_FALSE(composed == reordered);
}

}  // namespace
}  // namespace vyre
