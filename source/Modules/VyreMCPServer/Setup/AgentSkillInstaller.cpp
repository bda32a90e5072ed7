#include "VyreMCPServer/Setup/AgentSkillInstaller.hpp"

#include <array>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Text.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 2> kClients = {"claudeCode", "codex"};

std::optional<std::string> readUTF8(const std::filesystem::path& file) {
    try {
        std::string text = readFile(file);
        if (isValidUTF8(text)) return text;
    } catch (const std::exception&) {
        // Missing or unreadable.
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(AgentSkillInstaller::Client client) { return rawvalue::name(kClients, client); }

template <>
std::optional<AgentSkillInstaller::Client> fromRawValue<AgentSkillInstaller::Client>(std::string_view text) {
    return rawvalue::parse<AgentSkillInstaller::Client>(kClients, text);
}

std::vector<std::filesystem::path> AgentSkillInstaller::resourceFolders() {
    const auto executable = MainBundle::executablePath();
    if (!executable) return {};
    const auto programs = executable->parent_path();
    return {programs.parent_path() / "share" / "vyre", programs};
}

std::optional<std::string> AgentSkillInstaller::findSkill(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        if (auto text = readUTF8(folder / resourceBundleName / "SKILL.md")) return text;
    }
    return std::nullopt;
}

const std::optional<std::string>& AgentSkillInstaller::resourceSkill() {
    static const std::optional<std::string> skill = findSkill(resourceFolders());
    return skill;
}

std::filesystem::path AgentSkillInstaller::skillFile(Client client) const {
    const char* folder = client == Client::claudeCode ? ".claude" : ".codex";
    return home / folder / "skills" / "vyre" / "SKILL.md";
}

AgentSkillInstaller::State AgentSkillInstaller::state(Client client) const {
    const auto installed = readUTF8(skillFile(client));
    if (!installed) return State::notInstalled;
    return normalizeNFC(*installed) == normalizeNFC(skill) ? State::installed : State::outdated;
}

void AgentSkillInstaller::install(Client client) const {
    const auto file = skillFile(client);
    std::filesystem::create_directories(file.parent_path());
    writeFileAtomically(file, skill, 0644);
}

}  // namespace vyre
