// vyre-cloud: makes, shows, exports, imports and signs out of the sync
// account of this user's data folder, shares its Spaces and retires its
// devices (CloudAccountCommand.hpp says how).

#include <iostream>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"

int main(int argc, char** argv) {
    using namespace vyre;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    CloudAccountCommand::Environment environment;
    // The usage needs no data folder.
    const bool sharing = !arguments.empty() && (arguments[0] == "share" || arguments[0] == "device");
    if (CloudAccountCommand::asksForHelp(sharing ? std::vector<std::string>(arguments.begin() + 1, arguments.end()) : arguments)) {
        return CloudAccountCommand::run(arguments, environment, std::cout, std::cerr);
    }
    try {
        // The folder of the core's database, made (0700) when missing.
        environment.dataFolder = VyreDatabase::databaseDirectory(std::nullopt, VyreDatabase::iCloudContainerEnvironment(),
                                                                 VyreDatabase::configuredDataFolderName())
                                     .parent_path();
    } catch (const std::exception& error) {
        std::cerr << "vyre-cloud: cannot use the data folder: " << error.what() << "\n";
        return CloudAccountCommand::exitFailure;
    }
    environment.containerIdentifier = std::string(VyreDatabase::cloudKitContainerIdentifier);
    return CloudAccountCommand::run(arguments, environment, std::cout, std::cerr);
}
