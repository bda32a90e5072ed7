#include "Platform/Database/DatabasePool.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <deque>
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

// Copies the writer's log into the database file on a connection and thread
// of its own (see DatabaseConfiguration::checkpointsOffWriter). The writer
// only tells it, from its commit hook, how many pages its log holds.
class Checkpointer {
public:
    Checkpointer(std::filesystem::path path, const DatabaseConfiguration& configuration)
        : path_(std::move(path)), pages_(*configuration.writerCheckpointPages), synchronous_(configuration.synchronous) {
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

    static int committed(void* context, sqlite3* db, const char* name, int pages) {
        auto& self = *static_cast<Checkpointer*>(context);
        if (std::strcmp(name, "main") != 0) {
            // An attached database's log: copied by the writer, as SQLite would.
            if (pages >= self.pages_) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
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
        std::unique_lock lock(mutex_);
        for (;;) {
            const bool due = wake_.wait_for(lock, idleWait, [&] { return due_ || closing_; });
            if (closing_) return;
            std::vector<int> modes;
            if (due) {
                due_ = false;
                modes = {SQLITE_CHECKPOINT_PASSIVE};
            } else if (commits_ == seen && commits_ != truncated) {
                // Idle: most of the log is copied without the writer's lock,
                // the rest with it, then the file is emptied.
                modes = {SQLITE_CHECKPOINT_PASSIVE, SQLITE_CHECKPOINT_TRUNCATE};
                truncated = commits_;
            }
            seen = commits_;
            if (modes.empty()) continue;
            lock.unlock();
            for (const int mode : modes) checkpoint(db, mode);
            lock.lock();
        }
    }

    void checkpoint(std::optional<Database>& db, int mode) {
        try {
            if (!db) {
                Database opened = Database::open(path_, Database::Access::readWrite);
                // Never waits: what another connection holds is copied later.
                opened.setBusyTimeout(std::chrono::milliseconds(0));
                opened.execute(synchronous_ == DatabaseConfiguration::Synchronous::normal ? "PRAGMA synchronous = NORMAL"
                                                                                          : "PRAGMA synchronous = FULL");
                db.emplace(std::move(opened));
            }
            const int rc = sqlite3_wal_checkpoint_v2(db->handle(), "main", mode, nullptr, nullptr);
            // Busy: readers or the writer hold what is left; copied at the next one.
            if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
                poolLogger().warning("Couldn't copy the log of " + path_.filename().string() +
                                     " into the database: " + sqlite3_errstr(rc));
            }
        } catch (const std::exception& error) {
            poolLogger().warning("Couldn't open " + path_.filename().string() + " to copy its log: " + error.what());
        }
    }

    const std::filesystem::path path_;
    const std::int64_t pages_;
    const DatabaseConfiguration::Synchronous synchronous_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t commits_ = 0;
    bool due_ = false;
    bool closing_ = false;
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
    if (!settings.readOnly) writer.execute("PRAGMA journal_mode = WAL");
    prepareConnection(writer, settings);
    if (settings.writerCacheKiB) writer.execute("PRAGMA cache_size = " + std::to_string(-*settings.writerCacheKiB));
    std::shared_ptr<Workers> workers = pool->workers_;
    if (settings.writerCheckpointPages && settings.checkpointsOffWriter && !settings.readOnly) {
        workers->checkpointer = std::make_unique<Checkpointer>(path, settings);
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
    workers_->writerJobs.close();
    workers_->readerJobs.close();
    joinOrDetach(workers_->writer);
    for (auto& reader : workers_->readers) joinOrDetach(reader);
}

void DatabasePool::submit(Lane lane, Job job) {
    (lane == Lane::writer ? workers_->writerJobs : workers_->readerJobs).push(std::move(job));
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
