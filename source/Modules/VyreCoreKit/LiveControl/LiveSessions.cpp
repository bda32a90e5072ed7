#include "VyreCoreKit/LiveControl/LiveSessions.hpp"

#include <algorithm>
#include <set>

#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/LiveControl/ControlReads.hpp"
#include "VyreCoreKit/LiveControl/StoredSession.hpp"
#include "VyreCoreKit/Recording/CaptureRecorder.hpp"
#include "VyreFoundation/Client/UnavailableCoreClient.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"

namespace vyre {

namespace {

std::string exchanges(std::int64_t count) { return std::to_string(count) + (count == 1 ? " exchange" : " exchanges"); }

// Why the database did not store them, in its own words.
std::string refusal(const RecordingShortfall& shortfall) {
    const std::string detail = shortfall.reason.empty() ? "" : " (" + shortfall.reason + ")";
    return shortfall.diskFull ? "the disk is full" + detail : "the database refused them" + detail;
}

}  // namespace

std::optional<std::string> LiveSessions::shortfallNotice(const RecordingShortfall& shortfall, std::int64_t lost,
                                                         std::int64_t captured, bool stopped) {
    std::vector<std::string> parts;
    const std::string of = " of the " + exchanges(captured) + (stopped ? " this recording captured" : " captured so far");
    if (shortfall.unstoredExchanges > 0) {
        std::string part = std::to_string(shortfall.unstoredExchanges) + of + " " +
                           (shortfall.unstoredExchanges == 1 ? "was" : "were") + " not stored: " + refusal(shortfall) + ".";
        if (shortfall.keptInJournal) {
            part += " What the recording journal still holds of them is stored when the core next starts with free space.";
        } else if (shortfall.diskFull) {
            part += " Free some space before recording again.";
        }
        parts.push_back(std::move(part));
    }
    if (shortfall.waitsForSpace && !stopped) {
        parts.push_back("The disk is full: " + std::to_string(shortfall.waitingExchanges) + of +
                        " wait to be stored, and are stored once there is free space. Free some space: what still "
                        "waits when the recording stops is not stored.");
    }
    if (lost > 0) {
        parts.push_back(std::to_string(lost) + of + " " + (lost == 1 ? "was" : "were") +
                        " not recorded in full: writing the recording fell behind by more than the recording journal's "
                        "size limit.");
    }
    if (parts.empty()) return std::nullopt;
    std::string notice;
    for (const auto& part : parts) notice += (notice.empty() ? "" : " ") + part;
    return notice;
}

std::optional<std::string> LiveSessions::recordingNotice() const {
    if (!recorder_ || !recorder_->isRecording()) return std::nullopt;
    return shortfallNotice(recorder_->shortfall(), recorder_->lostExchangeCount(), recorder_->recordedTransactionCount(),
                           false);
}

std::optional<SessionSummary> LiveSessions::recordingSummary() const {
    if (!recorder_ || !recorder_->activeRunId()) return std::nullopt;
    const CaptureMetadata& metadata = recorder_->activeMetadata();
    SessionSummary summary;
    summary.id = *recorder_->activeRunId();
    summary.name = metadata.normalizedName();
    summary.kind = SessionSummary::Kind::recording;
    summary.startedAt = recorder_->startedAt().value_or(Date::now());
    summary.transactionCount = recorder_->recordedTransactionCount();
    summary.tags = metadata.normalizedTags();
    summary.environment = metadata.normalizedEnvironment();
    summary.device = metadata.normalizedDeviceLabel();
    summary.notes = metadata.normalizedNotes();
    // What the run lost so far reads as the note its completion will write.
    if (const std::int64_t lost = recorder_->lostExchangeCount(); lost > 0) {
        const std::string note = CaptureStore::incompleteNote(lost);
        summary.notes = summary.notes ? *summary.notes + "\n\n" + note : note;
    }
    summary.notice = recordingNotice();
    return summary;
}

Task<SessionList> LiveSessions::sessions() {
    auto work = [this]() -> Task<SessionList> {
        SessionList list;
        const auto db = frame_.database();
        if (!db) co_return list;
        // A recording an earlier process left is listed whole.
        if (frame_.accessors().journalRecovered) co_await frame_.accessors().journalRecovered();
        std::optional<ActiveSpace> space;
        try {
            auto read = [](Database& connection) { return activeSpace(connection); };
            space = co_await db->asyncRead(std::move(read));
        } catch (const std::exception&) {
        }
        if (!space) co_return list;
        std::vector<CaptureRunSummary> runs;
        try {
            auto read = [id = space->id](Database& connection) { return CaptureStore::runSummaries(id, connection); };
            runs = co_await db->asyncRead(std::move(read));
        } catch (const std::exception&) {
        }
        list.spaceName = space->name;
        list.recording = recordingSummary();
        for (const auto& run : runs) {
            if (run.completedAt) list.sessions.push_back(sessionSummary(run));
        }
        co_return list;
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<void> LiveSessions::readSession(UUID id, SessionReader read) {
    auto find = [this]() -> Task<std::shared_ptr<DatabasePool>> {
        auto db = frame_.database();
        if (!db) throw ControlFailure(std::string(LiveControlFrame::needsAppText));
        // A recording an earlier process left is read whole.
        if (frame_.accessors().journalRecovered) co_await frame_.accessors().journalRecovered();
        co_return db;
    };
    const std::shared_ptr<DatabasePool> db = co_await detail::onMainThread(std::move(find));
    // The session is found and read in one state of the database, on its reader.
    std::optional<std::string> missing, failure;
    auto work = [id, &read, &missing](Database& connection) {
        const ActiveSpace space = activeSpace(connection);
        const auto run = findRecord<CaptureRunRecord>(connection, id);
        if (!run || run->spaceId != space.id || !run->completedAtTimeInterval) {
            missing = "No saved session with id " + id.uuidString() + " in the Space " + curlyQuoted(space.name) +
                      ". Call list_sessions; a recording in progress is read from the live capture.";
            return;
        }
        StoredSession session(connection, id);
        read(session);
    };
    try {
        co_await db->asyncRead(std::move(work));
    } catch (const ControlFailure&) {
        throw;
    } catch (const ToolFailure&) {
        throw;
    } catch (const std::exception& error) {
        failure = StoredSession::failureText(error);
    }
    if (failure) throw ControlFailure(std::move(*failure));
    if (missing) throw ControlFailure(std::move(*missing));
}

std::shared_ptr<CaptureRecorder> LiveSessions::makeRecorder(const PersistenceManager& persistence) {
    auto recorder = CaptureRecorder::make(persistence.captureStore(), frame_.accessors().recordingJournal);
    std::weak_ptr<ProxyCoordinator> coordinator = frame_.coordinator();
    recorder->setOnRecordingChange([coordinator](bool recording) {
        if (auto owner = coordinator.lock()) owner->recordingStateChanged(recording);
    });
    // Runs a previous process left open become listed sessions.
    recorder->finalizeDanglingRuns();
    recorder_ = recorder;
    return recorder;
}

Task<CapturedRuleSet> LiveSessions::sessionRules(const PersistenceManager& persistence, UUID spaceID) const {
    std::optional<RuleTree> tree;
    try {
        tree = co_await persistence.loadRuleTree(spaceID);
    } catch (const std::exception&) {
    }
    // A kind that cannot be read is recorded as none.
    RuleLists lists;
    try {
        lists.breakpoints = co_await persistence.loadBreakpointRules(spaceID);
    } catch (const std::exception&) {
    }
    try {
        lists.mapLocal = co_await persistence.loadMapLocalRules(spaceID);
    } catch (const std::exception&) {
    }
    try {
        lists.rewrite = co_await persistence.loadRewriteRules(spaceID);
    } catch (const std::exception&) {
    }
    const std::set<UUID> inactive = tree ? RuleTreeReads::inactiveRuleIDs(*tree) : std::set<UUID>();
    co_return capturedRuleSet(lists, inactive, tree, frame_.coordinator()->breakpointEngine().isArmed());
}

Task<SessionSummary> LiveSessions::startRecording(SessionMetadata metadata, ToolClient client) {
    std::string action = "Start recording " + curlyQuoted(metadata.name.value_or("untitled"));
    auto operation = [this, metadata = std::move(metadata)]() -> Task<SessionSummary> {
        const std::shared_ptr<PersistenceManager> persistence = co_await frame_.requireWrites();
        if (!frame_.coordinator()->boundEndpoint())
            throw ControlFailure("Vyre's proxy isn't running, so nothing would be recorded. Call start_proxy first.");
        // The runs an earlier process left are written before any is completed as dangling.
        if (!recorder_ && frame_.accessors().journalRecovered) co_await frame_.accessors().journalRecovered();
        const std::shared_ptr<CaptureRecorder> recorder = recorder_ ? recorder_ : makeRecorder(*persistence);
        if (recorder->isRecording()) throw ControlFailure("Vyre is already recording. Call stop_recording first.");
        const UUID spaceID = co_await persistence->loadActiveSpaceId();
        CapturedRuleSet rules = co_await sessionRules(*persistence, spaceID);
        // Another start may have begun while the rules were read.
        if (recorder->isRecording()) throw ControlFailure("Vyre is already recording. Call stop_recording first.");
        if (frame_.accessors().journalLimit) {
            CaptureRecorder::Limits limits;
            limits.journalBytes = frame_.accessors().journalLimit();
            recorder->setLimits(limits);
        }
        std::weak_ptr<ProxyCoordinator> coordinator = frame_.coordinator();
        recorder->start(captureMetadata(metadata), spaceID, std::move(rules),
                        [coordinator]() -> std::optional<RecordingSubscription> {
                            auto owner = coordinator.lock();
                            if (!owner) return std::nullopt;
                            return owner->recordingEvents();
                        });
        auto summary = recordingSummary();
        if (!summary) throw ControlFailure("Vyre couldn't start the recording.");
        co_return std::move(*summary);
    };
    co_return co_await frame_.changing<SessionSummary>(std::move(client), std::move(action), std::move(operation));
}

Task<SessionSummary> LiveSessions::stopRecording(ToolClient client, ToolProgressReporter progress) {
    auto operation = [this, progress = std::move(progress)]() -> Task<SessionSummary> {
        if (!recorder_) throw ControlFailure("Vyre isn't recording.");
        CaptureRecorder::Progress written;
        if (progress) {
            written = [progress](std::int64_t done, std::int64_t total) {
                progress(ToolProgress{double(done), double(total),
                                      "Saving the recording: " + std::to_string(done) + " of " + std::to_string(total) +
                                          " exchanges written"});
            };
        }
        const auto stopped = co_await recorder_->stop(std::move(written));
        if (!stopped) throw ControlFailure("Vyre isn't recording.");
        const std::string notFound = "The recording stopped, but Vyre couldn't find the saved session.";
        const auto db = frame_.database();
        if (!db) throw ControlFailure(notFound);
        // The stopped run is read by its id, whatever else started since.
        std::optional<CaptureRunSummary> run;
        try {
            auto read = [id = stopped->id](Database& connection) -> std::optional<CaptureRunSummary> {
                const auto record = findRecord<CaptureRunRecord>(connection, id);
                if (!record) return std::nullopt;
                return CaptureRunSummary(*record);
            };
            run = co_await db->asyncRead(std::move(read));
        } catch (const std::exception&) {
        }
        if (!run) throw ControlFailure(notFound);
        SessionSummary session = sessionSummary(*run);
        session.notice =
            shortfallNotice(stopped->shortfall, stopped->lostExchanges, stopped->recordedTransactions, true);
        co_return session;
    };
    co_return co_await frame_.changing<SessionSummary>(std::move(client), "Stop recording", std::move(operation));
}

Task<SessionSummary> LiveSessions::saveSnapshot(std::vector<UUID> transactionIDs, SessionMetadata metadata,
                                                ToolClient client) {
    std::string action = "Save " + std::to_string(transactionIDs.size()) + " transactions as " +
                         curlyQuoted(metadata.name.value_or("untitled"));
    auto operation = [this, transactionIDs = std::move(transactionIDs),
                      metadata = std::move(metadata)]() -> Task<SessionSummary> {
        const std::shared_ptr<PersistenceManager> persistence = co_await frame_.requireWrites();
        const std::set<UUID> ids(transactionIDs.begin(), transactionIDs.end());
        std::vector<TrafficBodies> found;
        for (const auto& id : ids) {
            if (auto bodies = frame_.coordinator()->trafficStore().bodies(id)) found.push_back(std::move(*bodies));
        }
        std::stable_sort(found.begin(), found.end(), [](const TrafficBodies& a, const TrafficBodies& b) {
            return a.row.sequenceNumber < b.row.sequenceNumber;
        });
        std::vector<std::shared_ptr<HttpTransaction>> transactions;
        transactions.reserve(found.size());
        for (const auto& bodies : found) transactions.push_back(HttpTransaction::fromBodies(bodies));
        if (transactions.empty()) throw ControlFailure("Those transactions are no longer in the live capture.");
        const UUID spaceID = co_await persistence->loadActiveSpaceId();
        CapturedRuleSet rules = co_await sessionRules(*persistence, spaceID);
        std::optional<CaptureRunSummary> saved;
        std::optional<std::string> failure;
        try {
            saved = co_await persistence->captureStore().asyncSaveSession(captureMetadata(metadata),
                                                                          std::move(transactions), spaceID,
                                                                          std::move(rules));
            if (!saved) throw CoreUnavailable();
        } catch (const std::exception& error) {
            failure = "Vyre couldn't save the session: " + catalogMessage(error);
        }
        if (failure) throw ControlFailure(std::move(*failure));
        co_return sessionSummary(*saved);
    };
    co_return co_await frame_.changing<SessionSummary>(std::move(client), std::move(action), std::move(operation));
}

Task<void> LiveSessions::endAgentRecordingForApp() {
    auto work = [this]() -> Task<void> {
        if (!recorder_ || !recorder_->isRecording()) co_return;
        const std::string name = recorder_->activeMetadata().normalizedName();
        co_await recorder_->stop();
        frame_.activity()->append("Vyre",
                                  "End the recording " + curlyQuoted(name) + ", saved as a session: Vyre opened",
                                  std::nullopt, Date::now());
    };
    co_await detail::onMainThread(std::move(work));
}

}  // namespace vyre
