#pragma once

// The road of a recording's writes from the main thread to the database,
// through the recording journal (VyrePersistence/Capture/RecordingJournal.hpp):
//
//   main thread --events--> journal thread --chunks--> ingest thread --> CaptureStore
//
// The journal thread takes what waits every flush interval, encodes it (a
// record a later event of the same flush rewrites is written once, from the
// later row) and appends it to the run's current segment file; the ingest
// thread reads what was appended (from memory while it keeps up, else from
// the file) and writes it to the database a turn at a time, one transaction
// per turn, then removes segments it has written whole. Nothing is dropped on
// the way: when the ingest lags, the journal grows on disk. Only the main
// thread refuses events, while more than the journal limit waits (or more
// than the memory limit is held in memory, as when the journal cannot be
// written). Actions and marks pass the same road in order.
//
// Both threads run only while work waits (BlockingTaskPool threads); the
// shared state outlives the recorder while they finish.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/RecordingFeed.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"

namespace vyre::recording {

// What the database did not take of a run for good, and why.
struct Unstored {
    std::int64_t exchanges = 0;   // with a write refused for good
    bool forSpace = false;        // the last refusal: no room on the disk
    std::string reason;           // the last refusal, in the database's words
    bool keptInJournal = false;   // some of them stay in the journal for the next start
    friend bool operator==(const Unstored&, const Unstored&) = default;
};

// What the threads count for one run.
struct RunAccount {
    explicit RunAccount(UUID id) : run(id) {}
    const UUID run;
    std::atomic<std::int64_t> failedWrites{0};        // writes the store refused
    std::atomic<std::int64_t> storedTransactions{0};  // first records the ingest wrote
    std::atomic<std::int64_t> lostExchanges{0};       // set on the main thread
    // The journal thread's own.
    std::uint64_t nextSegment = 0;
    std::int64_t journaledLost = 0;

    // A write refused for good, of this exchange (none: of the run's own
    // records). The ingest's (and recovery's) only.
    void refused(const std::optional<UUID>& exchange, bool forSpace, std::string reason, bool keptInJournal);
    Unstored unstored() const;

private:
    std::unordered_set<UUID> unstoredIDs_;  // the writer's own
    mutable std::mutex mutex_;
    Unstored unstored_;
};

// Reached, on the main thread, once everything queued before it is written.
struct Mark {
    bool reached = false;
    std::optional<Resumer<void>> waiter;
};

struct Limits {
    // Bytes waiting (in memory and in the journal) past which events are refused.
    std::uint64_t journalBytes = std::uint64_t(2048) << 20;
    // Bytes held in memory only past which events are refused.
    std::size_t memoryBytes = std::size_t(64) << 20;
};

struct Timing {
    std::chrono::milliseconds flushInterval{50};
    // Ingest turns at least this far apart while writes keep coming (a mark
    // or a large backlog cuts the wait short): one commit serves more rows.
    std::chrono::milliseconds turnSpacing{250};
    // A turn the disk has no room for is tried again this often, for as long
    // as the recording runs; a stop waits for room at most `stopWaitsForSpace`.
    std::chrono::milliseconds spaceRetry{1000};
    std::chrono::milliseconds stopWaitsForSpace{3000};
};

class Pipeline {
public:
    using Action = std::function<void(const CaptureStore&)>;
    struct State;

    Pipeline(CaptureStore store, std::filesystem::path folder, Limits limits, Timing timing = {});
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void setLimits(Limits limits);
    Limits limits() const;

    // Any thread; everything is written in the order queued.
    void startRun(std::shared_ptr<RunAccount> account, CaptureRunRecord run);
    // `first`: the transaction's first record in the run, which carries its
    // request body; `bytes`: about what the event holds.
    void event(const std::shared_ptr<RunAccount>& account, RecordingEvent event, bool first, std::size_t bytes);
    void complete(std::shared_ptr<RunAccount> account, std::optional<std::string> clientSummary);
    void action(Action action);
    void mark(std::shared_ptr<Mark> mark);

    // Whether an event is taken now (below both limits).
    bool admits() const;
    // About the bytes written to neither the database nor yet taken by it.
    std::uint64_t waitingBytes() const;
    // Whether the database has no room now: its writes wait and are tried again.
    bool waitsForSpace() const;

    // Writes what the journal in `folder` holds of runs a process left
    // (segments none of whose records this process wrote), completes those
    // runs (their totals recounted, the note of what they lost) and removes
    // their segments; a run the disk has no room for keeps them for the next
    // time. Blocks; not on the main thread. The runs it completed.
    static std::vector<UUID> recover(const CaptureStore& store, const std::filesystem::path& folder);
    // Whether `folder` holds any segment.
    static bool hasSegments(const std::filesystem::path& folder);

private:
    std::shared_ptr<State> state_;
};

}  // namespace vyre::recording
