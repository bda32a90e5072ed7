#pragma once

// The store of recorded traffic: capture runs with their transactions,
// bodies and WebSocket messages. A value holding the database and an optional
// route: when the route holds a remote handler (the app's side of the
// storage channel) every write goes to the core as its storage command and
// nothing is written here; otherwise each write runs locally (inside the
// core, always). Reads always go to the store's own database.
//
// Recording, piece by piece (the capture recorder): saveRun when recording
// starts; saveTransaction, updateResponse, markTransactionFailed,
// markWebSocketUpgrade, saveBody and saveWebSocketMessage as events arrive,
// each followed by a recount of the run's totals in a second transaction;
// markRunCompleted when it stops. A whole capture is saved at once as a
// completed "snapshot" run, in one transaction (or sent to the core in pages).
// Rebuilding turns a stored run back into HttpTransaction objects.
//
// Byte limits (bodies and WebSocket payloads alike): without a limit the
// bytes are stored whole; with one (a negative limit counts as 0) only the
// first `limit` bytes are, marked truncated. A forwarded write carries its
// bytes whole; the limit is applied where the command runs.
//
// Every operation blocks on the database and must not run on the main
// executor (the pool refuses); the async forms are for main-thread callers.
// Transactions are main-thread objects: the forms that read live
// transactions must run where those live.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/ContentType.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreDatabase/Capture/WebSocketRecords.hpp"
#include "VyreDatabase/Stores/CaptureRunStore.hpp"
#include "VyrePersistence/Capture/CaptureMetadata.hpp"
#include "VyrePersistence/Capture/RecordingJournal.hpp"
#include "VyrePersistence/Commands/StoreRoute.hpp"

namespace vyre {

// A page of a stored run's transactions, the columns as stored.
struct PersistedTransactionRow {
    UUID id;
    UUID captureRunId;
    std::int64_t sequenceNumber = 0;
    std::string method;
    std::string urlString;
    std::string host;
    std::optional<std::int64_t> statusCode;
    std::optional<std::string> statusMessage;
    std::int64_t requestSize = 0;
    std::optional<std::int64_t> responseSize;
    std::string contentTypeRawValue;
    std::string connectionStateRawValue;
    bool isHTTPS = false;
    std::optional<std::string> clientAddress;
    bool isWebSocket = false;
    std::int64_t webSocketMessageCount = 0;
    std::optional<std::string> highlightColorRawValue;

    static PersistedTransactionRow of(const HttpTransactionRecord& record);
    friend bool operator==(const PersistedTransactionRow&, const PersistedTransactionRow&) = default;
};

struct PersistedWebSocketMessageRow {
    UUID id;
    UUID captureRunId;
    UUID transactionId;
    std::int64_t sortOrder = 0;
    Date timestamp;
    std::string directionRawValue;
    std::string opcodeRawValue;
    std::int64_t originalByteCount = 0;
    std::int64_t storedByteCount = 0;
    bool isTruncated = false;

    static PersistedWebSocketMessageRow of(const WebSocketMessageRecord& record);
    friend bool operator==(const PersistedWebSocketMessageRow&, const PersistedWebSocketMessageRow&) = default;
};

// A stored body or WebSocket payload with its size facts.
struct PersistedPayload {
    std::int64_t originalByteCount = 0;
    std::int64_t storedByteCount = 0;
    bool isTruncated = false;
    std::optional<std::string> compressionRawValue;
    std::optional<std::string> sha256Hex;
    SharedBytes payloadData;
    friend bool operator==(const PersistedPayload&, const PersistedPayload&) = default;
};

// The bytes a limit keeps, and whether it cut them.
struct LimitedPayload {
    SharedBytes bytes;
    bool isTruncated = false;
};

// What a whole-capture save writes, built before its one transaction.
struct CaptureSnapshotRecords {
    CaptureRunRecord run;
    std::vector<HttpTransactionRecord> transactions;
    std::vector<HttpBodyRecord> bodies;
    std::vector<StoredWebSocketMessage> messages;
};

class CaptureStore {
public:
    using Transactions = std::span<const std::shared_ptr<HttpTransaction>>;

    explicit CaptureStore(std::shared_ptr<DatabasePool> database, std::shared_ptr<StoreRoute> route = nullptr)
        : database_(std::move(database)), route_(std::move(route)) {}

    const std::shared_ptr<DatabasePool>& database() const { return database_; }
    const std::shared_ptr<StoreRoute>& route() const { return route_; }
    // Whether writes go to the core as commands now (a handler is installed).
    bool forwardsWrites() const { return route_ && route_->remote(); }

    // --- Runs ---------------------------------------------------------------
    // An id that matches no run changes nothing and is no error.
    void saveRun(const CaptureRunRecord& run) const;
    // Sets the completion time; an absent summary keeps the stored one.
    void markRunCompleted(const UUID& id, Date completedAt, const std::optional<std::string>& clientSummary) const;
    // The values as given (normalising is the caller's); no tags store none,
    // absent texts clear their columns.
    void updateRunMetadata(const UUID& id, const std::string& name, const std::vector<std::string>& tags,
                           const std::optional<std::string>& environment, const std::optional<std::string>& deviceLabel,
                           const std::optional<std::string>& notes) const;
    // Closes every recorded run still open at `completedAt` with its totals
    // recounted; snapshots and completed runs are left as they are.
    void finalizeDanglingRuns(Date completedAt) const;
    void deleteRun(const UUID& id) const;
    void setArchived(const UUID& id, std::optional<Date> archivedAt) const;
    void setPinned(const UUID& id, bool isPinned) const;
    // Deletes the runs archived strictly before `before`; returns how many
    // (through the route: the core's count, or 0 for any other reply).
    std::int64_t purgeArchivedRuns(Date before) const;

    // Recounts the run's transactions, messages and stored payload bytes, in
    // the caller's transaction.
    static void refreshRunTotals(const UUID& id, Database& db);

    // Most recently completed first, open runs last; archived ones included.
    std::vector<CaptureRunSummary> runSummaries(const UUID& space) const;
    static std::vector<CaptureRunSummary> runSummaries(const UUID& space, Database& db);
    // Every Space's runs, newest start first.
    std::vector<CaptureRunSummary> recentRunSummaries(std::int64_t limit, std::int64_t offset) const;
    // Un-archived runs per Space; a Space without any has no entry.
    std::unordered_map<UUID, std::int64_t> runCountsBySpace() const;
    // Archived runs, most recently archived first.
    std::vector<CaptureRunSummary> archivedRunSummaries() const;
    // The rules kept with the run; nothing when there are none or they do not read.
    std::optional<CapturedRuleSet> capturedRules(const UUID& run) const;

    // --- Transactions, bodies, messages --------------------------------------
    void saveTransaction(const HttpTransactionRecord& record) const;
    // Records the response (state "completed"); no first-byte time clears a
    // stored one. A transaction without a row changes nothing.
    void updateResponse(const UUID& transactionId, std::int64_t statusCode, const std::string& statusMessage,
                        const HeaderPairs& headers, std::int64_t responseSize, const ContentType& contentType,
                        std::optional<Date> firstByteTime, Date completionTime) const;
    // State "failed" and the completion time; nothing else changes.
    void markTransactionFailed(const UUID& transactionId, Date completionTime) const;
    // State "webSocket", the message count recounted from the stored messages.
    void markWebSocketUpgrade(const UUID& transactionId) const;
    // Replaces the transaction's body of that phase; no bytes removes it.
    void saveBody(const UUID& transactionId, const UUID& captureRunId, HTTPBodyPhase phase,
                  const std::optional<SharedBytes>& payloadData, std::optional<std::int64_t> limit = std::nullopt,
                  const std::optional<std::string>& compressionRawValue = std::nullopt,
                  const std::optional<std::string>& sha256Hex = std::nullopt) const;
    // Stores the message under its own id at `sortOrder` (again: replaced),
    // then marks the transaction upgraded.
    void saveWebSocketMessage(const UUID& transactionId, const UUID& captureRunId, const WebSocketMessage& message,
                              std::int64_t sortOrder, std::optional<std::int64_t> payloadLimit = std::nullopt,
                              const std::optional<std::string>& compressionRawValue = std::nullopt,
                              const std::optional<std::string>& sha256Hex = std::nullopt) const;

    static LimitedPayload limitedPayload(const SharedBytes& bytes, std::optional<std::int64_t> limit);

    // A recording's journaled writes in order. Locally all in one
    // transaction, then the totals of every run they touched: recounted for a
    // run whose row they saved or completed, else moved by what they added and
    // replaced (so a turn costs the same late in a long recording); when a
    // write fails, the transaction is written again with each write in a
    // savepoint of its own (one that fails leaves nothing and the others
    // stand). Through the route, each as its own command. Answers each
    // write's error, or none, in order: when the transaction cannot commit,
    // every write's. A completion that lost exchanges adds `incompleteNote`
    // to the run's notes (locally).
    std::vector<std::exception_ptr> saveRecording(std::span<const JournalRecord> records) const;
    // The note of a recording that could not keep everything it captured.
    static std::string incompleteNote(std::int64_t lostExchanges);
    // Completes a recorded run, in the caller's transaction; lost exchanges
    // add the note once.
    static void completeRecording(const UUID& id, Date completedAt, const std::optional<std::string>& clientSummary,
                                  std::int64_t lostExchanges, Database& db);
    static void markUpgradedForRecording(const UUID& transactionId, Database& db);

    // Ascending sequence number.
    std::vector<HttpTransactionRecord> transactionRecords(const UUID& captureRunId) const;
    static std::vector<HttpTransactionRecord> transactionRecords(const UUID& captureRunId, Database& db);
    std::vector<PersistedTransactionRow> transactionRows(const UUID& captureRunId, std::int64_t limit, std::int64_t offset) const;
    std::optional<PersistedPayload> payload(const UUID& transactionId, HTTPBodyPhase phase) const;
    static std::optional<PersistedPayload> payload(const UUID& transactionId, HTTPBodyPhase phase, Database& db);
    // Ascending sort order.
    std::vector<PersistedWebSocketMessageRow> webSocketMessageRows(const UUID& transactionId, std::int64_t limit,
                                                                   std::int64_t offset) const;
    static std::vector<PersistedWebSocketMessageRow> webSocketMessageRows(const UUID& transactionId, std::int64_t limit,
                                                                          std::int64_t offset, Database& db);
    // Nothing unless both the payload row and its message row are stored.
    std::optional<PersistedPayload> webSocketPayload(const UUID& messageId) const;
    static std::optional<PersistedPayload> webSocketPayload(const UUID& messageId, Database& db);

    // --- A run by the page ----------------------------------------------------
    // Where a row stands in its run's capture order: its sequence number, then
    // the order rows under one number were stored in.
    struct RowPosition {
        std::int64_t sequenceNumber = 0;
        std::int64_t row = 0;
        friend auto operator<=>(const RowPosition&, const RowPosition&) = default;
    };
    struct PositionedRecord {
        RowPosition position;
        HttpTransactionRecord record;
    };
    // Up to `limit` of the run's rows strictly between `after` and `before`
    // (none: no bound): the oldest in capture order, or with `newestFirst` the
    // newest, newest first.
    static std::vector<PositionedRecord> transactionPage(const UUID& run, std::optional<RowPosition> after,
                                                         std::optional<RowPosition> before, std::int64_t limit,
                                                         bool newestFirst, Database& db);
    // The run's row with this id.
    static std::optional<PositionedRecord> storedTransaction(const UUID& run, const UUID& id, Database& db);
    // The run's rows of one N+1 run, in capture order.
    static std::vector<PositionedRecord> nPlusOneMembers(const UUID& run, const UUID& group, Database& db);
    // How many message rows the transaction has.
    static std::int64_t webSocketMessageRowCount(const UUID& transactionId, Database& db);

    // --- Whole captures ------------------------------------------------------
    // The run of a session save: the metadata normalised, started at the
    // first listed transaction's start (now without any), completed now, as a
    // "snapshot" with the transactions' client summary and the rules.
    static CaptureRunRecord sessionRun(const CaptureMetadata& metadata, Transactions transactions, const UUID& space,
                                       const std::optional<CapturedRuleSet>& rules);
    // Every row of a snapshot save, under fresh ids, the run's totals set
    // from them (reads the live transactions).
    static CaptureSnapshotRecords snapshotRecords(const CaptureRunRecord& run, Transactions transactions,
                                                  std::optional<std::int64_t> bodyLimit);
    // The rows in order (run, transactions, bodies, messages with their
    // payloads), inside the caller's transaction.
    static void writeSnapshot(const CaptureSnapshotRecords& records, Database& db);
    // Through the route, in pages; else every row in one transaction: a
    // failure leaves nothing of it.
    void saveSnapshot(const CaptureRunRecord& run, Transactions transactions, std::optional<std::int64_t> bodyLimit) const;
    // Saves the transactions as a new snapshot run and returns its summary.
    std::optional<CaptureRunSummary> saveSession(const CaptureMetadata& metadata, Transactions transactions,
                                                 const UUID& space, const std::optional<CapturedRuleSet>& rules) const;
    // The same from the main thread: the rows are built there and written on
    // the database's writer (or sent through the route from a worker).
    Task<std::optional<CaptureRunSummary>> asyncSaveSession(const CaptureMetadata& metadata,
                                                            std::vector<std::shared_ptr<HttpTransaction>> transactions,
                                                            UUID space, std::optional<CapturedRuleSet> rules) const;

    // --- Rebuilding ----------------------------------------------------------
    // The run's transactions (ascending sequence number) rebuilt with their
    // bodies, WebSocket messages and modified response, in one read; rows
    // whose URL does not parse are left out. The objects are new and held by
    // no one: they may be handed to the main thread.
    std::vector<std::shared_ptr<HttpTransaction>> reconstructTransactions(const UUID& run) const;
    static std::vector<std::shared_ptr<HttpTransaction>> reconstructTransactions(const UUID& run, Database& db);
    // One transaction from its row, without its stored content; nothing when
    // the URL does not parse. Without headers it has none, no modified
    // response and an unknown content type: for reads that look at none of
    // them, as decoding the headers was a third of what rebuilding a row cost.
    enum class Headers { decoded, skipped };
    static std::shared_ptr<HttpTransaction> reconstructTransaction(const HttpTransactionRecord& record,
                                                                   Headers headers = Headers::decoded);
    // Reads the bodies, messages and modified-response body into it.
    static void loadStoredContent(HttpTransaction& transaction, Database& db);
    // The same without the messages.
    static void loadStoredBodies(HttpTransaction& transaction, Database& db);
    // How many messages a rebuild reads of a WebSocket transaction whose row
    // counts `storedCount`: the larger of that and 200.
    static std::int64_t rebuiltMessageCount(std::int64_t storedCount);
    // The transaction's messages from place `offset`, at most `limit`, as the rebuild makes them.
    static std::vector<WebSocketMessage> storedMessages(const UUID& transactionId, std::int64_t offset,
                                                        std::int64_t limit, Database& db);

private:
    // The local steps of the single-item writes, inside the caller's
    // transaction; the run whose totals they change, when there is one.
    static void upsertTransaction(const HttpTransactionRecord& record, Database& db);
    static void writeBody(const UUID& transactionId, const UUID& captureRunId, HTTPBodyPhase phase,
                          const std::optional<SharedBytes>& payloadData, std::optional<std::int64_t> limit,
                          const std::optional<std::string>& compressionRawValue,
                          const std::optional<std::string>& sha256Hex, Database& db);
    static std::optional<UUID> markUpgraded(const UUID& transactionId, Database& db);
    static void completeRun(const UUID& id, Date completedAt, const std::optional<std::string>& clientSummary,
                            Database& db);
    static void completeDanglingRuns(Date completedAt, Database& db);
    // One recording write through the route.
    void forwardJournalRecord(const JournalRecord& record) const;

    Task<void> asyncSaveSnapshot(CaptureRunRecord run, std::vector<std::shared_ptr<HttpTransaction>> transactions) const;
    void sendSnapshot(const StoreRoute::RemoteHandler& handler, const CaptureRunRecord& run,
                      std::vector<TrafficBodies> transactions, std::optional<std::int64_t> bodyLimit) const;
    template <class MakeCommand>
    std::optional<StoreReply> forward(MakeCommand&& makeCommand) const {
        return StoreRoute::forward(route_, std::forward<MakeCommand>(makeCommand));
    }

    std::shared_ptr<DatabasePool> database_;
    std::shared_ptr<StoreRoute> route_;
};

}  // namespace vyre
