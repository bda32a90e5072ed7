#include "Platform/Database/DatabasePool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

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

}  // namespace

// Shared with the lane threads: a thread left running after the pool is gone
// (see joinOrDetach) still finds its queue and settings.
struct DatabasePool::Workers {
    std::filesystem::path path;
    DatabaseConfiguration configuration;
    JobQueue<Job> writerJobs;
    JobQueue<Job> readerJobs;
    std::thread writer;
    std::vector<std::thread> readers;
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
    if (settings.writerCheckpointPages)
        writer.execute("PRAGMA wal_autocheckpoint = " + std::to_string(*settings.writerCheckpointPages));
    if (settings.writerTemporariesInMemory) writer.execute("PRAGMA temp_store = MEMORY");

    std::shared_ptr<Workers> workers = pool->workers_;
    workers->writer = std::thread([workers, db = std::move(writer)]() mutable {
        // Named, so its CPU time can be told from the other threads' (ps, perf, /proc).
        ::pthread_setname_np(::pthread_self(), "vyre.db.writer");
        currentLaneOwner = workers.get();
        while (auto job = workers->writerJobs.pop()) (*job)(&db, nullptr);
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
