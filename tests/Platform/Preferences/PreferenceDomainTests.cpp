#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Preferences/PreferenceDomain.hpp"

using namespace vyre;

namespace {

// Points the user and system configuration folders into a fresh folder.
class PreferenceDomainTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyre-prefs-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root_ = pattern;
        ::setenv("XDG_CONFIG_HOME", (root_ / "user").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", ((root_ / "admin").string() + ":" + (root_ / "vendor").string()).c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void force(const std::string& folder, const std::string& domain, const std::string& json) {
        std::filesystem::create_directories(root_ / folder / "vyre");
        std::ofstream(root_ / folder / "vyre" / (domain + ".json")) << json;
    }

    std::filesystem::path root_;
};

}  // namespace

TEST_F(PreferenceDomainTest, StoresReadsAndRemovesValuesInAPrivateFile) {
    PreferenceDomain domain("com.vyre.Test");
    EXPECT_EQ(domain.value("mcp.enabled"), std::nullopt);
    domain.setValue("mcp.enabled", true);
    domain.setValue("mcp.extraRedactedHeaders", JSONArray{"x-token"});
    EXPECT_EQ(domain.value("mcp.enabled"), JSONValue(true));
    EXPECT_EQ(domain.value("mcp.extraRedactedHeaders"), JSONValue(JSONArray{"x-token"}));
    EXPECT_EQ(domain.userFile(), root_ / "user" / "vyre" / "com.vyre.Test.json");

    struct stat info {};
    ASSERT_EQ(::stat(domain.userFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((root_ / "user" / "vyre").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    domain.setValue("mcp.enabled", std::nullopt);
    EXPECT_EQ(domain.value("mcp.enabled"), std::nullopt);
    EXPECT_EQ(domain.value("mcp.extraRedactedHeaders"), JSONValue(JSONArray{"x-token"}));
    // Another domain is another file.
    EXPECT_EQ(PreferenceDomain("com.vyre.Other").value("mcp.extraRedactedHeaders"), std::nullopt);
}

TEST_F(PreferenceDomainTest, EveryReadSeesTheFileAsItIsNow) {
    PreferenceDomain reader("com.vyre.Test");
    PreferenceDomain writer("com.vyre.Test");
    writer.setValue("n", 1);
    EXPECT_EQ(reader.value("n"), JSONValue(1));
    writeFileAtomically(writer.userFile(), R"({"n": 2})");
    EXPECT_EQ(reader.value("n"), JSONValue(2));
    // A damaged file holds nothing until it is mended.
    writeFileAtomically(writer.userFile(), "{not json");
    EXPECT_EQ(reader.value("n"), std::nullopt);
    writeFileAtomically(writer.userFile(), R"({"n": 3})");
    EXPECT_EQ(reader.value("n"), JSONValue(3));
}

TEST_F(PreferenceDomainTest, ADamagedFileIsNeverWrittenOver) {
    PreferenceDomain domain("com.vyre.Test");
    const auto file = domain.userFile();
    std::filesystem::create_directories(file.parent_path());
    EXPECT_EQ(domain.damage(), std::nullopt) << "no file is no damage";
    const struct {
        const char* name;
        std::string text;
        const char* says;
    } cases[] = {
        {"trailing comma", "{\n  \"mcp.fullTools\" : true,\n  \"mcp.enabled\" : false,\n}\n", "line 4, column 1"},
        {"cut short", R"({"mcp.fullTools": tr)", "not valid JSON"},
        {"an array", R"([{"mcp.enabled": true}])", "not an object"},
        {"a string", R"("mcp.enabled")", "not an object"},
        {"not text", std::string("\xff\xfe{\0}", 5), "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileAtomically(file, c.text);
        EXPECT_EQ(domain.value("mcp.fullTools"), std::nullopt);
        try {
            domain.setValue("mcp.enabled", true);
            ADD_FAILURE() << "wrote over the damaged file";
        } catch (const PreferenceFileError& error) {
            EXPECT_EQ(error.file(), file);
            const std::string what = error.what();
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            // Readers say the same of it.
            EXPECT_EQ(domain.damage(), what);
        }
        EXPECT_THROW(domain.setValue("mcp.enabled", std::nullopt), PreferenceFileError);
        EXPECT_EQ(readFile(file), c.text);
    }
    // A file of white space only holds nothing that a write could lose.
    writeFileAtomically(file, " \n");
    EXPECT_EQ(domain.damage(), std::nullopt);
    domain.setValue("mcp.enabled", true);
    EXPECT_EQ(domain.value("mcp.enabled"), JSONValue(true));
    EXPECT_EQ(domain.damage(), std::nullopt);
}

TEST_F(PreferenceDomainTest, ADamagedFileIsLoggedOncePerDamage) {
    std::vector<std::string> warnings;
    Logger::setSink([&](LogLevel level, std::string_view line) {
        if (level == LogLevel::warning && line.find("com.vyre.Test.json") != std::string_view::npos) {
            warnings.emplace_back(line);
        }
    });
    PreferenceDomain domain("com.vyre.Test");
    std::filesystem::create_directories(domain.userFile().parent_path());
    writeFileAtomically(domain.userFile(), R"({"a": 1,})");
    for (int read = 0; read < 3; ++read) EXPECT_EQ(domain.value("a"), std::nullopt);
    EXPECT_EQ(warnings.size(), 1u);
    // Another damage is news; a mended file and the same damage again are too.
    writeFileAtomically(domain.userFile(), "[]");
    EXPECT_EQ(domain.value("a"), std::nullopt);
    writeFileAtomically(domain.userFile(), R"({"a": 1})");
    EXPECT_EQ(domain.value("a"), JSONValue(1));
    writeFileAtomically(domain.userFile(), "[]");
    EXPECT_EQ(domain.value("a"), std::nullopt);
    Logger::setSink(nullptr);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("line 1, column 9"), std::string::npos) << warnings[0];
}

TEST_F(PreferenceDomainTest, ForcedValuesWinInFolderOrder) {
    PreferenceDomain domain("com.vyre.Test");
    domain.setValue("mcp.enabled", true);
    domain.setValue("mcp.fullTools", true);
    force("vendor", "com.vyre.Test", R"({"mcp.enabled": false, "mcp.allowControl": true})");
    force("admin", "com.vyre.Test", R"({"mcp.allowControl": false})");
    EXPECT_TRUE(domain.isForced("mcp.enabled"));
    EXPECT_TRUE(domain.isForced("mcp.allowControl"));
    EXPECT_FALSE(domain.isForced("mcp.fullTools"));
    EXPECT_EQ(domain.value("mcp.enabled"), JSONValue(false));
    EXPECT_EQ(domain.value("mcp.allowControl"), JSONValue(false));
    EXPECT_EQ(domain.value("mcp.fullTools"), JSONValue(true));
    // Writing a forced key keeps the user's wish but changes nothing read.
    domain.setValue("mcp.enabled", true);
    EXPECT_EQ(domain.value("mcp.enabled"), JSONValue(false));
}

TEST_F(PreferenceDomainTest, ConcurrentWritersLoseNothing) {
    constexpr int kWriters = 4, kKeys = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            PreferenceDomain domain("com.vyre.Test");
            for (int k = 0; k < kKeys; ++k) domain.setValue("k" + std::to_string(w) + "." + std::to_string(k), k);
        });
    }
    for (auto& writer : writers) writer.join();
    PreferenceDomain domain("com.vyre.Test");
    for (int w = 0; w < kWriters; ++w) {
        for (int k = 0; k < kKeys; ++k) EXPECT_EQ(domain.value("k" + std::to_string(w) + "." + std::to_string(k)), JSONValue(k));
    }
}

TEST_F(PreferenceDomainTest, RefusesValuesAndNamesThatCouldDamageFiles) {
    PreferenceDomain domain("com.vyre.Test");
    domain.setValue("kept", "yes");
    EXPECT_THROW(domain.setValue("bad", std::numeric_limits<double>::infinity()), JSONEncodeError);
    EXPECT_EQ(domain.value("kept"), JSONValue("yes"));
    for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
        EXPECT_THROW(PreferenceDomain{name}, std::invalid_argument) << name;
    }
}

TEST_F(PreferenceDomainTest, AFileThatCannotBeReadIsNeverReplaced) {
    PreferenceDomain domain("com.vyre.Test");
    std::filesystem::create_directories(domain.userFile().parent_path());
    // A link to itself cannot be opened (ELOOP), whoever runs the test.
    std::filesystem::create_symlink(domain.userFile().filename(), domain.userFile());
    EXPECT_EQ(domain.value("kept"), std::nullopt);
    EXPECT_THROW(domain.setValue("new", true), std::system_error);
    EXPECT_TRUE(std::filesystem::is_symlink(domain.userFile()));
    const auto damage = domain.damage().value_or("");
    EXPECT_TRUE(damage.starts_with(domain.userFile().string() + " can't be read (")) << damage;
}
