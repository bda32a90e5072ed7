#include <gtest/gtest.h>

#include <stdlib.h>

#include "MCPTestSupport.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class VyrePreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", folder_.file("config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", folder_.file("admin").c_str(), 1);
    }
    void store(std::string_view key, JSONValue value) { VyrePreferences::domain().setValue(key, std::move(value)); }

    TemporaryFolder folder_;
};

}  // namespace

TEST_F(VyrePreferencesTest, ReadsEachKeyWithItsDefaultWhenAbsentOrOfAnotherType) {
    EXPECT_EQ(VyrePreferences::domain().name(), "com.vyre.Vyre");
    EXPECT_FALSE(VyrePreferences::isMCPEnabled());
    EXPECT_TRUE(VyrePreferences::coreOwnsDatabase());
    EXPECT_TRUE(VyrePreferences::boolean(VyrePreferences::mcpRedactSecretsKey, true));
    EXPECT_TRUE(VyrePreferences::stringArray(VyrePreferences::mcpExtraRedactedHeadersKey).empty());

    store(VyrePreferences::mcpEnabledKey, "true");
    store(VyrePreferences::coreOwnsDatabaseKey, "false");
    store(VyrePreferences::mcpExtraRedactedHeadersKey, JSONArray{"x-a", 5});
    store(VyrePreferences::mcpAllowControlKey, 1);
    EXPECT_FALSE(VyrePreferences::isMCPEnabled());
    EXPECT_TRUE(VyrePreferences::coreOwnsDatabase());
    EXPECT_TRUE(VyrePreferences::stringArray(VyrePreferences::mcpExtraRedactedHeadersKey).empty());
    EXPECT_FALSE(VyrePreferences::boolean(VyrePreferences::mcpAllowControlKey, false));

    store(VyrePreferences::mcpEnabledKey, true);
    store(VyrePreferences::coreOwnsDatabaseKey, false);
    store(VyrePreferences::mcpExtraRedactedHeadersKey, JSONArray{"x-a", "x-b"});
    EXPECT_TRUE(VyrePreferences::isMCPEnabled());
    EXPECT_FALSE(VyrePreferences::coreOwnsDatabase());
    EXPECT_EQ(VyrePreferences::stringArray(VyrePreferences::mcpExtraRedactedHeadersKey),
              (std::vector<std::string>{"x-a", "x-b"}));
    EXPECT_FALSE(VyrePreferences::isForced(VyrePreferences::mcpEnabledKey));
}
