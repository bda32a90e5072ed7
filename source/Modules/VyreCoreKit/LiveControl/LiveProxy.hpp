#pragma once

// The live control's proxy and capture: starting and stopping the listener
// with the stored configuration, pausing capture, and the inspected hosts.

#include "VyreCoreKit/LiveControl/LiveControlFrame.hpp"

namespace vyre {

class LiveProxy final : public ProxyControl {
public:
    explicit LiveProxy(LiveControlFrame& frame) : frame_(frame) {}

    Task<ProxyStarted> startProxy(ToolClient client) override;
    Task<void> stopProxy(ToolClient client) override;
    Task<void> setCapturePaused(bool paused, ToolClient client) override;
    Task<std::vector<std::string>> inspectedHosts() override;
    Task<std::vector<std::string>> inspectHost(std::string host, ToolClient client) override;

private:
    LiveControlFrame& frame_;
};

}  // namespace vyre
