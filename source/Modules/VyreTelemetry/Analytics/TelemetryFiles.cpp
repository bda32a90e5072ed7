#include "VyreTelemetry/Analytics/TelemetryFiles.hpp"

#include "Platform/Foundation/Files.hpp"
#include "VyreMCPProtocol/Preferences/HostApp.hpp"

namespace vyre::TelemetryFiles {

std::filesystem::path url(std::string_view fileName) {
    return applicationSupportDirectory() / HostApp::current().dataFolder / fileName;
}

}  // namespace vyre::TelemetryFiles
