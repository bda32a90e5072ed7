#pragma once

// The live control's recording and saved sessions: the sessions of the
// active Space and a saved one's traffic (read where it is stored, off the
// main thread, a part at a time), a recording an AI client starts
// and stops (through the live control's own capture recorder, made by the
// first start and then kept), and live transactions saved as a snapshot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VyreCoreKit/LiveControl/LiveControlFrame.hpp"

namespace vyre {

class CaptureRecorder;
struct CapturedRuleSet;
struct RecordingShortfall;

class LiveSessions final : public SessionControl {
public:
    explicit LiveSessions(LiveControlFrame& frame) : frame_(frame) {}

    Task<SessionList> sessions() override;
    Task<void> readSession(UUID id, SessionReader read) override;
    Task<SessionSummary> startRecording(SessionMetadata metadata, ToolClient client) override;
    Task<SessionSummary> stopRecording(ToolClient client, ToolProgressReporter progress) override;
    Task<SessionSummary> saveSnapshot(std::vector<UUID> transactionIDs, SessionMetadata metadata,
                                      ToolClient client) override;

    // The app attached: a recording an AI client started is stopped and saved.
    Task<void> endAgentRecordingForApp();
    const std::shared_ptr<CaptureRecorder>& recorder() const { return recorder_; }
    // What the recording in progress did not (or not yet) store, and why; nothing while it stores everything.
    std::optional<std::string> recordingNotice() const;
    // The sentence for what a recording did not store, of `captured` exchanges, while it runs or once `stopped`.
    static std::optional<std::string> shortfallNotice(const RecordingShortfall& shortfall, std::int64_t lost,
                                                      std::int64_t captured, bool stopped);

private:
    std::optional<SessionSummary> recordingSummary() const;
    std::shared_ptr<CaptureRecorder> makeRecorder(const PersistenceManager& persistence);
    // The rules a session records: the Space's active ones as stored now.
    Task<CapturedRuleSet> sessionRules(const PersistenceManager& persistence, UUID spaceID) const;

    LiveControlFrame& frame_;
    std::shared_ptr<CaptureRecorder> recorder_;
};

}  // namespace vyre
