#pragma once

// The live control's sends: a replayed capture or a saved request sent
// through the core's own proxy once the user (or a remembered host) allows
// it, the saved request's variables captured from the answer, and its
// variables resolved for the tools. What of the Space's secrets a send
// carries is noted before it goes, so the read tools hide it.

#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "VyreCoreKit/Host/MCPNetworkApproval.hpp"
#include "VyreCoreKit/LiveControl/LiveControlFrame.hpp"
#include "VyreCoreKit/Sending/AgentSendSecrets.hpp"

namespace vyre {

class LiveSends final : public SendControl {
public:
    LiveSends(LiveControlFrame& frame, std::shared_ptr<MCPNetworkApproval> approval, std::shared_ptr<SleepClock> clock)
        : frame_(frame), approval_(std::move(approval)), clock_(std::move(clock)) {}

    Task<ReplayOutcome> send(ReplayRequest request, ToolClient client) override;
    Task<SavedRequestRecord> resolvingVariables(SavedRequestRecord record) override;

    // The request label of a send: the method and the URL without its query
    // and without user information.
    static std::string requestLabel(const std::string& method, const URL& url);

    const std::shared_ptr<AgentSendSecrets>& sendSecrets() const { return sendSecrets_; }

private:
    // What of the Space's secrets a send carries: a saved request's secret
    // variables, or what the replayed capture carried.
    Task<std::vector<std::string>> secretsOf(const ReplayRequest& request) const;
    // The variables a completed saved request captures from its answer,
    // stored in the workspace; their names (none without a database or writes).
    Task<std::vector<std::string>> captureVariables(const ReplayRequest& request, bool completed) const;

    LiveControlFrame& frame_;
    std::shared_ptr<MCPNetworkApproval> approval_;
    std::shared_ptr<SleepClock> clock_;
    std::shared_ptr<AgentSendSecrets> sendSecrets_ = std::make_shared<AgentSendSecrets>();
};

}  // namespace vyre
