#include <gtest/gtest.h>

#include <filesystem>

#include "HostTestSupport.hpp"
#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreCoreKit/Host/CoreDatabaseSetup.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"

namespace vyre {
namespace {

class CoreDatabaseSetupTest : public ::testing::Test {
protected:
    CoreDatabaseSetupTest() { testing::mainExecutor(); }

    void prepare(bool ownsDatabase) {
        auto database = std::make_shared<CoreDatabase>([path = path_] { return VyreDatabase::openDatabase(path); });
        testing::await([database, ownsDatabase] { return CoreDatabaseSetup::prepare(database, ownsDatabase); });
    }
    std::optional<ConfigurationRecord> row() const {
        return VyreDatabase::openDatabase(path_)->read([](Database& db) { return ConfigurationStore::row(db); });
    }

    test::ScratchFolder folder_;
    std::filesystem::path path_ = folder_.path() / "Vyre.sqlite";
};

TEST_F(CoreDatabaseSetupTest, AMissingDatabaseIsCreatedWithTheDefaultConfigurationAndSpace) {
    prepare(true);
    ASSERT_TRUE(std::filesystem::exists(path_));
    const auto stored = row();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->configuration(), ProxyConfiguration::coreDefault());
    EXPECT_EQ(stored->activeSpaceId, Space::defaultID);
    const auto space = VyreDatabase::openDatabase(path_)->read(
        [](Database& db) { return findRecord<SpaceRecord>(db, Space::defaultID); });
    EXPECT_TRUE(space);
}

TEST_F(CoreDatabaseSetupTest, AStoredConfigurationIsKept) {
    const UUID other = UUID::random();
    auto configuration = testing::loopbackConfiguration(8888);
    VyreDatabase::openDatabase(path_)->write([&](Database& db) {
        ConfigurationStore::writeConfiguration(configuration, db);
        ConfigurationStore::writeActiveSpaceId(other, db);
    });
    prepare(true);
    const auto stored = row();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->configuration(), configuration);
    EXPECT_EQ(stored->activeSpaceId, other);
}

TEST_F(CoreDatabaseSetupTest, NothingIsCreatedWhileTheCoreDoesNotOwnTheDatabase) {
    prepare(false);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(CoreDatabaseSetupTest, AFailureIsLoggedAndTheStartGoesOn) {
    path_ = folder_.path() / "missing-folder" / "Vyre.sqlite";
    prepare(true);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace vyre
