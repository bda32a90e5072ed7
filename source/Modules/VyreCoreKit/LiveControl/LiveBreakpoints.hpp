#pragma once

// The live control's breakpoints: arming them, the exchanges they hold
// (oldest first, with when the core forwards one an AI client's rule holds),
// and forwarding, editing or dropping one.

#include "VyreCoreKit/LiveControl/LiveControlFrame.hpp"

namespace vyre {

class LiveBreakpoints final : public BreakpointControl {
public:
    explicit LiveBreakpoints(LiveControlFrame& frame) : frame_(frame) {}

    Task<void> setBreakpointsArmed(bool armed, ToolClient client) override;
    Task<std::vector<PausedBreakpoint>> pausedBreakpoints() override;
    Task<void> resolveBreakpoint(BreakpointDecision decision, ToolClient client) override;

private:
    LiveControlFrame& frame_;
};

}  // namespace vyre
