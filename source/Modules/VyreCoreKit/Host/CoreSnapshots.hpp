#pragma once

// The core's source of captured traffic for the MCP traffic tools: every
// answer is read on the main thread, in one run, from the live state of the
// proxy coordinator, its traffic store and its breakpoint engine, so a
// snapshot is one moment's consistent picture. The finished snapshot is an
// immutable value the tools read on their own tasks.
//
// Once asked, it keeps a row for every captured transaction and remakes only
// the rows of transactions that changed since the last snapshot, so a
// snapshot shares the rows instead of copying the capture. A capture that
// grew by more than a turn's worth is caught up over several turns of the
// main thread before the snapshot's own turn.
//
//     CoreSnapshots snapshots(coordinator, "1.4 (212)");
//     TrafficSnapshot now = co_await snapshots.snapshot();   // from any task

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VyreCoreKit/Sending/AgentSendSecrets.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

class ProxyCoordinator;

class CoreSnapshots final : public TrafficSnapshotProvider {
public:
    // The body capture limit reported while the listener is stopped.
    static constexpr std::int64_t defaultCaptureLimitBytes = 10'485'760;

    // The coordinator lives as long as the core, longer than any tool call.
    // `sendSecrets`: the values AI clients' sends carried, hidden while
    // redaction is on.
    // `recordingNotice` (main thread, may be empty): what the recording in
    // progress did not store, for the status.
    CoreSnapshots(std::shared_ptr<ProxyCoordinator> coordinator, std::string appVersion,
                  std::shared_ptr<const AgentSendSecrets> sendSecrets = nullptr,
                  std::function<std::optional<std::string>()> recordingNotice = nullptr);

    Task<TrafficSnapshot> snapshot() override;
    Task<std::int64_t> trafficVersion() override;
    Task<RedactionPolicy> redactionPolicy() override;

    // Main thread.
    TrafficSnapshot makeSnapshot() const;
    // "mcp.redactSecrets" (on when absent) and "mcp.extraRedactedHeaders".
    static RedactionPolicy currentRedactionPolicy();

    // New rows made in one turn of the main thread while catching up.
    static constexpr std::size_t rowsPerTurn = 4096;

private:
    class Rows;

    std::shared_ptr<ProxyCoordinator> coordinator_;
    std::string appVersion_;
    std::shared_ptr<const AgentSendSecrets> sendSecrets_;
    std::function<std::optional<std::string>()> recordingNotice_;
    std::shared_ptr<Rows> rows_;  // main thread
};

}  // namespace vyre
