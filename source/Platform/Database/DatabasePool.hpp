#pragma once

// The connections of one database file: one writer connection on a thread of
// its own and a few reader connections, each on its own reader thread, all
// in WAL mode so that reads see the last committed state while a write is
// under way. Every connection gets the busy timeout, foreign keys and the
// configuration's preparation steps before its first use.
//
// Main-thread code awaits the work, which runs off the main thread:
//
//     auto rules = co_await pool->asyncRead([spaceID](Database& db) { return RuleReads::rules(spaceID, db); });
//     co_await pool->asyncWrite([record](Database& db) { insert(db, record); });
//
// The blocking forms (read, write) are for worker threads, tests and
// start-up; called from a job of the main executor, or from work already
// running on the pool (which could wait for itself), they throw
// std::logic_error instead of blocking.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UniqueFunction.hpp"

namespace vyre {

struct DatabaseConfiguration {
    // How long a statement waits for a lock held by another connection
    // (of this process or another) before it fails with SQLITE_BUSY.
    std::chrono::milliseconds busyTimeout{5000};
    bool foreignKeysEnabled = true;
    // Opens every connection read-only; writes fail.
    bool readOnly = false;
    std::size_t maximumReaderCount = 4;
    // How far a commit waits for the disk (PRAGMA synchronous). The pool's
    // files are in WAL mode, where `normal` syncs only at checkpoints: a
    // commit survives the process crashing, while a power loss may undo the
    // last commits (never corrupting the file).
    enum class Synchronous { full, normal };
    Synchronous synchronous = Synchronous::full;
    // The writer's alone (readers never commit, and keep SQLite's defaults):
    // its page cache in KiB, and the pages the log may hold before a commit
    // copies them into the file (each copy syncs both in `normal`).
    std::optional<std::int64_t> writerCacheKiB;
    std::optional<std::int64_t> writerCheckpointPages;
    // With `writerCheckpointPages`: the copies run on a connection and thread
    // of their own, so no commit waits for one. A commit that leaves that many
    // pages in the log has one made there (passive: the writer goes on
    // meanwhile, and the log starts again at the writer's next commit once
    // all of it was copied). The writer copies the log itself only past four
    // times that many pages (the copies falling behind, or readers holding
    // old pages). Once commits have stopped for a second or two, the log is
    // copied and truncated to nothing, and so is the log of every database
    // attached to the writer that it committed into.
    bool checkpointsOffWriter = false;
    // With `checkpointsOffWriter`: once commits have stopped, the pages the
    // file holds free (rows deleted) go back to the disk. They are moved off
    // the file's end in steps on the checkpoints' connection, each step
    // yielding to the writer's next commit, and cut off when the log is
    // truncated. A new file is made for it (incremental `auto_vacuum`); a
    // file made without it is rebuilt for it once (VACUUM, on the writer, its
    // copy on disk), the first time it is idle with at least a sixteenth of
    // it free and room on the disk for two copies of what it holds.
    bool reclaimsFreePages = false;
    // The writer's statement journals (and temporary tables) in memory
    // (PRAGMA temp_store): once one statement's journal outgrew 64 KiB, the
    // rest of its transaction wrote every page each statement changed to a
    // temporary file as well.
    bool writerTemporariesInMemory = false;
    // Run in order on every new connection, writer and readers, after the
    // settings above and before any other use. A step that throws fails the
    // work that needed the connection.
    std::vector<std::function<void(Database&)>> preparations;
};

class DatabasePool {
public:
    // Opens (or creates) the file and its writer connection, switching the
    // file to WAL mode. Throws DatabaseError.
    static std::shared_ptr<DatabasePool> open(const std::filesystem::path& path, DatabaseConfiguration configuration = {});
    // A new file name in the temporary folder, "Vyre-<UUID>.sqlite".
    static std::filesystem::path temporaryPath();
    // A pool over a new file at temporaryPath(), removed when the pool closes.
    static std::shared_ptr<DatabasePool> openTemporary(DatabaseConfiguration configuration = {});

    // Removes the file, with its log and shared-memory files, once every
    // connection of the pool has closed: a scratch file leaves nothing behind.
    void removeFileWhenClosed();

    DatabasePool(const DatabasePool&) = delete;
    DatabasePool& operator=(const DatabasePool&) = delete;
    // Runs the work already queued, then closes every connection.
    ~DatabasePool();

    const std::filesystem::path& path() const { return path_; }
    const DatabaseConfiguration& configuration() const { return configuration_; }

    // Work on the writer: `body(Database&)` inside an immediate transaction,
    // committed when it returns and rolled back when it throws (the error is
    // rethrown to the caller). Writes run one at a time, in the order asked.
    template <class F>
    auto write(F body) -> std::invoke_result_t<F&, Database&> {
        return runBlocking(Lane::writer, transactional(std::move(body), TransactionKind::immediate));
    }
    // Work on the writer without a transaction around it (migrations, pragmas).
    template <class F>
    auto writeWithoutTransaction(F body) -> std::invoke_result_t<F&, Database&> {
        return runBlocking(Lane::writer, std::move(body));
    }
    // Work on a reader: `body(Database&)` inside a read transaction, so all
    // of it sees one committed state of the database.
    template <class F>
    auto read(F body) -> std::invoke_result_t<F&, Database&> {
        return runBlocking(Lane::reader, transactional(std::move(body), TransactionKind::deferred));
    }

    // The same, awaited: the caller's coroutine resumes on its own executor
    // with the result or the exception.
    template <class F>
    auto asyncWrite(F body) -> Task<std::invoke_result_t<F&, Database&>> {
        return runAsync(Lane::writer, transactional(std::move(body), TransactionKind::immediate));
    }
    template <class F>
    auto asyncWriteWithoutTransaction(F body) -> Task<std::invoke_result_t<F&, Database&>> {
        return runAsync(Lane::writer, std::move(body));
    }
    template <class F>
    auto asyncRead(F body) -> Task<std::invoke_result_t<F&, Database&>> {
        return runAsync(Lane::reader, transactional(std::move(body), TransactionKind::deferred));
    }

    // Sets up a connection as every connection of a pool with `configuration`
    // is set up (for connections made outside a pool).
    static void prepareConnection(Database& database, const DatabaseConfiguration& configuration);

private:
    enum class Lane { writer, reader };
    // Called on the lane's thread with its connection, or with the error of
    // opening it.
    using Job = UniqueFunction<void(Database*, std::exception_ptr)>;
    struct Workers;

    DatabasePool(std::filesystem::path path, DatabaseConfiguration configuration);
    void submit(Lane lane, Job job);
    void checkMayBlock() const;

    template <class F>
    static auto transactional(F body, TransactionKind kind) {
        return [body = std::move(body), kind](Database& db) mutable -> std::invoke_result_t<F&, Database&> {
            return db.inTransaction(kind, body);
        };
    }

    template <class F>
    auto runBlocking(Lane lane, F body) -> std::invoke_result_t<F&, Database&> {
        using Result = std::invoke_result_t<F&, Database&>;
        checkMayBlock();
        std::promise<Result> promise;
        auto future = promise.get_future();
        submit(lane, [&body, &promise](Database* db, std::exception_ptr error) {
            if (error) return promise.set_exception(error);
            try {
                if constexpr (std::is_void_v<Result>) {
                    body(*db);
                    promise.set_value();
                } else {
                    promise.set_value(body(*db));
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return future.get();
    }

    template <class F>
    auto runAsync(Lane lane, F body) -> Task<std::invoke_result_t<F&, Database&>> {
        using Result = std::invoke_result_t<F&, Database&>;
        static_assert(!std::is_reference_v<Result>, "database work returns values");
        using Value = std::conditional_t<std::is_void_v<Result>, void, Result>;
        auto start = [this, lane, body = std::move(body)](Resumer<Value> resumer) mutable {
            submit(lane, [body = std::move(body), resumer](Database* db, std::exception_ptr error) mutable {
                if (error) return resumer.fail(error);
                try {
                    if constexpr (std::is_void_v<Result>) {
                        body(*db);
                        resumer.resume();
                    } else {
                        resumer.resume(body(*db));
                    }
                } catch (...) {
                    resumer.fail(std::current_exception());
                }
            });
        };
        if constexpr (std::is_void_v<Result>) {
            co_await suspendUntilResumed<void>(std::move(start));
        } else {
            co_return co_await suspendUntilResumed<Result>(std::move(start));
        }
    }

    std::filesystem::path path_;
    DatabaseConfiguration configuration_;
    std::shared_ptr<Workers> workers_;
};

}  // namespace vyre
