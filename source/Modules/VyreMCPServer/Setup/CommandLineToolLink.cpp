#include "VyreMCPServer/Setup/CommandLineToolLink.hpp"

#include <filesystem>
#include <system_error>

#include "VyreMCPServer/Setup/Internal/ShellQuoting.hpp"

namespace vyre {

CommandLineToolLink::State CommandLineToolLink::state() const {
    std::error_code error;
    const auto destination = std::filesystem::read_symlink(linkPath, error);
    if (!error) {
        if (destination.string() == target) return {State::Kind::installed, {}};
        return {State::Kind::other, destination.string()};
    }
    if (std::filesystem::symlink_status(linkPath, error).type() != std::filesystem::file_type::not_found && !error) {
        return {State::Kind::other, linkPath};
    }
    return {State::Kind::notInstalled, {}};
}

std::string CommandLineToolLink::installScript() const {
    const std::string folder = std::filesystem::path(linkPath).parent_path().string();
    const std::string command =
        "mkdir -p " + shellQuoted(folder) + " && ln -sfn " + shellQuoted(target) + " " + shellQuoted(linkPath);
    return "pkexec /bin/sh -c " + shellQuoted(command);
}

}  // namespace vyre
