#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <coroutine>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/LogFile.hpp"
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

namespace loggertest {

// A coroutine that runs at once and waits where told, as the proxy's do.
struct Eager {
    struct promise_type {
        Eager get_return_object() { return {}; }
        std::suspend_never initial_suspend() { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};
struct Pause {
    std::coroutine_handle<>* parked;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { *parked = handle; }
    void await_resume() const {}
};

struct Tunnel {
    std::coroutine_handle<> parked;
    Eager open(int port) {
        proxyServerLogger().warning("opening " + std::to_string(port));
        const Pause pause{&parked};
        co_await pause;
        proxyServerLogger().warning("opened");
    }
    template <class Host>
    Eager close(Host) {
        proxyServerLogger().warning("closed");
        co_return;
    }
};

}  // namespace loggertest

// The proxy's records name their function as its source reads, coroutines
// too, which g++ names by their frames.
TEST(LoggerTest, RecordsNameCoroutinesAsTheSourceDoes) {
    ScopedSink sink;
    loggertest::Tunnel tunnel;
    tunnel.open(443);
    tunnel.parked.resume();
    tunnel.close(std::string("h"));
    ASSERT_EQ(sink.lines.size(), 3u);
    const std::string open = " (loggertest::Tunnel::open(int))";
    EXPECT_TRUE(sink.lines[0].ends_with("opening 443" + open)) << sink.lines[0];
    EXPECT_TRUE(sink.lines[1].ends_with("opened" + open)) << sink.lines[1];
    EXPECT_NE(sink.lines[2].find("loggertest::Tunnel::close<"), std::string::npos) << sink.lines[2];
    for (const auto& line : sink.lines) {
        EXPECT_EQ(line.find(".Frame"), std::string::npos) << line;
        EXPECT_EQ(line.find("_Z"), std::string::npos) << line;
    }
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

TEST_F(TempHome, ALogFileIsMovedAsideOnceItReachesItsLimit) {
    const auto log = root / "state" / "Vyre" / "core.log";
    const auto old = fs::path(log.string() + ".old");
    {
        auto fd = LogFile::openForAppend(log, 16);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "first run\n", 10), 10);
    }
    EXPECT_EQ(modeOf(log), 0600u);
    EXPECT_EQ(modeOf(log.parent_path()), 0700u);
    {
        // Under the limit: appended to.
        auto fd = LogFile::openForAppend(log, 16);
        ASSERT_EQ(::write(fd.get(), "second run\n", 11), 11);
    }
    EXPECT_EQ(readFile(log), "first run\nsecond run\n");
    EXPECT_FALSE(fs::exists(old));
    // At the limit: moved aside (replacing an older one), a new file begun.
    writeFileAtomically(old, "older");
    LogFile::openForAppend(log, 16);
    EXPECT_EQ(readFile(old), "first run\nsecond run\n");
    EXPECT_EQ(readFile(log), "");
}

// The core's standard error, when it is the launcher's log, stays bounded
// while the core runs.
TEST_F(TempHome, StandardErrorThatIsTheLogStaysBounded) {
    const auto log = root / "core.log";
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    {
        auto fd = LogFile::openForAppend(log, 64);
        ::dup2(fd.get(), STDERR_FILENO);
    }
    // Another file of the same name is not standard error.
    EXPECT_FALSE(LogFile::boundStandardError(root / "other.log", 64));
    const bool bound = LogFile::boundStandardError(log, 64);
    Logger logger("Bounded");
    for (int i = 0; i < 20; ++i) logger.warning("line " + std::to_string(i));
    LogFile::unboundStandardError();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ASSERT_TRUE(bound);

    const std::string current = readFile(log);
    const std::string previous = readFile(root / "core.log.old");
    EXPECT_LT(current.size(), 64u + 30u);
    EXPECT_GE(previous.size(), 64u);
    EXPECT_LT(previous.size(), 64u + 30u);
    // The newest lines are where they belong, the last one in the current file.
    EXPECT_NE(current.find("warning Bounded: line 19\n"), std::string::npos) << current;
}
