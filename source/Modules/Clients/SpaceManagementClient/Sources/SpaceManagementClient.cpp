#include "Clients/SpaceManagementClient/Sources/SpaceManagementClient.hpp"

#include <memory>
#include <string>

#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

const Logger& logger() {
    static const Logger instance("SpaceManagementClient");
    return instance;
}

Task<AsyncStream<SpaceSharingSnapshot>> endedStream() {
    auto [stream, continuation] = AsyncStream<SpaceSharingSnapshot>::make();
    continuation.finish();
    co_return std::move(stream);
}

Task<void> nothing() { co_return; }

}  // namespace

void SpaceManagementClient::logIssue(std::string_view message) { logger().error(message); }

SpaceManagementClient SpaceManagementClient::unimplemented(IssueReporter report) {
    const auto shared = std::make_shared<const IssueReporter>(std::move(report));
    const auto reporting = [shared](std::string_view endpoint) {
        (*shared)("Unimplemented: 'SpaceManagementClient." + std::string(endpoint) + "'");
    };
    return SpaceManagementClient{
        [reporting] {
            reporting("sharing");
            return endedStream();
        },
        [reporting] {
            reporting("summaries");
            return SpaceSummaries{};
        },
        [reporting](UUID) { reporting("switchSpace"); },
        [reporting](Space) { reporting("updateSpace"); },
        [reporting](UUID) { reporting("deleteSpace"); },
        [reporting](UUID) { reporting("shareSpace"); },
        [reporting](UUID) { reporting("manageSharing"); },
        [reporting](UUID) {
            reporting("showSharedSpaceDetails");
            return nothing();
        },
    };
}

}  // namespace vyre
