#include <gtest/gtest.h>

#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"
#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "WorkspaceDatabase.hpp"

namespace vyre {
namespace {

const UUID kSpace = *UUID::parse("C0FFEE00-1234-4ABC-8DEF-0123456789AB");

ProxyConfiguration custom() { return {8888, "127.0.0.1", false, 4096, {"api.example.com"}, 2}; }

TEST(ConfigurationStore, AnEmptyDatabaseGivesTheDefaultsAndGainsNoRow) {
    test::WorkspaceDatabase workspace;
    const ConfigurationStore store(workspace.pool);
    const ProxyConfiguration loaded = store.loadConfiguration();
    EXPECT_EQ(loaded.port, 9090);
    EXPECT_EQ(loaded.bindAddress, "0.0.0.0");
    EXPECT_TRUE(loaded.mitmEnabled);
    EXPECT_EQ(loaded.maxBodyCaptureSize, 10'485'760);
    EXPECT_TRUE(loaded.inspectedHosts.empty());
    EXPECT_EQ(loaded.maxPortRetries, 10);
    EXPECT_EQ(store.loadActiveSpaceId(), Space::defaultID);
    EXPECT_EQ(workspace.count<ConfigurationRecord>(), 0);
}

TEST(ConfigurationStore, EachSettingIsWrittenWithoutLosingTheOther) {
    struct Case {
        std::string name;
        std::vector<std::function<void(const ConfigurationStore&)>> writes;
        ProxyConfiguration configuration;
        UUID activeSpace;
    };
    const auto saveConfiguration = [](const ConfigurationStore& s) { s.saveConfiguration(custom()); };
    const auto saveSpace = [](const ConfigurationStore& s) { s.saveActiveSpaceId(kSpace); };
    const auto persistConfiguration = [](const ConfigurationStore& s) { s.persistConfiguration(custom()); };
    const auto persistSpace = [](const ConfigurationStore& s) { s.persistActiveSpaceId(kSpace); };
    const std::vector<Case> cases = {
        {"configuration alone", {saveConfiguration}, custom(), Space::defaultID},
        {"Space alone", {saveSpace}, ProxyConfiguration::coreDefault(), kSpace},
        {"configuration, then Space", {saveConfiguration, saveSpace}, custom(), kSpace},
        {"Space, then configuration", {persistSpace, persistConfiguration}, custom(), kSpace},
        {"twice the same", {saveConfiguration, persistConfiguration}, custom(), Space::defaultID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WorkspaceDatabase workspace;
        workspace.addSpace(kSpace);
        const ConfigurationStore store(workspace.pool);
        for (const auto& write : c.writes) write(store);
        EXPECT_EQ(store.loadConfiguration(), c.configuration);
        EXPECT_EQ(store.loadActiveSpaceId(), c.activeSpace);
        const auto rows = workspace.rows<ConfigurationRecord>();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].id, 1);
    }
}

TEST(ConfigurationStore, ARefusedWriteIsLoggedBySaveAndThrownByPersist) {
    test::WorkspaceDatabase workspace;
    workspace.addSpace(kSpace);
    const ConfigurationStore store(workspace.pool);
    store.saveActiveSpaceId(kSpace);
    workspace.refuse("UPDATE", "configurationRecords");
    {
        test::LogCapture log;
        EXPECT_NO_THROW(store.saveConfiguration(custom()));
        EXPECT_TRUE(log.contains("ConfigurationStore"));
        EXPECT_TRUE(log.contains("Failed to save configuration: "));
    }
    EXPECT_THROW(store.persistConfiguration(custom()), DatabaseError);
    EXPECT_THROW(store.persistActiveSpaceId(Space::defaultID), DatabaseError);
    EXPECT_EQ(store.loadConfiguration(), ProxyConfiguration::coreDefault());
    EXPECT_EQ(store.loadActiveSpaceId(), kSpace);
}

// An active Space id that names no Space is refused as the Space store
// refuses one, and nothing is written: else the core finds no such Space and
// goes on in the default one.
TEST(ConfigurationStore, AnActiveSpaceThatIsNoSpaceIsRefusedAndChangesNothing) {
    const UUID unknown = *UUID::parse("0BADC0DE-0000-4000-8000-000000000001");
    for (const bool withRow : {false, true}) {
        SCOPED_TRACE(withRow ? "a row" : "no row yet");
        test::WorkspaceDatabase workspace;
        workspace.addSpace(kSpace);
        const ConfigurationStore store(workspace.pool);
        if (withRow) store.persistActiveSpaceId(kSpace);
        const auto before = workspace.rows<ConfigurationRecord>();
        try {
            store.persistActiveSpaceId(unknown);
            ADD_FAILURE() << "an unknown Space was made active";
        } catch (const SpacePersistenceError& error) {
            EXPECT_EQ(error.value(), SpacePersistenceError::Case::spaceUnavailable);
        }
        {
            test::LogCapture log;
            store.saveActiveSpaceId(unknown);
            EXPECT_TRUE(log.contains("Failed to save active space id: The Space is no longer available."));
        }
        EXPECT_EQ(workspace.rows<ConfigurationRecord>(), before);
        // The default Space is always there to go back to.
        store.persistActiveSpaceId(Space::defaultID);
        EXPECT_EQ(store.loadActiveSpaceId(), Space::defaultID);
    }
}

TEST(ConfigurationStore, AnUnreadableRowGivesTheDefaultsAndALogLine) {
    test::WorkspaceDatabase workspace;
    const ConfigurationStore store(workspace.pool);
    store.saveConfiguration(custom());
    // A row whose active Space is no UUID does not decode.
    workspace.pool->write([](Database& db) { db.execute(R"(UPDATE "configurationRecords" SET "activeSpaceId" = 'nope')"); });
    test::LogCapture log;
    EXPECT_EQ(store.loadConfiguration(), ProxyConfiguration::coreDefault());
    EXPECT_EQ(store.loadActiveSpaceId(), Space::defaultID);
    EXPECT_TRUE(log.contains("Failed to load configuration: "));
    EXPECT_TRUE(log.contains("Failed to load active space id: "));
}

}  // namespace
}  // namespace vyre
