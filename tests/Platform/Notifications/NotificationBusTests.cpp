#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Notifications/NotificationBus.hpp"

using namespace vyre;
using namespace std::chrono_literals;

namespace {

class NotificationBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/vyre-bus-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        main().adoptCurrentThread();
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    static MainExecutor& main() { return MainExecutor::shared(); }

    std::filesystem::path root_;
};

std::size_t socketCount(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) count += entry.is_socket();
    return count;
}

}  // namespace

TEST_F(NotificationBusTest, DeliversPostedNamesToTheirObserversOnly) {
    int settings = 0, privacy = 0;
    auto first = NotificationBus::observe("com.vyre.Vyre.mcpSettingsChanged", main().executor(), [&] { ++settings; });
    auto second = NotificationBus::observe("com.vyre.Vyre.privacySettingsChanged", main().executor(), [&] { ++privacy; });
    EXPECT_EQ(NotificationBus::folder(), root_ / "vyre" / "notify");

    NotificationBus::post("com.vyre.Vyre.mcpSettingsChanged");
    NotificationBus::post("com.vyre.Vyre.mcpSettingsChanged");
    NotificationBus::post("com.vyre.Vyre.mcpSettings");
    ASSERT_TRUE(main().runUntil([&] { return settings == 2; }));
    NotificationBus::post("com.vyre.Vyre.privacySettingsChanged");
    ASSERT_TRUE(main().runUntil([&] { return privacy == 1; }));
    EXPECT_EQ(settings, 2);

    second.reset();
    EXPECT_EQ(socketCount(NotificationBus::folder()), 1u);
    NotificationBus::post("com.vyre.Vyre.privacySettingsChanged");
    NotificationBus::post("com.vyre.Vyre.mcpSettingsChanged");
    ASSERT_TRUE(main().runUntil([&] { return settings == 3; }));
    EXPECT_EQ(privacy, 1);
}

TEST_F(NotificationBusTest, PostingRemovesTheSocketsOfEndedProcesses) {
    auto folder = NotificationBus::folder();
    // A socket file whose owner is gone, as after a crash.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto dead = (folder / "1-dead.sock").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dead.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    bool seen = false;
    auto observation = NotificationBus::observe("n", main().executor(), [&] { seen = true; });
    NotificationBus::post("n");
    ASSERT_TRUE(main().runUntil([&] { return seen; }));
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_EQ(socketCount(folder), 1u);
}

TEST_F(NotificationBusTest, RefusesAFolderThatIsNotPrivate) {
    std::filesystem::create_directories(root_ / "vyre" / "notify");
    ::chmod((root_ / "vyre" / "notify").c_str(), 0777);
    EXPECT_THROW(NotificationBus::folder(), std::system_error);
    EXPECT_THROW(NotificationBus::observe("n", main().executor(), [] {}), std::system_error);
    NotificationBus::post("n");  // logged, not thrown

    ::chmod((root_ / "vyre" / "notify").c_str(), 0700);
    std::filesystem::remove(root_ / "vyre" / "notify");
    std::filesystem::create_directory_symlink(root_, root_ / "vyre" / "notify");
    EXPECT_THROW(NotificationBus::folder(), std::system_error);
}
