#include <gtest/gtest.h>

#include "Clients/SpaceAccessClient/Sources/SpacePersistenceClient.hpp"

namespace vyre {
namespace {

std::vector<UUID> idsOf(const std::vector<Space>& spaces) {
    std::vector<UUID> ids;
    for (const auto& space : spaces) ids.push_back(space.id);
    return ids;
}

TEST(SpacePersistenceClient, DefaultSpaceOnlyAnswersTheDefaultSpaceAndEchoesWhatItSaves) {
    const auto client = SpacePersistenceClient::defaultSpaceOnly();
    const std::vector<UUID> onlyDefault{Space::defaultID};
    const UUID other = UUID::random();
    EXPECT_EQ(idsOf(client.deletePersonalSpace(other)), onlyDefault);
    EXPECT_EQ(idsOf(client.deletePersonalSpace(Space::defaultID)), onlyDefault);
    EXPECT_EQ(idsOf(client.reloadSpaces()), onlyDefault);
    EXPECT_EQ(idsOf(client.reorderSpacePreferences({other, Space::defaultID})), onlyDefault);
    EXPECT_EQ(client.reloadSpaces().front().name, "Default");
    EXPECT_TRUE(client.reloadSpaceThemes().empty());
    client.saveActiveSpaceId(other);

    const Space given{other, "Staging", "#112233", 4, Date{700000000.0}, false};
    EXPECT_EQ(client.saveSpaceMetadata(given), given);
    EXPECT_EQ(client.createPersonalSpace(given, SharedBytes::copying("theme")), given);
    EXPECT_EQ(client.saveSpaceTheme(std::nullopt, other), std::nullopt);
    EXPECT_EQ(client.saveSpaceTheme(SharedBytes::copying("{\"accent\":1}"), other), SharedBytes::copying("{\"accent\":1}"));
}

}  // namespace
}  // namespace vyre
