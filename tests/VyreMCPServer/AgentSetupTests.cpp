#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Files.hpp"
#include "ProcessTestSupport.hpp"
#include "VyreMCPServer/Setup/AgentSkillInstaller.hpp"
#include "VyreMCPServer/Setup/CommandLineToolLink.hpp"
#include "VyreMCPServer/Setup/MCPClientSetup.hpp"

using namespace vyre;
using namespace vyre::testing;
namespace fs = std::filesystem;

namespace {

using Client = AgentSkillInstaller::Client;
using State = AgentSkillInstaller::State;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A program named `name` in `folder` that prints its arguments, one a line.
void fakeProgram(const fs::path& folder, const std::string& name) {
    write(folder / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    fs::permissions(folder / name, fs::perms(0755));
}

}  // namespace

TEST(AgentSkillInstaller, InstallsAndComparesTheSkill) {
    EXPECT_EQ(AgentSkillInstaller({"/Users/a", ""}).skillFile(Client::codex), "/Users/a/.codex/skills/vyre/SKILL.md");
    EXPECT_EQ(AgentSkillInstaller({"/Users/a", ""}).skillFile(Client::claudeCode),
              "/Users/a/.claude/skills/vyre/SKILL.md");
    EXPECT_EQ(fromRawValue<Client>("codex"), Client::codex);
    EXPECT_EQ(fromRawValue<Client>("Codex"), std::nullopt);
    EXPECT_EQ(rawValue(Client::claudeCode), "claudeCode");

    TemporaryFolder home;
    const AgentSkillInstaller installer{home.path(), "# Vyre\nCafé\n"};
    for (Client client : {Client::claudeCode, Client::codex}) {
        SCOPED_TRACE(rawValue(client));
        EXPECT_EQ(installer.state(client), State::notInstalled);
        installer.install(client);
        EXPECT_EQ(installer.state(client), State::installed);
        EXPECT_EQ(readFile(installer.skillFile(client)), "# Vyre\nCafé\n");
        write(installer.skillFile(client), "# Vyre\nCafe\n");
        EXPECT_EQ(installer.state(client), State::outdated);
        write(installer.skillFile(client), "# Vyre\nCafe\xcc\x81\n");  // the same text, decomposed
        EXPECT_EQ(installer.state(client), State::installed);
        write(installer.skillFile(client), "# Vyre\nCaf\xe9\n");  // not UTF-8
        EXPECT_EQ(installer.state(client), State::notInstalled);
        installer.install(client);  // replaces any older copy
        EXPECT_EQ(installer.state(client), State::installed);
    }

    // A home that is a file: the file system's error, nothing written.
    write(home.path() / "file", "x");
    const AgentSkillInstaller broken{home.path() / "file", "x"};
    EXPECT_THROW(broken.install(Client::codex), fs::filesystem_error);
    EXPECT_EQ(broken.state(Client::codex), State::notInstalled);
}

TEST(AgentSkillInstaller, TheSkillShipsBesideTheProgramsAndAMissingOneIsReported) {
    // The build puts the resource bundle beside the programs.
    const auto shipped = AgentSkillInstaller::findSkill({VYRE_PROGRAMS_FOLDER});
    ASSERT_TRUE(shipped);
    EXPECT_TRUE(shipped->starts_with("---\nname: vyre\n"));

    TemporaryFolder folder;
    EXPECT_EQ(AgentSkillInstaller::findSkill({}), std::nullopt);
    EXPECT_EQ(AgentSkillInstaller::findSkill({folder.path() / "missing", folder.path()}), std::nullopt);
    write(folder.path() / "second" / AgentSkillInstaller::resourceBundleName / "SKILL.md", "second");
    write(folder.path() / "first" / AgentSkillInstaller::resourceBundleName / "SKILL.md", "first");
    EXPECT_EQ(AgentSkillInstaller::findSkill({folder.path() / "none", folder.path() / "second", folder.path() / "first"}),
              "second");

    // This test program has no bundle beside it: nothing, no crash.
    EXPECT_EQ(AgentSkillInstaller::resourceSkill(), std::nullopt);
}

TEST(CommandLineToolLink, StatesAndTheAdministratorCommand) {
    TemporaryFolder folder;
    const std::string target = (folder.path() / "It's a \"Vyre\" $HOME \\ app" / "vyre-mcp").string();
    write(target, "");
    CommandLineToolLink link{(folder.path() / "usr local" / "bin" / "vyre").string(), target};
    EXPECT_EQ(link.state(), (CommandLineToolLink::State{CommandLineToolLink::State::Kind::notInstalled, ""}));

    // The command needs an administrator; a stand-in for pkexec runs it as is.
    const fs::path fakes = folder.path() / "fakes";
    write(fakes / "pkexec", "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(fakes / "pkexec", fs::perms(0755));
    const std::string script = link.installScript();
    EXPECT_TRUE(script.starts_with("pkexec /bin/sh -c 'mkdir -p '\\''")) << script;
    const std::vector<std::string> environment = {"PATH=" + fakes.string() + ":/usr/bin:/bin"};
    const ProgramRun run = runProgram({"/bin/sh", "-c", script}, &environment);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(fs::read_symlink(link.linkPath).string(), target);
    EXPECT_EQ(link.state(), (CommandLineToolLink::State{CommandLineToolLink::State::Kind::installed, ""}));
    // Run again, it replaces the link.
    EXPECT_EQ(runProgram({"/bin/sh", "-c", script}, &environment).status, 0);
    EXPECT_EQ(link.state().kind, CommandLineToolLink::State::Kind::installed);

    fs::remove(link.linkPath);
    fs::create_symlink("/opt/other/vyre", link.linkPath);
    EXPECT_EQ(link.state(), (CommandLineToolLink::State{CommandLineToolLink::State::Kind::other, "/opt/other/vyre"}));
    fs::remove(link.linkPath);
    write(link.linkPath, "a program of its own");
    EXPECT_EQ(link.state(), (CommandLineToolLink::State{CommandLineToolLink::State::Kind::other, link.linkPath}));
    EXPECT_EQ(CommandLineToolLink{}.linkPath, "/usr/local/bin/vyre");
}

TEST(MCPClientSetup, CommandsAndInstallLinks) {
    const MCPClientSetup quoted{"/Apps/It's/vyre-mcp"};
    EXPECT_EQ(quoted.claudeCodeCommand(), "claude mcp add --scope user vyre -- '/Apps/It'\\''s/vyre-mcp'");
    EXPECT_EQ(quoted.codexCommand(), "codex mcp add vyre -- '/Apps/It'\\''s/vyre-mcp'");

    // A shell hands the client the path unchanged.
    TemporaryFolder folder;
    fakeProgram(folder.path(), "claude");
    fakeProgram(folder.path(), "codex");
    const std::vector<std::string> environment = {"PATH=" + folder.path().string() + ":/usr/bin:/bin"};
    EXPECT_EQ(runProgram({"/bin/sh", "-c", quoted.claudeCodeCommand()}, &environment).output,
              "mcp\nadd\n--scope\nuser\nvyre\n--\n/Apps/It's/vyre-mcp\n");
    EXPECT_EQ(runProgram({"/bin/sh", "-c", quoted.codexCommand()}, &environment).output,
              "mcp\nadd\nvyre\n--\n/Apps/It's/vyre-mcp\n");

    const MCPClientSetup plain{"/A/b"};
    EXPECT_EQ(plain.mcpServersJSON(), R"({"mcpServers":{"vyre":{"command":"/A/b"}}})");

    const auto cursor = plain.cursorInstallURL();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->scheme(), "cursor");
    EXPECT_EQ(cursor->host(), "anysphere.cursor-deeplink");
    EXPECT_EQ(cursor->percentEncodedPath(), "/mcp/install");
    const auto items = cursor->queryItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], (URLQueryItem{"name", "vyre"}));
    EXPECT_EQ(items[1].name, "config");
    EXPECT_EQ(base64Decoded(items[1].value.value_or("")), R"({"command":"/A/b"})");

    const auto vscode = plain.vscodeInstallURL();
    ASSERT_TRUE(vscode);
    EXPECT_EQ(vscode->absoluteString(), "vscode:mcp/install?%7B%22command%22%3A%22%2FA%2Fb%22%2C%22name%22%3A%22vyre%22%7D");
    EXPECT_EQ(percentDecode(*vscode->percentEncodedQuery()), R"({"command":"/A/b","name":"vyre"})");
    EXPECT_EQ(MCPClientSetup{"/Apps/Über/vyre-mcp"}.vscodeInstallURL(), std::nullopt);  // letters kept: no URL
}
