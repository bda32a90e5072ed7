#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/UUID.hpp"

using namespace vyre;
namespace fs = std::filesystem;

namespace {

class ScopedSink {
public:
    ScopedSink() {
        Logger::setSink([this](LogLevel, std::string_view line) { lines.emplace_back(line); });
    }
    ~ScopedSink() { Logger::setSink(nullptr); }
    std::vector<std::string> lines;
};

class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("vyre-files-" + UUID::random().uuidString());
        fs::create_directories(root);
        const char* old = std::getenv("XDG_DATA_HOME");
        saved = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    }
    void TearDown() override {
        if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
        fs::remove_all(root);
    }
    static unsigned modeOf(const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    fs::path root;
    std::optional<std::string> saved;
};

}  // namespace

TEST(LoggerTest, FormatsLevelCategoryAndRespectsTheMinimum) {
    ScopedSink sink;
    auto saved = Logger::minimumLevel();
    Logger::setMinimumLevel(LogLevel::info);
    Logger logger("CoreHost");
    logger.debug("hidden");
    logger.info("Core started on /tmp/x");
    logger.error("bad");
    proxyServerLogger().warning("upstream failed");
    Logger::setMinimumLevel(saved);
    ASSERT_EQ(sink.lines.size(), 3u);
    EXPECT_EQ(sink.lines[0], "info CoreHost: Core started on /tmp/x");
    EXPECT_EQ(sink.lines[1], "error CoreHost: bad");
    EXPECT_EQ(sink.lines[2].rfind("warning com.vyre.proxy-server: upstream failed (", 0), 0u) << sink.lines[2];
    EXPECT_NE(sink.lines[2].find("TestBody"), std::string::npos);
}

TEST(LoggerTest, LevelNamesRoundTrip) {
    for (auto level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::warning,
                       LogLevel::error, LogLevel::critical}) {
        EXPECT_EQ(logLevelFromName(logLevelName(level)), level);
    }
    EXPECT_EQ(logLevelFromName("verbose"), std::nullopt);
}

TEST_F(TempHome, DataFolderIsCreatedPrivateUnderXdgDataHome) {
    auto folder = dataFolder("Vyre");
    EXPECT_EQ(folder, root / "data" / "Vyre");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(root / "data"), 0700u);
    // An existing folder keeps its mode.
    fs::permissions(folder, fs::perms(0755));
    dataFolder("Vyre");
    EXPECT_EQ(modeOf(folder), 0755u);
}

TEST_F(TempHome, DefaultsToLocalShareUnderHome) {
    unsetenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (!home) GTEST_SKIP() << "no HOME";
    EXPECT_EQ(applicationSupportDirectory(), fs::path(home) / ".local" / "share");
    setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
    EXPECT_EQ(applicationSupportDirectory(), fs::path(home) / ".local" / "share");
}

TEST_F(TempHome, AtomicWritesReplaceWholeFilesWithTheGivenMode) {
    auto path = root / "key.bin";
    std::string bytes("\0\1\2secret", 9);
    auto oldMask = ::umask(0);
    writeFileAtomically(path, bytes, 0600);
    ::umask(oldMask);
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(modeOf(path), 0600u);
    writeFileAtomically(path, "second", 0644);
    EXPECT_EQ(readFile(path), "second");
    // Nothing is left beside the file.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(TempHome, FileErrorsCarryErrno) {
    try {
        readFile(root / "missing");
        FAIL() << "expected an error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_THROW(writeFileAtomically(root / "no" / "such" / "dir" / "f", "x"), std::system_error);
}
