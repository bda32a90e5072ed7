#pragma once

// Installs the agent skill, the Markdown file "SKILL.md" that ships with the
// MCP server module, into the skill folder of Claude Code or Codex under the
// user's home, and tells whether the installed copy is current. The app
// calls it; the core does not.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JSON/RawValueCoding.hpp"

namespace vyre {

struct AgentSkillInstaller {
    enum class Client { claudeCode, codex };
    enum class State { notInstalled, installed, outdated };

    // The folder that holds "SKILL.md": in the share folder of an
    // installation, or beside the programs in a build.
    static constexpr std::string_view resourceBundleName = "VyreMCP_VyreMCPServer.bundle";

    std::filesystem::path home;
    std::string skill;  // normally resourceSkill()

    // The skill text shipped with the program, looked up once; nothing when
    // the installation lacks it (the caller reports it).
    static const std::optional<std::string>& resourceSkill();
    // Where the resource bundle is looked for, in order: the share folder
    // of the installation ("<prefix>/share/vyre" beside "<prefix>/bin"),
    // then the programs' own folder.
    static std::vector<std::filesystem::path> resourceFolders();
    // The first bundle among `folders` holding a readable UTF-8 "SKILL.md".
    static std::optional<std::string> findSkill(const std::vector<std::filesystem::path>& folders);

    // <home>/.claude/skills/vyre/SKILL.md or <home>/.codex/skills/vyre/SKILL.md.
    std::filesystem::path skillFile(Client client) const;
    // notInstalled when the file cannot be read as UTF-8; installed when it
    // equals `skill` (canonically equivalent forms count as equal).
    State state(Client client) const;
    // Creates the folder and replaces the file atomically. Throws the file
    // system's error.
    void install(Client client) const;
};

// "claudeCode", "codex".
std::string_view rawValue(AgentSkillInstaller::Client client);
template <>
std::optional<AgentSkillInstaller::Client> fromRawValue<AgentSkillInstaller::Client>(std::string_view text);

}  // namespace vyre
