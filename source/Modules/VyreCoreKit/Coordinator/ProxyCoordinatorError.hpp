#pragma once

#include <exception>
#include <string>

namespace vyre {

// The coordinator's own failures, each with its sentence for people.
class ProxyCoordinatorError : public std::exception {
public:
    enum class Case { cleanupFailed, stopFailed, missingBoundEndpoint, proxyNotRunning };

    // `message`: the server's error as catalogMessage words it.
    static ProxyCoordinatorError cleanupFailed(std::string message);
    static ProxyCoordinatorError stopFailed(std::string message);
    static ProxyCoordinatorError missingBoundEndpoint();
    static ProxyCoordinatorError proxyNotRunning();

    Case value() const { return case_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    ProxyCoordinatorError(Case value, std::string description) : case_(value), description_(std::move(description)) {}
    Case case_;
    std::string description_;
};

}  // namespace vyre
