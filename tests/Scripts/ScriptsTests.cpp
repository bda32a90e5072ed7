// The scripts a new user runs first, and the npm-dependent tests' scripts,
// run with a PATH of their own: real tools linked in, stand-ins for what
// would install or fetch (apt-get, sudo, npm), and for what decides the road
// taken (id, dpkg-query). Nothing is installed, nothing leaves the machine.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Database/DatabaseTestSupport.hpp"
#include "Platform/Foundation/Files.hpp"
#include "ShellCommandTestSupport.hpp"

namespace vyre {
namespace {

const std::filesystem::path kRoot = std::filesystem::path(VYRE_TEST_DATA) / ".." / "..";

// A folder of programs to be the whole PATH.
class Bin {
public:
    explicit Bin(const std::filesystem::path& folder) : folder_(folder) { std::filesystem::create_directories(folder_); }
    // Links the system's own program in.
    void link(const std::string& name) {
        for (const char* where : {"/usr/bin/", "/bin/"}) {
            const std::filesystem::path program = std::string(where) + name;
            if (std::filesystem::exists(program)) {
                std::filesystem::create_symlink(program, folder_ / name);
                return;
            }
        }
        FAIL() << name << " is not installed";
    }
    // A stand-in: a shell script.
    void script(const std::string& name, const std::string& body) {
        std::ofstream(folder_ / name) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(folder_ / name, std::filesystem::perms::owner_all);
    }
    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
};

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The script run with only `bin` on PATH and `home` as HOME; standard output and error together.
testing::CommandResult run(const Bin& bin, const std::filesystem::path& home, const std::string& command) {
    return testing::runCommand("cd " + quoted(home) + " && /usr/bin/env -i PATH=" + quoted(bin.path()) +
                               " HOME=" + quoted(home) + " " + command + " 2>&1");
}

std::string contents(const std::filesystem::path& file) {
    return std::filesystem::exists(file) ? readFile(file) : std::string();
}

// scripts/setup with packages missing: as root it installs with apt-get; a
// user with sudo goes through sudo; a user without it is told what to do,
// and nothing is run that would fail with "command not found".
TEST(Scripts, SetupSaysWhatToDoWhenItNeedsRootAndThereIsNoSudo) {
    const struct {
        const char* name;
        int uid;
        bool sudo;
        int status;
        const char* calls;  // what the stand-ins were asked, one line each
        const char* says;
    } cases[] = {
        {"root", 0, false, 0, "apt-get update -q\napt-get install", "Installing: "},
        {"a user with sudo", 1000, true, 0, "sudo apt-get update -q\napt-get update -q\nsudo apt-get install", "Installing: "},
        {"a user without sudo", 1000, false, 1, "",
         "Installing them needs root, and this machine has no sudo. Either run scripts/setup once as root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchFolder folder;
        Bin bin(folder.path() / "bin");
        for (const char* tool : {"bash", "dirname", "basename", "cat"}) bin.link(tool);
        const auto calls = folder.path() / "calls";
        // Nothing is installed: dpkg-query lists no package, so every one is missing.
        bin.script("dpkg-query", "exit 0\n");
        bin.script("id", "case \"$1\" in -u) echo " + std::to_string(c.uid) + ";; -un) echo walker;; esac\n");
        bin.script("apt-get", "echo \"apt-get $*\" >> " + quoted(calls) + "\n");
        if (c.sudo) bin.script("sudo", "echo \"sudo $*\" >> " + quoted(calls) + "\nexec \"$@\"\n");
        const auto result = run(bin, folder.path(), quoted(kRoot / "scripts" / "setup"));
        EXPECT_EQ(result.exitCode, c.status) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("command not found"), std::string::npos) << result.output;
        EXPECT_TRUE(contents(calls).starts_with(c.calls)) << contents(calls);
        if (!c.sudo && c.uid != 0) {
            EXPECT_NE(result.output.find("libgtest-dev"), std::string::npos) << "names what is missing";
            const auto self = std::filesystem::canonical(kRoot / "scripts" / "setup").string();
            EXPECT_NE(result.output.find("su -c \"" + self + "\""), std::string::npos) << result.output;
        }
    }
}

// scripts/run --help and scripts/build --help print their own usage and do
// nothing else: no set-up, no build, no core (with this PATH any of them would fail).
TEST(Scripts, RunAndBuildPrintTheirOwnUsage) {
    for (const char* name : {"run", "build"}) {
        SCOPED_TRACE(name);
        for (const char* option : {"--help", "-h"}) {
            test::ScratchFolder folder;
            Bin bin(folder.path() / "bin");
            for (const char* tool : {"bash", "dirname", "cat"}) bin.link(tool);
            const auto result = run(bin, folder.path(), quoted(kRoot / "scripts" / name) + " " + option);
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_TRUE(result.output.starts_with(std::string("usage: scripts/") + name)) << result.output;
            EXPECT_NE(result.output.find("\n\n"), std::string::npos) << "a description follows";
        }
    }
}

// Every script answers --help with its usage and refuses an unknown
// argument with status 2, before any work: run from a copy of the scripts
// with no build folder, every program that would set up, configure, build,
// test, fetch or fuzz is a stand-in that notes its call, and none is called.
TEST(Scripts, EveryScriptAnswersHelpAndUnknownArgumentsBeforeAnyWork) {
    test::ScratchFolder folder;
    const auto checkout = folder.path() / "checkout";
    std::filesystem::create_directories(checkout / "bench");
    std::filesystem::copy(kRoot / "scripts", checkout / "scripts", std::filesystem::copy_options::recursive);
    std::vector<std::string> scripts;
    for (const auto& entry : std::filesystem::directory_iterator(kRoot / "scripts")) {
        const auto permissions = std::filesystem::status(entry.path()).permissions();
        if ((permissions & std::filesystem::perms::owner_exec) != std::filesystem::perms::none)
            scripts.push_back("scripts/" + entry.path().filename().string());
    }
    for (const auto& entry : std::filesystem::directory_iterator(kRoot / "bench")) {
        if (entry.path().extension() == ".sh") std::filesystem::copy(entry.path(), checkout / "bench");
        if (!entry.is_directory()) continue;
        for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
            if (!file.path().filename().string().starts_with("run-")) continue;
            const auto relative = std::filesystem::relative(file.path(), kRoot);
            std::filesystem::create_directories(checkout / relative.parent_path());
            std::filesystem::copy(file.path(), checkout / relative);
            scripts.push_back(relative.string());
        }
    }
    ASSERT_GE(scripts.size(), 15u) << "the scripts and the benchmark scripts";

    Bin bin(folder.path() / "bin");
    for (const char* tool : {"bash", "sh", "env", "dirname", "basename", "cat", "sed", "python3", "nproc"}) bin.link(tool);
    const auto calls = folder.path() / "calls";
    for (const char* work : {"cmake", "ninja", "ctest", "apt-get", "sudo", "dpkg-query", "npm", "node", "curl", "wrk",
                             "nginx", "clang-14", "clang++-14", "ctags", "ctags-universal", "id", "flock"}) {
        bin.script(work, "echo \"" + std::string(work) + " $*\" >> " + quoted(calls) + "\nexit 1\n");
    }
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        for (const char* option : {"--help", "-h"}) {
            const auto result = run(bin, checkout, "./" + script + " " + option);
            EXPECT_EQ(result.exitCode, 0) << option << ": " << result.output;
            EXPECT_TRUE(result.output.starts_with("usage: " + script)) << option << ": " << result.output;
        }
        const auto refused = run(bin, checkout, "./" + script + " --no-such-option");
        EXPECT_EQ(refused.exitCode, 2) << refused.output;
        EXPECT_NE(refused.output.find("\"--no-such-option\""), std::string::npos) << refused.output;
        EXPECT_NE(refused.output.find("usage: " + script), std::string::npos) << refused.output;
    }
    // Those that take no words at all refuse one that is no option too.
    for (const char* script : {"scripts/run", "scripts/setup", "scripts/test", "scripts/npm-reachable"}) {
        SCOPED_TRACE(script);
        const auto refused = run(bin, checkout, std::string("./") + script + " serve");
        EXPECT_EQ(refused.exitCode, 2) << refused.output;
        EXPECT_NE(refused.output.find("\"serve\""), std::string::npos) << refused.output;
    }
    EXPECT_EQ(contents(calls), "") << "no work was started";
    EXPECT_FALSE(std::filesystem::exists(checkout / "build"));
    EXPECT_FALSE(std::filesystem::exists(checkout / "build-fuzz"));
}

// scripts/test hands ctest the number of tests to run at once however it is
// written (-j 4 as make and ctest take it, or -j4), two per processor when
// not told, and refuses a count that is no whole number before any work.
// Its set-up and build are stand-ins that note their call.
TEST(Scripts, TheTestScriptTakesItsJobCountInEitherSpelling) {
    test::ScratchFolder folder;
    const auto checkout = folder.path() / "checkout";
    std::filesystem::create_directories(checkout / "scripts");
    std::filesystem::copy(kRoot / "scripts" / "test", checkout / "scripts" / "test");
    const auto calls = folder.path() / "calls";
    for (const char* step : {"setup", "build"}) {
        std::ofstream(checkout / "scripts" / step) << "#!/bin/sh\necho " << step << " >> " << quoted(calls) << "\n";
        std::filesystem::permissions(checkout / "scripts" / step, std::filesystem::perms::owner_all);
    }
    Bin bin(folder.path() / "bin");
    for (const char* tool : {"bash", "dirname", "cat"}) bin.link(tool);
    bin.script("nproc", "echo 3\n");
    bin.script("ctest", "echo \"ctest $*\" >> " + quoted(calls) + "\n");
    const struct {
        const char* arguments;
        int status;
        const char* calls;  // empty: refused before any work
    } cases[] = {
        {"-j 4", 0, "setup\nbuild\nctest --test-dir build --output-on-failure -j 4\n"},
        {"-j4", 0, "setup\nbuild\nctest --test-dir build --output-on-failure -j 4\n"},
        {"-j12 -R Sync", 0, "setup\nbuild\nctest --test-dir build --output-on-failure -j 12 -R Sync\n"},
        {"", 0, "setup\nbuild\nctest --test-dir build --output-on-failure -j 6\n"},
        {"-j0", 2, ""},
        {"-jx", 2, ""},
        {"-j", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::filesystem::remove(calls);
        const auto result = run(bin, checkout, "./scripts/test " + std::string(c.arguments));
        EXPECT_EQ(result.exitCode, c.status) << result.output;
        EXPECT_EQ(contents(calls), c.calls) << result.output;
    }
}

// A loopback port nothing listens on.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The npm-dependent tests' scripts, with the package not installed yet and
// a registry that does not answer, skip at once (77) and never start an
// install, which npm would go on trying for more than a minute.
TEST(Scripts, TheNpmDependentTestsSkipAtOnceWhenTheRegistryDoesNotAnswer) {
    test::ScratchFolder folder;
    Bin bin(folder.path() / "bin");
    for (const char* tool : {"bash", "sh", "dirname", "basename", "cat", "mkdir", "cp", "flock", "curl"}) bin.link(tool);
    const auto calls = folder.path() / "calls";
    const std::string registry = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    bin.script("npm", "if [ \"$*\" = 'config get registry' ]; then echo " + registry + "; exit 0; fi\n"
                      "echo \"npm $*\" >> " + quoted(calls) + "\nexit 1\n");
    bin.script("node", "echo \"node $*\" >> " + quoted(calls) + "\nexit 1\n");
    const struct {
        const char* name;
        std::string command;
    } cases[] = {
        {"har-validator", "VYRE_NPM_CACHE=" + quoted(folder.path() / "npm") + " " +
                              quoted(kRoot / "scripts" / "har-validator") + " " + quoted(folder.path() / "x.har")},
        {"the MCP SDK client test", quoted(kRoot / "tests" / "VyreMCPBridge" / "SDK" / "run-sdk-test.sh") + " " +
                                        quoted(folder.path() / "programs") + " " + quoted(folder.path() / "sdk")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(bin, folder.path(), "/usr/bin/env " + c.command);
        EXPECT_EQ(result.exitCode, 77) << result.output;
        EXPECT_NE(result.output.find("the npm registry " + registry + " cannot be reached"), std::string::npos)
            << result.output;
        EXPECT_EQ(contents(calls), "") << "nothing was installed or run";
    }
}

}  // namespace
}  // namespace vyre
