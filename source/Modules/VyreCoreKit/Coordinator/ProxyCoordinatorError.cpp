#include "VyreCoreKit/Coordinator/ProxyCoordinatorError.hpp"

namespace vyre {

ProxyCoordinatorError ProxyCoordinatorError::cleanupFailed(std::string message) {
    return {Case::cleanupFailed, "The proxy failed to clean up after startup: " + message};
}

ProxyCoordinatorError ProxyCoordinatorError::stopFailed(std::string message) {
    return {Case::stopFailed, "The proxy could not be stopped: " + message};
}

ProxyCoordinatorError ProxyCoordinatorError::missingBoundEndpoint() {
    return {Case::missingBoundEndpoint, "The proxy did not report its listening endpoint"};
}

ProxyCoordinatorError ProxyCoordinatorError::proxyNotRunning() {
    return {Case::proxyNotRunning, "Start Vyre\u2019s proxy before sending requests."};
}

}  // namespace vyre
