#include "Platform/Database/DatabasePool.hpp"

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"

namespace vyre {

namespace {

// First in, first out; `pop` waits for a job and gives none once the queue
// is closed and empty, so queued work still runs before a lane ends.
template <class Job>
class JobQueue {
public:
    void push(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw std::logic_error("the database pool is closed");
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    std::optional<Job> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return std::nullopt;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool closed_ = false;
};

// The pool whose lane runs on this thread, if any.
thread_local const void* currentLaneOwner = nullptr;

void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) return;
    // The last owner of the pool may be a job on one of its own lanes.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

const Logger& poolLogger() {
    static const Logger instance("Database");
    return instance;
}

// The room on the file system of `folder`, or nothing when it cannot be told.
std::optional<std::uintmax_t> availableBytes(const std::filesystem::path& folder) {
    std::error_code error;
    const auto space = std::filesystem::space(folder, error);
    if (error) return std::nullopt;
    return space.available;
}

// Where SQLite puts a connection's temporary files on Unix.
std::filesystem::path temporaryFolder() {
    for (const char* variable : {"SQLITE_TMPDIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (value && *value && std::filesystem::is_directory(value)) return value;
    }
    for (const char* folder : {"/var/tmp", "/usr/tmp", "/tmp"}) {
        if (std::filesystem::is_directory(folder) && ::access(folder, W_OK | X_OK) == 0) return folder;
    }
    return ".";
}

struct PageCounts {
    std::int64_t pageSize = 0;
    std::int64_t pages = 0;
    std::int64_t freePages = 0;
    std::int64_t autoVacuum = 0;  // 0 none, 1 full, 2 incremental
};

PageCounts pageCounts(Database& db) {
    return {db.fetchValue<std::int64_t>("PRAGMA page_size").value_or(0),
            db.fetchValue<std::int64_t>("PRAGMA page_count").value_or(0),
            db.fetchValue<std::int64_t>("PRAGMA freelist_count").value_or(0),
            db.fetchValue<std::int64_t>("PRAGMA auto_vacuum").value_or(0)};
}

enum class Rebuild { done, refused, stopped };

// Rebuilds a file made without incremental `auto_vacuum` so that its free
// pages can be given back; on the writer, between its other work. The copy
// is built in the temporary folder and written again through the log, so
// both must have room for what the file holds. While it runs `running`
// holds the writer's handle: the next write stops it (a rebuild of a few
// GiB took minutes, and the app's storage commands gave up after 10 s).
Rebuild rebuildForReclaiming(Database& db, const std::filesystem::path& path, const DatabaseConfiguration& configuration,
                             std::atomic<sqlite3*>& running, const std::atomic<bool>& closing) {
    const PageCounts counts = pageCounts(db);
    if (counts.autoVacuum == 2) return Rebuild::done;
    const auto held = static_cast<std::uintmax_t>((counts.pages - counts.freePages) * counts.pageSize);
    const std::uintmax_t needed = 2 * held + (std::uintmax_t{64} << 20);
    const auto roomForCopy = availableBytes(temporaryFolder());
    const auto roomForLog = availableBytes(path.parent_path());
    if (!roomForCopy || !roomForLog || *roomForCopy < needed || *roomForLog < needed) {
        poolLogger().warning("Not giving the free space of " + path.filename().string() +
                             " back to the disk: rebuilding it needs " + std::to_string(needed >> 20) +
                             " MiB free in the temporary folder and beside it");
        return Rebuild::refused;
    }
    // In memory the copy would cost as much memory as the file holds.
    db.execute("PRAGMA temp_store = FILE");
    db.execute("PRAGMA auto_vacuum = INCREMENTAL");
    Rebuild outcome = Rebuild::done;
    running = db.handle();
    try {
        // Set before `running` was, or it sees `running` and interrupts.
        if (closing) throw DatabaseError(SQLITE_INTERRUPT, "the database is closing");
        db.execute("VACUUM");
    } catch (const DatabaseError& error) {
        outcome = Rebuild::stopped;
        if (error.resultCode() != SQLITE_INTERRUPT) {
            poolLogger().warning("Couldn't rebuild " + path.filename().string() + " to give its free space back: " +
                                 error.what());
        }
    }
    running = nullptr;
    if (outcome == Rebuild::done) {
        poolLogger().info("Rebuilt " + path.filename().string() + " so that deleting gives its space back: " +
                          std::to_string(counts.pages * counts.pageSize >> 20) + " MiB before, " +
                          std::to_string(held >> 20) + " MiB after");
    }
    db.execute(configuration.writerTemporariesInMemory ? "PRAGMA temp_store = MEMORY" : "PRAGMA temp_store = DEFAULT");
    return outcome;
}

// Copies the writer's log into the database file on a connection and thread
// of its own (see DatabaseConfiguration::checkpointsOffWriter). The writer
// only tells it, from its commit hook, how many pages its log holds. Once
// commits stop it empties the logs and, asked to, gives free pages back.
class Checkpointer {
public:
    // `rebuild` queues rebuildForReclaiming on the writer unless it is queued
    // already or was refused.
    Checkpointer(std::filesystem::path path, const DatabaseConfiguration& configuration, std::function<void()> rebuild)
        : path_(std::move(path)),
          pages_(*configuration.writerCheckpointPages),
          synchronous_(configuration.synchronous),
          reclaims_(configuration.reclaimsFreePages),
          rebuild_(std::move(rebuild)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Checkpointer() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_one();
        joinOrDetach(thread_);
    }

    // Follows every commit of `db`, on the writer's thread, in place of
    // SQLite's own checkpoint after a commit.
    void follow(Database& db) { sqlite3_wal_hook(db.handle(), &Checkpointer::committed, this); }
    static void unfollow(Database& db) { sqlite3_wal_hook(db.handle(), nullptr, nullptr); }

private:
    // How long commits must have stopped before the log is truncated.
    static constexpr auto idleWait = std::chrono::seconds(1);
    // Fewer free bytes than this stay in the file for the next writes.
    static constexpr std::int64_t reclaimedAtLeast = std::int64_t{1} << 20;
    // Pages moved per step: a commit that comes meanwhile waits for one step.
    static constexpr int reclaimStepPages = 1024;

    // A database the writer attached and committed into.
    struct Attached {
        std::string schema;
        std::filesystem::path path;
        bool written = false;  // since its log was last truncated
        std::optional<Database> db;
    };

    static int committed(void* context, sqlite3* db, const char* name, int pages) {
        auto& self = *static_cast<Checkpointer*>(context);
        if (std::strcmp(name, "main") != 0) {
            // An attached database's log: copied by the writer, as SQLite would.
            if (pages >= self.pages_) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            const char* file = sqlite3_db_filename(db, name);
            if (!file || !*file) return SQLITE_OK;
            std::lock_guard lock(self.mutex_);
            ++self.commits_;
            auto known = std::find_if(self.attached_.begin(), self.attached_.end(),
                                      [&](const Attached& attached) { return attached.schema == name; });
            if (known == self.attached_.end()) {
                self.attached_.push_back({name, file, false, std::nullopt});
                known = std::prev(self.attached_.end());
            }
            known->written = true;
            return SQLITE_OK;
        }
        // The bound on the log, should the copies fall behind.
        if (pages >= 4 * self.pages_) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        bool due = false;
        {
            std::lock_guard lock(self.mutex_);
            ++self.commits_;
            due = pages >= self.pages_ && !std::exchange(self.due_, true);
        }
        if (due) self.wake_.notify_one();
        return SQLITE_OK;
    }

    void run() {
        std::optional<Database> db;
        std::uint64_t seen = 0;       // commits at the last look
        std::uint64_t truncated = 0;  // commits when the log was last truncated
        bool reclaimLeft = false;     // free pages a busy file kept at the last try
        std::unique_lock lock(mutex_);
        for (;;) {
            const bool due = wake_.wait_for(lock, idleWait, [&] { return due_ || closing_; });
            if (closing_) return;
            if (due) {
                due_ = false;
                seen = commits_;
                lock.unlock();
                checkpoint(db, path_, SQLITE_CHECKPOINT_PASSIVE);
                lock.lock();
                continue;
            }
            const bool idle = commits_ == seen && (commits_ != truncated || reclaimLeft);
            seen = commits_;
            if (!idle) continue;
            truncated = commits_;
            std::vector<Attached*> written;
            for (auto& attached : attached_) {
                if (std::exchange(attached.written, false)) written.push_back(&attached);
            }
            lock.unlock();
            // Idle: most of the log is copied without the writer's lock,
            // the rest with it, then the file is emptied.
            for (const int mode : {SQLITE_CHECKPOINT_PASSIVE, SQLITE_CHECKPOINT_TRUNCATE}) checkpoint(db, path_, mode);
            // Entries of attached_ are never removed, so these stay good while the writer adds more.
            for (Attached* attached : written) {
                for (const int mode : {SQLITE_CHECKPOINT_PASSIVE, SQLITE_CHECKPOINT_TRUNCATE}) {
                    checkpoint(attached->db, attached->path, mode);
                }
            }
            reclaimLeft = reclaims_ && reclaim(db, truncated);
            lock.lock();
        }
    }

    bool writerCommittedSince(std::uint64_t commits) {
        std::lock_guard lock(mutex_);
        return commits_ != commits || closing_;
    }

    // Gives free pages back in steps until none is left or the writer
    // commits; true when some are left for the next idle time.
    bool reclaim(std::optional<Database>& db, std::uint64_t commits) {
        try {
            if (!opened(db, path_)) return false;
            PageCounts counts = pageCounts(*db);
            if (counts.freePages * counts.pageSize < reclaimedAtLeast) return false;
            if (counts.autoVacuum != 2) {
                if (counts.freePages * 16 >= counts.pages) rebuild_();
                return false;
            }
            while (counts.freePages > 0) {
                if (writerCommittedSince(commits)) return true;
                db->execute("PRAGMA incremental_vacuum(" + std::to_string(reclaimStepPages) + ")");
                counts.freePages = db->fetchValue<std::int64_t>("PRAGMA freelist_count").value_or(0);
            }
        } catch (const DatabaseError& error) {
            // Busy: the writer or a reader holds the file; tried again when idle.
            if (error.isBusy()) return true;
            poolLogger().warning("Couldn't give the free space of " + path_.filename().string() +
                                 " back to the disk: " + error.what());
            return false;
        } catch (const std::exception& error) {
            poolLogger().warning("Couldn't give the free space of " + path_.filename().string() +
                                 " back to the disk: " + error.what());
            return false;
        }
        // The file ends where the log's last commit says once the log is copied.
        for (const int mode : {SQLITE_CHECKPOINT_PASSIVE, SQLITE_CHECKPOINT_TRUNCATE}) checkpoint(db, path_, mode);
        return false;
    }

    bool opened(std::optional<Database>& db, const std::filesystem::path& path) {
        if (db) return true;
        try {
            Database opening = Database::open(path, Database::Access::readWrite);
            // Never waits: what another connection holds is copied later.
            opening.setBusyTimeout(std::chrono::milliseconds(0));
            opening.execute(synchronous_ == DatabaseConfiguration::Synchronous::normal ? "PRAGMA synchronous = NORMAL"
                                                                                       : "PRAGMA synchronous = FULL");
            db.emplace(std::move(opening));
            return true;
        } catch (const std::exception& error) {
            poolLogger().warning("Couldn't open " + path.filename().string() + " to copy its log: " + error.what());
            return false;
        }
    }

    void checkpoint(std::optional<Database>& db, const std::filesystem::path& path, int mode) {
        if (!opened(db, path)) return;
        const int rc = sqlite3_wal_checkpoint_v2(db->handle(), "main", mode, nullptr, nullptr);
        // Busy: readers or the writer hold what is left; copied at the next one.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            poolLogger().warning("Couldn't copy the log of " + path.filename().string() +
                                 " into the database: " + sqlite3_errstr(rc));
        }
    }

    const std::filesystem::path path_;
    const std::int64_t pages_;
    const DatabaseConfiguration::Synchronous synchronous_;
    const bool reclaims_;
    const std::function<void()> rebuild_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t commits_ = 0;
    bool due_ = false;
    bool closing_ = false;
    std::list<Attached> attached_;  // a list: entries keep their place while the writer adds more
    std::thread thread_;
};

}  // namespace

// Shared with the lane threads: a thread left running after the pool is gone
// (see joinOrDetach) still finds its queue and settings.
struct DatabasePool::Workers {
    // First, so it runs last: after every lane's connection and the
    // checkpointer's have closed.
    struct ScratchFile {
        std::filesystem::path path;
        bool removes = false;
        ScratchFile() = default;
        ScratchFile(const ScratchFile&) = delete;
        ScratchFile& operator=(const ScratchFile&) = delete;
        ~ScratchFile() {
            if (!removes) return;
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                std::error_code error;
                const std::filesystem::path file = path.string() + suffix;
                if (!std::filesystem::remove(file, error) && error) {
                    poolLogger().warning("Couldn't remove " + file.string() + ": " + error.message());
                }
            }
        }
    } scratch;
    std::filesystem::path path;
    DatabaseConfiguration configuration;
    JobQueue<Job> writerJobs;
    JobQueue<Job> readerJobs;
    std::thread writer;
    std::vector<std::thread> readers;
    // The one-time rebuild for giving pages back: queued or running, refused
    // (no room: not asked again while the pool is open), and the writer's
    // handle while it runs, which the next write interrupts.
    std::atomic<bool> rebuildQueued{false};
    std::atomic<bool> rebuildRefused{false};
    std::atomic<sqlite3*> rebuilding{nullptr};
    std::atomic<bool> closing{false};
    std::unique_ptr<Checkpointer> checkpointer;  // outlives the writer's connection, which it follows
};

void DatabasePool::prepareConnection(Database& database, const DatabaseConfiguration& configuration) {
    database.setBusyTimeout(configuration.busyTimeout);
    database.execute(configuration.foreignKeysEnabled ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    database.execute(configuration.synchronous == DatabaseConfiguration::Synchronous::normal ? "PRAGMA synchronous = NORMAL"
                                                                                            : "PRAGMA synchronous = FULL");
    for (const auto& preparation : configuration.preparations) preparation(database);
}

DatabasePool::DatabasePool(std::filesystem::path path, DatabaseConfiguration configuration)
    : path_(std::move(path)), configuration_(std::move(configuration)), workers_(std::make_shared<Workers>()) {
    workers_->path = path_;
    workers_->configuration = configuration_;
}

std::shared_ptr<DatabasePool> DatabasePool::openTemporary(DatabaseConfiguration configuration) {
    auto pool = open(temporaryPath(), std::move(configuration));
    pool->removeFileWhenClosed();
    return pool;
}

void DatabasePool::removeFileWhenClosed() {
    workers_->scratch.path = path_;
    workers_->scratch.removes = true;
}

std::shared_ptr<DatabasePool> DatabasePool::open(const std::filesystem::path& path,
                                                 DatabaseConfiguration configuration) {
    if (configuration.maximumReaderCount == 0) configuration.maximumReaderCount = 1;
    std::shared_ptr<DatabasePool> pool(new DatabasePool(path, std::move(configuration)));
    const DatabaseConfiguration& settings = pool->configuration_;
    const auto access = settings.readOnly ? Database::Access::readOnly : Database::Access::readWrite;

    // The writer is opened here so that a file that cannot be opened, or a
    // preparation that fails, fails the open itself.
    Database writer = Database::open(path, access);
    // Another program may hold the file's lock a moment (the core's writer,
    // while a tool opens the database it keeps): the first statements wait
    // for it as every later one does, instead of failing as locked.
    writer.setBusyTimeout(settings.busyTimeout);
    // Only a file with no page written yet takes it; WAL mode writes the first.
    if (settings.reclaimsFreePages && !settings.readOnly) writer.execute("PRAGMA auto_vacuum = INCREMENTAL");
    if (!settings.readOnly) writer.execute("PRAGMA journal_mode = WAL");
    prepareConnection(writer, settings);
    if (settings.writerCacheKiB) writer.execute("PRAGMA cache_size = " + std::to_string(-*settings.writerCacheKiB));
    std::shared_ptr<Workers> workers = pool->workers_;
    if (settings.writerCheckpointPages && settings.checkpointsOffWriter && !settings.readOnly) {
        // The workers outlive their checkpointer, which asks no rebuild once closing.
        Workers* const lanes = workers.get();
        workers->checkpointer = std::make_unique<Checkpointer>(path, settings, [lanes] {
            if (lanes->rebuildRefused || lanes->rebuildQueued.exchange(true)) return;
            try {
                // Pushed past submit: the rebuild does not stop itself.
                lanes->writerJobs.push([lanes](Database* db, std::exception_ptr) {
                    try {
                        if (db && rebuildForReclaiming(*db, lanes->path, lanes->configuration, lanes->rebuilding,
                                                       lanes->closing) == Rebuild::refused) {
                            lanes->rebuildRefused = true;
                        }
                    } catch (const std::exception& error) {
                        poolLogger().warning(std::string("Couldn't rebuild the database: ") + error.what());
                    }
                    lanes->rebuildQueued = false;
                });
            } catch (const std::logic_error&) {
                // Closed: the next open asks again.
                lanes->rebuildQueued = false;
            }
        });
        workers->checkpointer->follow(writer);
    } else if (settings.writerCheckpointPages) {
        writer.execute("PRAGMA wal_autocheckpoint = " + std::to_string(*settings.writerCheckpointPages));
    }
    if (settings.writerTemporariesInMemory) writer.execute("PRAGMA temp_store = MEMORY");

    workers->writer = std::thread([workers, db = std::move(writer)]() mutable {
        // Named, so its CPU time can be told from the other threads' (ps, perf, /proc).
        ::pthread_setname_np(::pthread_self(), "vyre.db.writer");
        currentLaneOwner = workers.get();
        while (auto job = workers->writerJobs.pop()) (*job)(&db, nullptr);
        Checkpointer::unfollow(db);
    });
    for (std::size_t i = 0; i < settings.maximumReaderCount; ++i) {
        workers->readers.emplace_back([workers] {
            currentLaneOwner = workers.get();
            const DatabaseConfiguration& settings = workers->configuration;
            std::optional<Database> db;
            while (auto job = workers->readerJobs.pop()) {
                if (!db) {
                    try {
                        Database opened = Database::open(workers->path, settings.readOnly ? Database::Access::readOnly
                                                                                           : Database::Access::readWrite);
                        // Readers never write, whatever their work asks.
                        opened.execute("PRAGMA query_only = ON");
                        prepareConnection(opened, settings);
                        db.emplace(std::move(opened));
                    } catch (...) {
                        (*job)(nullptr, std::current_exception());
                        continue;
                    }
                }
                (*job)(&*db, nullptr);
            }
        });
    }
    return pool;
}

std::filesystem::path DatabasePool::temporaryPath() {
    return std::filesystem::temp_directory_path() / ("Vyre-" + UUID::random().uuidString() + ".sqlite");
}

DatabasePool::~DatabasePool() {
    // Closing does not wait for the one-time rebuild either.
    workers_->closing = true;
    if (sqlite3* handle = workers_->rebuilding.load()) sqlite3_interrupt(handle);
    workers_->writerJobs.close();
    workers_->readerJobs.close();
    joinOrDetach(workers_->writer);
    for (auto& reader : workers_->readers) joinOrDetach(reader);
}

void DatabasePool::submit(Lane lane, Job job) {
    (lane == Lane::writer ? workers_->writerJobs : workers_->readerJobs).push(std::move(job));
    // A write never waits for the one-time rebuild: it stops it, and the
    // rebuild is asked again the next time writes stop.
    if (lane == Lane::writer) {
        if (sqlite3* handle = workers_->rebuilding.load()) sqlite3_interrupt(handle);
    }
}

void DatabasePool::checkMayBlock() const {
    if (currentLaneOwner == workers_.get()) {
        throw std::logic_error("blocking database work from the pool's own work; use the Database it was given");
    }
    if (MainExecutor::shared().executor().running_in_this_thread()) {
        throw std::logic_error("blocking database work on the main executor; await asyncRead or asyncWrite instead");
    }
}

}  // namespace vyre
