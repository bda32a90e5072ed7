#include "VyreCoreKit/Recording/Internal/RecordingPipeline.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "Platform/Channels/Core/BlockingTaskPool.hpp"
#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre::recording {

namespace {

const Logger& logger() {
    static const Logger instance("CaptureRecorder");
    return instance;
}

using Clock = std::chrono::steady_clock;

// A segment is closed and another begun once it holds this much: the ingest
// removes each as soon as it has written it, so a long recording leaves no
// more on disk than what waits.
constexpr std::uint64_t segmentLimit = std::uint64_t(32) << 20;
// The most one flush hands the ingest at once, so the ingest's turns and
// their reads stay some megabytes.
constexpr std::size_t chunkLimit = std::size_t(8) << 20;
// The most records one database transaction writes. A backlog is written in
// as few transactions as this allows: each rewrites the index pages its rows
// land on, so a turn that grows with the backlog writes fewer pages per row.
constexpr std::size_t turnRecords = 16384;
// Queued bytes past which the ingest takes its next turn at once.
constexpr std::uint64_t ingestWakeBytes = std::uint64_t(32) << 20;

std::string errnoText(int error) { return std::strerror(error); }

// Whether a write failed for want of room on the disk, which may come back.
bool forWantOfSpace(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseError& failure) {
        return failure.isFull();
    } catch (const std::system_error& failure) {
        return failure.code() == std::errc::no_space_on_device ||
               (failure.code().category() == std::generic_category() && failure.code().value() == EDQUOT);
    } catch (...) {
    }
    return false;
}

// The exchange a journaled write belongs to; none for the run's own records.
std::optional<UUID> exchangeOf(const JournalRecord& record) {
    using K = JournalRecord::Kind;
    switch (record.kind) {
        case K::transaction: return record.row.empty() ? std::nullopt : UUID::parse(record.row[0].bytes);
        case K::body: return UUID::parse(record.transactionId);
        case K::webSocketMessage: return record.decoded<WebSocketMessageRecord>().transactionId;
        case K::run:
        case K::completed:
        case K::lost: break;
    }
    return std::nullopt;
}

// One segment file, shared by the chunks that were appended to it.
struct SegmentFile {
    std::filesystem::path path;
    FileDescriptor fd;       // invalid: the file could not be made
    std::uint64_t size = 0;  // the journal thread's
    bool broken = false;     // the journal thread's: nothing more is appended
    // The ingest's: it holds what the disk had no room for, for the next start.
    bool keep = false;
};

// Records appended together, written to the database together.
struct Chunk {
    std::shared_ptr<RunAccount> account;
    std::shared_ptr<SegmentFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::shared_ptr<const std::string> bytes;  // none: read back from the file
    bool onlyInMemory = false;                 // its append failed
};
// The ingest removes the file once it has written what came before.
struct SegmentEnd {
    std::shared_ptr<SegmentFile> file;
};
using IngestItem = std::variant<Chunk, SegmentEnd, Pipeline::Action, std::shared_ptr<Mark>>;

// What waits for the journal thread.
struct Entry {
    enum class Kind : std::uint8_t { event, run, completed, action, mark };
    Kind kind = Kind::event;
    std::shared_ptr<RunAccount> account;
    std::optional<RecordingEvent> event;
    bool first = false;
    std::shared_ptr<const CaptureRunRecord> run;
    std::optional<std::string> clientSummary;
    Pipeline::Action action;
    std::shared_ptr<Mark> mark;
};

bool writeAllAt(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

bool readAll(int fd, char* into, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t read = ::pread(fd, into, length, static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return false;
        into += read;
        length -= static_cast<std::size_t>(read);
        offset += static_cast<std::uint64_t>(read);
    }
    return true;
}

void reach(const std::shared_ptr<Mark>& mark) {
    asio::post(MainExecutor::shared().executor(), [mark] {
        mark->reached = true;
        if (mark->waiter) std::exchange(mark->waiter, std::nullopt)->resume();
    });
}

}  // namespace

void RunAccount::refused(const std::optional<UUID>& exchange, bool forSpace, std::string reason, bool keptInJournal) {
    const bool counted = exchange && unstoredIDs_.insert(*exchange).second;
    std::lock_guard lock(mutex_);
    if (counted) ++unstored_.exchanges;
    unstored_.forSpace = forSpace;
    unstored_.reason = std::move(reason);
    unstored_.keptInJournal = unstored_.keptInJournal || keptInJournal;
}

Unstored RunAccount::unstored() const {
    std::lock_guard lock(mutex_);
    return unstored_;
}

struct Pipeline::State : std::enable_shared_from_this<Pipeline::State> {
    State(CaptureStore captureStore, std::filesystem::path journalFolder, Limits limits, Timing times)
        : store(std::move(captureStore)), folder(std::move(journalFolder)), timing(times),
          journalLimit(limits.journalBytes), memoryLimit(limits.memoryBytes) {}

    const CaptureStore store;
    const std::filesystem::path folder;
    const Timing timing;
    std::atomic<std::uint64_t> journalLimit;
    std::atomic<std::size_t> memoryLimit;

    // Bytes of the entries waiting for the journal thread.
    std::atomic<std::uint64_t> pendingBytes{0};
    // Bytes appended (or held for the ingest when an append failed) that the
    // ingest has not written yet; of them, those held in memory only, and
    // those kept in memory for the ingest beside the file.
    std::atomic<std::uint64_t> backlogBytes{0};
    std::atomic<std::uint64_t> memoryOnlyBytes{0};
    std::atomic<std::uint64_t> heldBytes{0};

    std::mutex journalMutex;
    std::condition_variable journalWake;  // a mark waits
    std::vector<Entry> pending;
    std::vector<Entry> spare;  // empty, its storage kept for the next flushes
    Clock::time_point firstPending;
    bool journalScheduled = false;
    bool journalUrgent = false;

    // The journal thread's own.
    std::shared_ptr<SegmentFile> segment;
    std::shared_ptr<RunAccount> segmentAccount;
    std::string buffer;
    std::vector<IngestItem> out;
    bool folderReady = false;
    bool appendFailureLogged = false;

    std::mutex ingestMutex;
    std::condition_variable ingestWake;
    std::vector<IngestItem> items;
    std::uint64_t queuedBytes = 0;
    bool ingestScheduled = false;
    bool ingestUrgent = false;

    // A turn the disk has no room for waits here before it is tried again.
    std::mutex spaceMutex;
    std::condition_variable spaceWake;  // a stop's mark came, or the pipeline closes
    std::uint64_t spaceWakes = 0;       // under spaceMutex
    std::atomic<bool> waitingForSpace{false};
    std::atomic<int> marksWaiting{0};
    std::atomic<bool> closing{false};
    // The ingest's own: how long a stop waits for room.
    std::optional<Clock::time_point> spaceDeadline;
    bool spaceLogged = false;

    BlockingTaskPool journalThread{1};
    BlockingTaskPool ingestThread{1};

    void queue(Entry entry, std::uint64_t bytes, bool urgent);
    void flushes();
    void writeBatch(std::vector<Entry>& batch);
    void useSegment(const std::shared_ptr<RunAccount>& account);
    void emitChunk();
    void closeSegment();
    void handOver(std::vector<IngestItem> items);
    void turns();
    // After a turn the disk had no room for: waits, and tells whether to try
    // it again (not once a stop has waited long enough, nor while closing).
    bool waitForSpace(const std::vector<std::exception_ptr>& errors);
};

// --- The journal thread ----------------------------------------------------------

void Pipeline::State::queue(Entry entry, std::uint64_t bytes, bool urgent) {
    bool idle = false;
    {
        std::lock_guard lock(journalMutex);
        if (pending.empty()) firstPending = Clock::now();
        pending.push_back(std::move(entry));
        pendingBytes += bytes;
        if (urgent) journalUrgent = true;
        idle = !std::exchange(journalScheduled, true);
    }
    if (urgent) journalWake.notify_one();
    if (idle) journalThread.submit([self = shared_from_this()] { self->flushes(); });
}

void Pipeline::State::flushes() {
    ::pthread_setname_np(::pthread_self(), "vyre.journal");
    std::vector<Entry> batch;
    {
        std::lock_guard lock(journalMutex);
        batch.swap(spare);
    }
    for (;;) {
        std::uint64_t taken = 0;
        {
            std::unique_lock lock(journalMutex);
            if (pending.empty()) {
                journalScheduled = false;
                spare.swap(batch);
                return;
            }
            journalWake.wait_until(lock, firstPending + timing.flushInterval, [&] { return journalUrgent; });
            batch.swap(pending);
            journalUrgent = false;
            taken = pendingBytes.load();
        }
        writeBatch(batch);
        // Counted as waiting in the journal before no longer counted as pending.
        pendingBytes -= taken;
        // Released here, off the main thread.
        batch.clear();
        if (!out.empty()) handOver(std::exchange(out, {}));
    }
}

void Pipeline::State::writeBatch(std::vector<Entry>& batch) {
    // The writes of the batch in order. A transaction's record that a later
    // event of the batch rewrites is written once, where it first stood, from
    // the later row: the ingest commits the whole batch or none of it. A
    // WebSocket message in between, which recounts the stored record, keeps
    // the two apart. Writes that travel as commands, each committed on its
    // own, are all made.
    const bool merges = !store.forwardsWrites();
    struct Planned {
        enum class Kind : std::uint8_t { record, body, message, entry } kind;
        const Entry* entry = nullptr;
        const RecordingEvent* event = nullptr;  // of the row written
        bool first = false;
        const RecordingEvent* requestBody = nullptr;  // whose request body the record carries
        HTTPBodyPhase phase = HTTPBodyPhase::response;
    };
    std::vector<Planned> planned;
    planned.reserve(batch.size() * 2);
    std::unordered_map<UUID, std::size_t> openRecords;
    for (const Entry& entry : batch) {
        if (entry.kind != Entry::Kind::event) {
            planned.push_back({Planned::Kind::entry, &entry});
            openRecords.clear();
            continue;
        }
        const RecordingEvent& event = *entry.event;
        const UUID& id = event.row().id;
        if (const auto open = merges ? openRecords.find(id) : openRecords.end(); open != openRecords.end()) {
            Planned& record = planned[open->second];
            record.event = &event;
            if (entry.first && !record.first) {
                record.first = true;
                record.requestBody = &event;
            }
        } else {
            if (merges) openRecords.emplace(id, planned.size());
            planned.push_back({Planned::Kind::record, &entry, &event, entry.first, entry.first ? &event : nullptr});
        }
        switch (event.kind()) {
            case RecordingEvent::Kind::response:
                if (event.responseBody()) planned.push_back({Planned::Kind::body, &entry, &event, false, nullptr, HTTPBodyPhase::response});
                break;
            case RecordingEvent::Kind::modifiedResponse:
                if (event.modifiedBody())
                    planned.push_back({Planned::Kind::body, &entry, &event, false, nullptr, HTTPBodyPhase::modifiedResponse});
                break;
            case RecordingEvent::Kind::webSocketMessage:
                if (event.message()) {
                    planned.push_back({Planned::Kind::message, &entry, &event});
                    openRecords.erase(id);
                }
                break;
            case RecordingEvent::Kind::request:
            case RecordingEvent::Kind::failure:
            case RecordingEvent::Kind::webSocketUpgrade:
            case RecordingEvent::Kind::ruleApplied:
                break;
        }
    }

    for (const Planned& write : planned) {
        const Entry& entry = *write.entry;
        if (write.kind == Planned::Kind::entry && (entry.kind == Entry::Kind::action || entry.kind == Entry::Kind::mark)) {
            emitChunk();
            if (entry.kind == Entry::Kind::action) {
                out.emplace_back(entry.action);
            } else {
                out.emplace_back(entry.mark);
            }
            continue;
        }
        RunAccount& account = *entry.account;
        useSegment(entry.account);
        RecordingJournal::Encoder encoder(buffer);
        const std::int64_t lost = account.lostExchanges.load();
        if (lost != account.journaledLost && entry.kind != Entry::Kind::completed) {
            encoder.lost(lost);
            account.journaledLost = lost;
        }
        switch (write.kind) {
            case Planned::Kind::record: {
                const auto& body = write.requestBody ? write.requestBody->requestBody() : std::nullopt;
                encoder.transaction(HttpTransactionRecord::fromRow(write.event->row(), account.run), write.first,
                                    body ? std::optional(body->view()) : std::nullopt);
                break;
            }
            case Planned::Kind::body: {
                const auto& body = write.phase == HTTPBodyPhase::response ? write.event->responseBody()
                                                                          : write.event->modifiedBody();
                encoder.body(write.event->row().id, write.phase, body->view());
                break;
            }
            case Planned::Kind::message: {
                const WebSocketMessage& message = *write.event->message();
                const auto length = static_cast<std::int64_t>(message.payload.size());
                encoder.webSocketMessage(
                    WebSocketMessageRecord::make(message.id, account.run, write.event->row().id, write.event->sortOrder(),
                                                 message.timestamp, std::string(rawValue(message.direction)),
                                                 std::string(rawValue(message.opcode)), length, length, false),
                    message.payload.view());
                break;
            }
            case Planned::Kind::entry:
                if (entry.kind == Entry::Kind::run) {
                    encoder.run(*entry.run);
                } else {
                    encoder.completed(entry.clientSummary, lost);
                    account.journaledLost = lost;
                    // The run is over: its last segment is done.
                    emitChunk();
                    closeSegment();
                    continue;
                }
                break;
        }
        if (buffer.size() >= chunkLimit) emitChunk();
    }
    emitChunk();
}

void Pipeline::State::useSegment(const std::shared_ptr<RunAccount>& account) {
    if (segment && segmentAccount == account && !segment->broken && segment->size + buffer.size() < segmentLimit) return;
    emitChunk();
    closeSegment();
    auto file = std::make_shared<SegmentFile>();
    segment = file;
    segmentAccount = account;
    if (folder.empty()) {
        // No journal: what waits is held in memory only.
        file->broken = true;
        return;
    }
    file->path = folder / RecordingJournal::segmentName(account->run, account->nextSegment++);
    try {
        if (!folderReady) createPrivateDirectories(folder);
        folderReady = true;
    } catch (const std::exception& error) {
        if (!std::exchange(appendFailureLogged, true))
            logger().warning("Couldn't make the recording journal's folder: " + std::string(error.what()) +
                             "; recordings are kept in memory until written");
        file->broken = true;
        return;
    }
    file->fd = FileDescriptor(::open(file->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string header;
    RecordingJournal::appendHeader(header, account->run, account->nextSegment - 1);
    if (!file->fd || !writeAllAt(file->fd.get(), header, 0)) {
        if (!std::exchange(appendFailureLogged, true))
            logger().warning("Couldn't write the recording journal " + file->path.string() + ": " + errnoText(errno) +
                             "; recordings are kept in memory until written");
        file->broken = true;
        return;
    }
    file->size = header.size();
}

void Pipeline::State::emitChunk() {
    if (buffer.empty()) return;
    Chunk chunk;
    chunk.account = segmentAccount;
    chunk.file = segment;
    chunk.offset = segment->size;
    chunk.length = buffer.size();
    bool appended = false;
    if (segment->fd && !segment->broken) {
        appended = writeAllAt(segment->fd.get(), buffer, segment->size);
        if (!appended) {
            const int error = errno;
            // What came before stays readable; nothing more goes to this file.
            [[maybe_unused]] const int truncated = ::ftruncate(segment->fd.get(), static_cast<off_t>(segment->size));
            segment->broken = true;
            if (!std::exchange(appendFailureLogged, true))
                logger().warning("Couldn't append to the recording journal " + segment->path.string() + ": " +
                                 errnoText(error) + "; recordings are kept in memory until written");
        }
    }
    if (appended) segment->size += chunk.length;
    chunk.onlyInMemory = !appended;
    backlogBytes += chunk.length;
    // While the ingest keeps up it takes the bytes from here, not the file.
    if (!appended || heldBytes.load() + chunk.length <= memoryLimit.load() / 2) {
        heldBytes += chunk.length;
        if (!appended) memoryOnlyBytes += chunk.length;
        chunk.bytes = std::make_shared<const std::string>(std::move(buffer));
    }
    buffer = std::string();
    out.emplace_back(std::move(chunk));
}

void Pipeline::State::closeSegment() {
    if (!segment) return;
    out.emplace_back(SegmentEnd{std::move(segment)});
    segment = nullptr;
    segmentAccount = nullptr;
}

// --- The ingest thread -----------------------------------------------------------

void Pipeline::State::handOver(std::vector<IngestItem> handed) {
    std::uint64_t bytes = 0;
    bool urgent = false;
    for (const auto& item : handed) {
        if (const auto* chunk = std::get_if<Chunk>(&item)) bytes += chunk->length;
        if (std::holds_alternative<std::shared_ptr<Mark>>(item)) urgent = true;
    }
    bool idle = false;
    bool wake = false;
    {
        std::lock_guard lock(ingestMutex);
        for (auto& item : handed) items.push_back(std::move(item));
        queuedBytes += bytes;
        if (urgent) ingestUrgent = true;
        wake = ingestUrgent || queuedBytes >= ingestWakeBytes;
        idle = !std::exchange(ingestScheduled, true);
    }
    if (wake) ingestWake.notify_one();
    if (idle) ingestThread.submit([self = shared_from_this()] { self->turns(); });
}

namespace {

// The records of one ingest turn, read from the chunks handed over, with
// what they are read from and the run each counts for.
class TurnRecords {
public:
    RecordingJournal::Reading reading;
    std::vector<RunAccount*> owners;  // of each record
    std::vector<SegmentFile*> files;  // the segment that holds each record; none: memory only

    void add(const Chunk& chunk) {
        accounts_.push_back(chunk.account);
        backlog_ += chunk.length;
        if (chunk.bytes) held_ += chunk.length;
        if (chunk.onlyInMemory) memoryOnly_ += chunk.length;
        std::string_view bytes;
        if (chunk.bytes) {
            bytes = *chunk.bytes;
            kept_.push_back(chunk.bytes);
        } else {
            std::string& read = reads_.emplace_back(chunk.length, '\0');
            if (!chunk.file->fd || !readAll(chunk.file->fd.get(), read.data(), read.size(), chunk.offset)) {
                logger().error("Couldn't read the recording journal " + chunk.file->path.string() + " back: " +
                               errnoText(errno));
                chunk.account->failedWrites += 1;
                return;
            }
            bytes = read;
        }
        const auto end = RecordingJournal::read(bytes, chunk.account->run, reading);
        if (!end.whole || end.length != bytes.size()) {
            logger().error("Part of the recording journal " + chunk.file->path.string() + " didn't read back");
            chunk.account->failedWrites += 1;
        }
        owners.resize(reading.records.size(), chunk.account.get());
        files.resize(reading.records.size(), chunk.onlyInMemory ? nullptr : chunk.file.get());
    }
    // The records that failed written again; their errors replace the old.
    void writeAgain(const CaptureStore& store, std::vector<std::exception_ptr>& errors) const {
        std::vector<std::size_t> failed;
        std::vector<JournalRecord> again;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (!errors[i]) continue;
            failed.push_back(i);
            again.push_back(reading.records[i]);
        }
        const auto retried = store.saveRecording(again);
        for (std::size_t k = 0; k < failed.size(); ++k) errors[failed[k]] = retried[k];
    }
    bool empty() const { return accounts_.empty(); }
    // What the turn took from the backlog, once written.
    void release(Pipeline::State& state) {
        state.backlogBytes -= backlog_;
        state.heldBytes -= held_;
        state.memoryOnlyBytes -= memoryOnly_;
        reading.clear();
        owners.clear();
        files.clear();
        accounts_.clear();
        kept_.clear();
        reads_.clear();
        backlog_ = held_ = memoryOnly_ = 0;
    }

private:
    std::vector<std::shared_ptr<RunAccount>> accounts_;
    std::vector<std::shared_ptr<const std::string>> kept_;
    std::deque<std::string> reads_;  // stable: the records view them
    std::uint64_t backlog_ = 0, held_ = 0, memoryOnly_ = 0;
};

// A write refused for good, counted for its run and its exchange; one the
// disk had no room for stays in its segment, written at the next start.
void countRefusal(RunAccount& owner, const JournalRecord& record, const std::exception_ptr& error, SegmentFile* file) {
    const bool forSpace = forWantOfSpace(error);
    const bool kept = forSpace && file;
    if (kept) file->keep = true;
    const std::string reason = catalogMessage(error);
    if (owner.failedWrites.fetch_add(1) == 0)
        logger().warning("Couldn't write to recording " + owner.run.uuidString() + ": " + reason +
                         (kept ? "; what its journal holds is written when the core next starts with room" : "") +
                         "; later failures of this recording are counted");
    owner.refused(exchangeOf(record), forSpace, reason, kept);
}

void countErrors(const TurnRecords& turn, const std::vector<std::exception_ptr>& errors) {
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const JournalRecord& record = turn.reading.records[i];
        RunAccount& owner = *turn.owners[i];
        if (errors[i]) {
            countRefusal(owner, record, errors[i], turn.files[i]);
        } else if (record.kind == JournalRecord::Kind::transaction && record.first) {
            owner.storedTransactions += 1;
        }
    }
}

bool anyForWantOfSpace(const std::vector<std::exception_ptr>& errors) {
    return std::any_of(errors.begin(), errors.end(), [](const auto& error) { return error && forWantOfSpace(error); });
}

}  // namespace

void Pipeline::State::turns() {
    ::pthread_setname_np(::pthread_self(), "vyre.ingest");
    std::vector<IngestItem> taken;
    TurnRecords turn;
    const auto write = [&] {
        if (turn.empty()) return;
        auto errors = store.saveRecording(turn.reading.records);
        while (waitForSpace(errors)) turn.writeAgain(store, errors);
        countErrors(turn, errors);
        turn.release(*this);
    };
    std::optional<Clock::time_point> lastTurn;
    for (;;) {
        {
            std::unique_lock lock(ingestMutex);
            if (lastTurn) {
                ingestWake.wait_until(lock, *lastTurn + timing.turnSpacing,
                                      [&] { return ingestUrgent || queuedBytes >= ingestWakeBytes; });
            }
            if (items.empty()) {
                ingestScheduled = false;
                return;
            }
            taken.swap(items);
            queuedBytes = 0;
            ingestUrgent = false;
        }
        lastTurn = Clock::now();
        for (auto& item : taken) {
            if (auto* chunk = std::get_if<Chunk>(&item)) {
                turn.add(*chunk);
                if (turn.reading.records.size() >= turnRecords) write();
            } else if (auto* end = std::get_if<SegmentEnd>(&item)) {
                write();
                std::error_code ignored;
                if (!end->file->path.empty() && !end->file->keep) std::filesystem::remove(end->file->path, ignored);
            } else if (auto* action = std::get_if<Pipeline::Action>(&item)) {
                write();
                try {
                    (*action)(store);
                } catch (const std::exception& error) {
                    logger().warning("A recording write failed: " + catalogMessage(error));
                }
            } else {
                write();
                marksWaiting -= 1;
                reach(std::get<std::shared_ptr<Mark>>(item));
            }
        }
        write();
        // Released here, off the main thread.
        taken.clear();
    }
}

bool Pipeline::State::waitForSpace(const std::vector<std::exception_ptr>& errors) {
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(spaceMutex);
        seen = spaceWakes;
    }
    if (!anyForWantOfSpace(errors)) {
        // Room again once a turn's writes all went in.
        const bool whole = std::none_of(errors.begin(), errors.end(), [](const auto& error) { return bool(error); });
        if (whole && std::exchange(spaceLogged, false)) logger().notice("The disk has room for the recording's writes again");
        waitingForSpace = false;
        return false;
    }
    if (closing) {
        waitingForSpace = false;
        return false;
    }
    const auto now = Clock::now();
    if (marksWaiting.load() == 0) {
        spaceDeadline.reset();
    } else if (!spaceDeadline) {
        spaceDeadline = now + timing.stopWaitsForSpace;
    }
    if (spaceDeadline && now >= *spaceDeadline) {
        waitingForSpace = false;
        return false;
    }
    if (!std::exchange(spaceLogged, true)) {
        const auto error = std::find_if(errors.begin(), errors.end(), [](const auto& e) { return e && forWantOfSpace(e); });
        logger().warning("The disk has no room for the recording's writes (" + catalogMessage(*error) +
                         "); they wait and are tried again until there is, or the recording stops");
    }
    waitingForSpace = true;
    auto until = now + timing.spaceRetry;
    if (spaceDeadline) until = std::min(until, *spaceDeadline);
    std::unique_lock lock(spaceMutex);
    spaceWake.wait_until(lock, until, [&] { return closing.load() || spaceWakes != seen; });
    return true;
}

// --- The pipeline ----------------------------------------------------------------

Pipeline::Pipeline(CaptureStore store, std::filesystem::path folder, Limits limits, Timing timing)
    : state_(std::make_shared<State>(std::move(store), std::move(folder), limits, timing)) {}

Pipeline::~Pipeline() {
    {
        std::lock_guard lock(state_->spaceMutex);
        state_->closing = true;
    }
    state_->spaceWake.notify_all();
}

void Pipeline::setLimits(Limits limits) {
    state_->journalLimit = limits.journalBytes;
    state_->memoryLimit = limits.memoryBytes;
}

Limits Pipeline::limits() const { return {state_->journalLimit.load(), state_->memoryLimit.load()}; }

void Pipeline::startRun(std::shared_ptr<RunAccount> account, CaptureRunRecord run) {
    Entry entry;
    entry.kind = Entry::Kind::run;
    entry.account = std::move(account);
    entry.run = std::make_shared<const CaptureRunRecord>(std::move(run));
    state_->queue(std::move(entry), sizeof(CaptureRunRecord), false);
}

void Pipeline::event(const std::shared_ptr<RunAccount>& account, RecordingEvent event, bool first, std::size_t bytes) {
    Entry entry;
    entry.account = account;
    entry.event.emplace(std::move(event));
    entry.first = first;
    state_->queue(std::move(entry), bytes, false);
}

void Pipeline::complete(std::shared_ptr<RunAccount> account, std::optional<std::string> clientSummary) {
    Entry entry;
    entry.kind = Entry::Kind::completed;
    entry.account = std::move(account);
    entry.clientSummary = std::move(clientSummary);
    state_->queue(std::move(entry), sizeof(Entry), false);
}

void Pipeline::action(Action action) {
    Entry entry;
    entry.kind = Entry::Kind::action;
    entry.action = std::move(action);
    state_->queue(std::move(entry), sizeof(Entry), false);
}

void Pipeline::mark(std::shared_ptr<Mark> mark) {
    state_->marksWaiting += 1;
    {
        // A turn waiting for room learns that a stop waits too.
        std::lock_guard lock(state_->spaceMutex);
        state_->spaceWakes += 1;
    }
    state_->spaceWake.notify_all();
    Entry entry;
    entry.kind = Entry::Kind::mark;
    entry.mark = std::move(mark);
    state_->queue(std::move(entry), 0, true);
}

bool Pipeline::admits() const {
    const std::uint64_t pending = state_->pendingBytes.load();
    return pending + state_->backlogBytes.load() < state_->journalLimit.load() &&
           pending + state_->memoryOnlyBytes.load() < state_->memoryLimit.load();
}

std::uint64_t Pipeline::waitingBytes() const { return state_->pendingBytes.load() + state_->backlogBytes.load(); }

bool Pipeline::waitsForSpace() const { return state_->waitingForSpace.load(); }

// --- Recovery --------------------------------------------------------------------

namespace {

// The segments in `folder`, by run, in sequence order.
std::map<UUID, std::map<std::uint64_t, std::filesystem::path>> segmentsIn(const std::filesystem::path& folder) {
    std::map<UUID, std::map<std::uint64_t, std::filesystem::path>> runs;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto name = RecordingJournal::parseSegmentName(it->path().filename().string());
        if (name) runs[name->run].emplace(name->sequence, it->path());
    }
    return runs;
}

}  // namespace

bool Pipeline::hasSegments(const std::filesystem::path& folder) { return !segmentsIn(folder).empty(); }

std::vector<UUID> Pipeline::recover(const CaptureStore& store, const std::filesystem::path& folder) {
    std::vector<UUID> recovered;
    for (const auto& [run, segments] : segmentsIn(folder)) {
        auto account = std::make_shared<RunAccount>(run);
        bool completed = false;
        std::int64_t lost = 0;
        std::int64_t records = 0;
        bool torn = false;
        std::optional<std::string> roomless;  // why the disk had no room
        for (const auto& [sequence, path] : segments) {
            std::string bytes;
            try {
                bytes = readRegularFile(path);
            } catch (const std::exception& error) {
                logger().warning("Couldn't read the recording journal " + path.string() + ": " + error.what());
                continue;
            }
            const auto header = RecordingJournal::readHeader(bytes);
            if (!header || header->run != run || header->sequence != sequence) {
                logger().warning("The recording journal " + path.string() + " isn't one; it is left out");
                continue;
            }
            const std::string_view body = std::string_view(bytes).substr(header->length);
            RecordingJournal::Reading reading;
            const auto end = RecordingJournal::read(body, run, reading);
            if (!end.whole) torn = true;
            for (std::size_t first = 0; first < reading.records.size(); first += turnRecords) {
                const auto part = std::span<const JournalRecord>(reading.records)
                                      .subspan(first, std::min(turnRecords, reading.records.size() - first));
                const auto errors = store.saveRecording(part);
                for (std::size_t i = 0; i < errors.size(); ++i) {
                    if (!errors[i]) continue;
                    if (forWantOfSpace(errors[i])) {
                        roomless = catalogMessage(errors[i]);
                    } else if (account->failedWrites.fetch_add(1) == 0) {
                        logger().warning("Couldn't write to recording " + run.uuidString() + ": " +
                                         catalogMessage(errors[i]) + "; later failures of this recording are counted");
                    }
                }
            }
            for (const auto& record : reading.records) {
                if (record.kind == JournalRecord::Kind::completed) completed = true;
                if (record.kind == JournalRecord::Kind::completed || record.kind == JournalRecord::Kind::lost)
                    lost = std::max(lost, record.lostExchanges);
            }
            records += std::int64_t(reading.records.size());
        }
        if (roomless) {
            // Written again, whole, at the next start with room.
            logger().warning("Recording " + run.uuidString() + " stays in its journal: the disk has no room for it (" +
                             *roomless + "); it is written when the core next starts with room");
            continue;
        }
        if (!completed) {
            try {
                store.database()->write([&, id = run](Database& db) {
                    CaptureStore::completeRecording(id, Date::now(), std::nullopt, lost, db);
                    CaptureStore::refreshRunTotals(id, db);
                });
            } catch (const std::exception& error) {
                logger().warning("Couldn't complete recording " + run.uuidString() + ": " + catalogMessage(error));
                continue;
            }
        }
        logger().notice("Recording " + run.uuidString() + " taken from its journal: " + std::to_string(records) +
                        " writes" + (torn ? ", up to where its last write was cut off" : "") +
                        (account->failedWrites > 0 ? ", " + std::to_string(account->failedWrites.load()) + " refused" : ""));
        for (const auto& [sequence, path] : segments) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        recovered.push_back(run);
    }
    return recovered;
}

}  // namespace vyre::recording
