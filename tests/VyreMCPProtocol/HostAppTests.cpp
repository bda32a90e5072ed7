#include <gtest/gtest.h>

#include <fstream>

#include "MCPTestSupport.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "VyreMCPProtocol/Preferences/HostApp.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

using namespace vyre;
using namespace vyre::testing;

TEST(HostApp, TakesNonEmptyStringKeysAndDefaultsTheRest) {
    EXPECT_EQ(HostApp::fromInfoDictionary(nullptr), HostApp{});
    EXPECT_EQ(HostApp{}.dataFolder, "Vyre");
    JSONObject info{{"VyreAppBundleIdentifier", ""}, {"VyreCoreAgentLabel", 5}, {"VyreDataFolder", "VyreDev"}};
    auto app = HostApp::fromInfoDictionary(&info);
    EXPECT_EQ(app.appBundleIdentifier, HostApp::defaultAppBundleIdentifier);
    EXPECT_EQ(app.coreAgentLabel, HostApp::defaultCoreAgentLabel);
    EXPECT_EQ(app.dataFolder, "VyreDev");
    EXPECT_EQ(nonEmptyString("VyreDataFolder", &info), "VyreDev");
    EXPECT_EQ(nonEmptyString("VyreAppBundleIdentifier", &info), std::nullopt);
}

TEST(HostApp, LooksUpTheProgramsDictionaryThenTheInstallationsAboveALink) {
    TemporaryFolder folder;
    // An installation: <root>/Info.json and <root>/bin/vyre-mcp, reached
    // through a link elsewhere (the command-line link).
    std::filesystem::create_directories(folder.path() / "install" / "bin");
    std::ofstream(folder.path() / "install" / "Info.json") << R"({"VyreAppBundleIdentifier":"com.example.App"})";
    std::ofstream(folder.path() / "install" / "bin" / "vyre-mcp") << "";
    std::filesystem::create_symlink(folder.path() / "install" / "bin" / "vyre-mcp", folder.path() / "vyre");

    JSONObject own{{"VyreAppBundleIdentifier", ""}};
    EXPECT_EQ(HostApp::lookUpInfoDictionary(own, folder.path() / "vyre"), own);  // the member exists, even empty
    JSONObject installed{{"VyreAppBundleIdentifier", "com.example.App"}};
    EXPECT_EQ(HostApp::lookUpInfoDictionary(JSONObject{{"CFBundleVersion", "1"}}, folder.path() / "vyre"), installed);
    EXPECT_EQ(HostApp::lookUpInfoDictionary(JSONObject{}, folder.path() / "vyre"), installed);
    EXPECT_EQ(HostApp::lookUpInfoDictionary(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(HostApp::lookUpInfoDictionary(std::nullopt, folder.path() / "install" / "Info.json"), std::nullopt);

    std::ofstream(folder.path() / "install" / "Info.json") << "[1,2]";
    EXPECT_EQ(HostApp::lookUpInfoDictionary(std::nullopt, folder.path() / "vyre"), std::nullopt);
}

TEST(HostApp, WithoutAnyInfoJSONTheTestProgramGetsTheDefaults) {
    EXPECT_EQ(MainBundle::infoDictionary(), std::nullopt);
    EXPECT_EQ(HostApp::current(), HostApp{});
    EXPECT_EQ(VyrePreferences::settingsChangedNotification(), "com.vyre.Vyre.mcpSettingsChanged");
}

TEST(HostApp, TheBuildWritesTheDefaultsBesideThePrograms) {
    auto info = MainBundle::readInfoDictionary(VYRE_PROGRAMS_INFO_JSON);
    ASSERT_TRUE(info);
    EXPECT_EQ(HostApp::fromInfoDictionary(&*info), HostApp{});
    EXPECT_TRUE(nonEmptyString("VyreAppBundleIdentifier", &*info));
    EXPECT_TRUE(nonEmptyString("CFBundleShortVersionString", &*info));
    EXPECT_TRUE(nonEmptyString("CFBundleVersion", &*info));
}

TEST(ClientNames, TheCommandLineToolHasItsOwnDisplayName) {
    EXPECT_EQ(cliClientIdentity("2.0"), (ClientIdentity{"vyre-cli", "2.0"}));
    EXPECT_EQ(clientDisplayName("vyre-cli"), "Vyre CLI");
    EXPECT_EQ(clientDisplayName("Vyre-CLI"), "Vyre-CLI");
    EXPECT_EQ(clientDisplayName("claude-code"), "claude-code");
}
