#include <gtest/gtest.h>

#include "Clients/SpaceManagementClient/Sources/SpaceManagementClient.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"

namespace vyre {
namespace {

Task<std::optional<SpaceSharingSnapshot>> firstSnapshot(const SpaceManagementClient& client) {
    auto stream = co_await client.sharing();
    co_return co_await stream.next();
}

TEST(SpaceManagementClient, TheUnimplementedClientReportsEachEndpointAndDoesNothing) {
    std::vector<std::string> reported;
    const auto client = SpaceManagementClient::unimplemented([&](std::string_view message) { reported.emplace_back(message); });

    // The stream has ended before it is read.
    EXPECT_EQ(testing::runOnMain(firstSnapshot(client)), std::nullopt);
    EXPECT_EQ(reported, (std::vector<std::string>{"Unimplemented: 'SpaceManagementClient.sharing'"}));

    EXPECT_EQ(client.summaries(), (SpaceSummaries{{}, {}, {}}));
    const auto space = UUID::random();
    client.switchSpace(space);
    client.updateSpace(Space::makeDefault());
    client.deleteSpace(space);
    client.shareSpace(space);
    client.manageSharing(space);
    testing::runOnMain(client.showSharedSpaceDetails(space));
    const std::vector<std::string> expected = {
        "Unimplemented: 'SpaceManagementClient.sharing'",       "Unimplemented: 'SpaceManagementClient.summaries'",
        "Unimplemented: 'SpaceManagementClient.switchSpace'",   "Unimplemented: 'SpaceManagementClient.updateSpace'",
        "Unimplemented: 'SpaceManagementClient.deleteSpace'",   "Unimplemented: 'SpaceManagementClient.shareSpace'",
        "Unimplemented: 'SpaceManagementClient.manageSharing'", "Unimplemented: 'SpaceManagementClient.showSharedSpaceDetails'",
    };
    EXPECT_EQ(reported, expected);
}

TEST(SpaceManagementClient, SharingSnapshotsDifferByTheirWorkingFlagAlone) {
    const std::map<UUID, SpaceSharingStatus> statuses{{UUID::random(), {SpaceAccess::owner, 2}}};
    EXPECT_NE((SpaceSharingSnapshot{statuses, false}), (SpaceSharingSnapshot{statuses, true}));
    EXPECT_EQ((SpaceSharingSnapshot{statuses, true}), (SpaceSharingSnapshot{statuses, true}));
}

}  // namespace
}  // namespace vyre
