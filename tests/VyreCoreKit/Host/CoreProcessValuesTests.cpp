#include <gtest/gtest.h>

#include "Platform/JSON/JSONValue.hpp"
#include "VyreCoreKit/Host/CoreProcessValues.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;

TEST(CoreProcessValues, VersionString) {
    struct Case {
        const char* info;
        const char* version;
    };
    const Case cases[] = {
        {R"({"CFBundleShortVersionString":"2.1","CFBundleVersion":"417"})", "2.1 (417)"},
        {R"({"CFBundleShortVersionString":"2.1"})", "2.1"},
        {R"({"CFBundleVersion":"417"})", "dev (417)"},
        {R"({})", "dev"},
        {R"({"CFBundleShortVersionString":2.1,"CFBundleVersion":417})", "dev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        const JSONValue info = JSONValue::parse(c.info);
        EXPECT_EQ(CoreProcessValues::versionString(info.objectValue()), c.version);
    }
    EXPECT_EQ(CoreProcessValues::versionString(nullptr), "dev");
}

TEST(CoreProcessValues, IdleTimeout) {
    EXPECT_EQ(CoreProcessValues::idleTimeout(nullptr), 600s);
    EXPECT_EQ(CoreProcessValues::idleTimeout(""), 600s);
    EXPECT_EQ(CoreProcessValues::idleTimeout("2"), 2s);
    EXPECT_EQ(CoreProcessValues::idleTimeout("0.5"), 500ms);
    for (const char* refused : {"0", "-3", "ten", "3s", "nan", "inf"}) {
        EXPECT_EQ(CoreProcessValues::idleTimeout(refused), 600s) << refused;
    }
}

}  // namespace
}  // namespace vyre
