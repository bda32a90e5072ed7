#pragma once

// What `vyre-cloud` does: it stands in for the system's account settings,
// since nothing in the product creates an account. It makes an account (an
// identity in the data folder and its public file in the container), shows
// it, exports it to sign in to the same account on another machine, imports
// such an export (only into a container that holds the account's file, whose
// public keys the export's secret ones must give), and signs out. It never
// replaces an identity, or an export file, without --replace; the identity
// and export files are 0600 and hold the account's secret keys.
//
//   vyre-cloud account create [--container DIR] [--replace]
//   vyre-cloud account show
//   vyre-cloud account export FILE [--replace]
//   vyre-cloud account import FILE [--container DIR] [--replace]
//   vyre-cloud account sign-out
//   vyre-cloud share ...   (CloudShareCommand.hpp)
//   vyre-cloud device ...  (CloudDeviceCommand.hpp)
//   vyre-cloud -h | --help | help

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudFileSystem.hpp"

namespace vyre::CloudAccountCommand {

inline constexpr int exitUsage = 64;
inline constexpr int exitFailure = 1;

struct Environment {
    std::filesystem::path dataFolder;  // the identity's folder; the default container is "Container" in it
    std::string containerIdentifier;
    std::shared_ptr<CloudFileSystem> files = CloudFileSystem::posix();
};

// Runs the command given by `arguments` (without the program's name) and
// answers its exit status: 0, exitUsage for a command line it does not
// understand, exitFailure for one it could not carry out (the reason on `err`).
// The usage itself is no error: -h, --help or help prints it on `out` with
// status 0.
int run(const std::vector<std::string>& arguments, const Environment& environment, std::ostream& out,
        std::ostream& err);

// Whether the command line asks for the usage: "help" first, or -h or --help
// anywhere (at every level: `account create --help`). Such a command line
// needs no data folder.
bool asksForHelp(const std::vector<std::string>& arguments);

std::filesystem::path identityFile(const std::filesystem::path& dataFolder);
std::filesystem::path defaultContainer(const std::filesystem::path& dataFolder);

}  // namespace vyre::CloudAccountCommand
