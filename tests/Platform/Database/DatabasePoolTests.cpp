#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "DatabaseTestSupport.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;

// A one-way signal with a deadline, so a broken pool fails the test instead of hanging it.
class Signal {
public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

class DatabasePoolTest : public ::testing::Test {
protected:
    std::shared_ptr<DatabasePool> openPool(DatabaseConfiguration configuration = {}) {
        auto pool = DatabasePool::open(folder.file("pool.sqlite"), std::move(configuration));
        pool->write([](Database& db) {
            db.execute("CREATE TABLE IF NOT EXISTS \"entries\" (\"id\" INTEGER PRIMARY KEY, \"value\" INTEGER NOT NULL) STRICT");
        });
        return pool;
    }
    static std::int64_t count(Database& db) { return *db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"entries\""); }

    test::ScratchFolder folder;
};

// Every run of a program that opens scratch databases used to leave their
// files in the temporary folder for good.
TEST_F(DatabasePoolTest, AScratchPoolRemovesItsFilesWhenItClosesAndANamedOneKeepsThem) {
    const auto withLog = [](const std::filesystem::path& path) {
        return std::vector<std::filesystem::path>{path, path.string() + "-wal", path.string() + "-shm"};
    };
    DatabaseConfiguration configuration;
    configuration.writerCheckpointPages = 4;
    configuration.checkpointsOffWriter = true;
    auto scratch = DatabasePool::openTemporary(configuration);
    auto named = openPool(configuration);
    for (auto* pool : {&scratch, &named}) {
        (*pool)->write([](Database& db) {
            db.execute("CREATE TABLE IF NOT EXISTS \"blobs\" (\"value\" BLOB NOT NULL)");
            for (int i = 0; i < 50; ++i) db.execute("INSERT INTO \"blobs\" VALUES (zeroblob(4096))");
        });
        EXPECT_EQ((*pool)->read([](Database& db) { return *db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"blobs\""); }), 50);
    }
    const auto scratchFiles = withLog(scratch->path());
    const auto namedFiles = withLog(named->path());
    EXPECT_TRUE(std::filesystem::exists(scratchFiles[0]));
    EXPECT_TRUE(std::filesystem::exists(scratchFiles[1]));
    scratch.reset();
    named.reset();
    for (const auto& file : scratchFiles) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(std::filesystem::exists(namedFiles[0]));
}

TEST_F(DatabasePoolTest, ReadersSeeTheLastCommitWhileAWriteIsUnderWay) {
    auto pool = openPool();
    Signal written, readsDone;
    std::thread writer([&] {
        pool->write([&](Database& db) {
            db.execute("INSERT INTO \"entries\" (\"value\") VALUES (1)");
            written.raise();
            // Still inside the transaction: the readers run now.
            readsDone.wait();
        });
    });
    ASSERT_TRUE(written.wait());

    constexpr int kReaders = 4;
    std::vector<std::int64_t> seen(kReaders, -1);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] { seen[i] = pool->read([](Database& db) { return count(db); }); });
    }
    for (auto& reader : readers) reader.join();
    readsDone.raise();
    writer.join();

    EXPECT_EQ(seen, std::vector<std::int64_t>(kReaders, 0));
    EXPECT_EQ(pool->read([](Database& db) { return count(db); }), 1);
}

TEST_F(DatabasePoolTest, ConcurrentWritesAndReadsSeeOnlyWholeCommits) {
    auto pool = openPool();
    pool->write([](Database& db) { db.execute("INSERT INTO \"entries\" (\"id\", \"value\") VALUES (1, 100), (2, 0)"); });

    constexpr int kWriters = 4;
    constexpr int kTransfers = 50;
    std::atomic<bool> writing{true};
    std::atomic<int> brokenReads{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kTransfers; ++i) {
                const std::int64_t amount = (w + i) % 3 + 1;
                pool->write([&](Database& db) {
                    db.execute("UPDATE \"entries\" SET \"value\" = \"value\" - ? WHERE \"id\" = 1", amount);
                    db.execute("UPDATE \"entries\" SET \"value\" = \"value\" + ? WHERE \"id\" = 2", amount);
                    db.execute("INSERT INTO \"entries\" (\"value\") VALUES (0)");
                });
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                const auto sum = pool->read([](Database& db) {
                    // Two statements, one snapshot.
                    auto first = db.fetchValue<std::int64_t>("SELECT \"value\" FROM \"entries\" WHERE \"id\" = 1");
                    std::this_thread::yield();
                    auto second = db.fetchValue<std::int64_t>("SELECT \"value\" FROM \"entries\" WHERE \"id\" = 2");
                    return *first + *second;
                });
                if (sum != 100) ++brokenReads;
                ++reads;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    writing = false;
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(brokenReads, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(pool->read([](Database& db) { return count(db); }), 2 + kWriters * kTransfers);
}

TEST_F(DatabasePoolTest, AThrowingWriteLeavesNoTraceAndRethrowsItsError) {
    auto pool = openPool();
    struct Refused {
        int code;
    };
    try {
        pool->write([](Database& db) {
            db.execute("INSERT INTO \"entries\" (\"value\") VALUES (1)");
            throw Refused{42};
        });
        FAIL() << "the write did not throw";
    } catch (const Refused& error) {
        EXPECT_EQ(error.code, 42);
    }
    EXPECT_EQ(pool->read([](Database& db) { return count(db); }), 0);
    // The writer is usable again, and a failing statement is reported as such.
    EXPECT_THROW(pool->write([](Database& db) { db.execute("INSERT INTO \"entries\" (\"value\") VALUES (NULL)"); }),
                 DatabaseError);
    pool->write([](Database& db) { db.execute("INSERT INTO \"entries\" (\"value\") VALUES (2)"); });
    EXPECT_EQ(pool->read([](Database& db) { return count(db); }), 1);
    // Work that waits for the pool from inside the pool would wait for ever.
    EXPECT_THROW(pool->write([&](Database&) { pool->write([](Database&) {}); }), std::logic_error);
    EXPECT_THROW(pool->read([&](Database&) { return pool->read([](Database& db) { return count(db); }); }),
                 std::logic_error);
}

TEST_F(DatabasePoolTest, EveryConnectionIsPreparedAndReadersNeverWrite) {
    std::atomic<int> prepared{0};
    DatabaseConfiguration configuration;
    configuration.maximumReaderCount = 3;
    configuration.synchronous = DatabaseConfiguration::Synchronous::normal;
    configuration.writerCacheKiB = 1024;
    configuration.writerCheckpointPages = 5000;
    configuration.writerTemporariesInMemory = true;
    configuration.preparations.push_back([&](Database& db) {
        ++prepared;
        db.execute("ATTACH DATABASE ':memory:' AS \"side\"");
    });
    auto pool = openPool(configuration);
    EXPECT_EQ(prepared, 1);  // the writer, before any work

    // Hold every reader at once, so that each opens its own connection.
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    std::vector<std::thread> threads;
    std::vector<std::string> settings(3);
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            settings[i] = pool->read([&](Database& db) {
                std::unique_lock lock(mutex);
                ++waiting;
                arrived.notify_all();
                arrived.wait_for(lock, 10s, [&] { return waiting == 3; });
                return std::to_string(*db.fetchValue<std::int64_t>("PRAGMA foreign_keys")) + "," +
                       std::to_string(*db.fetchValue<std::int64_t>("PRAGMA synchronous")) + "," +
                       std::to_string(*db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'side'")) +
                       "," + std::to_string(*db.fetchValue<std::int64_t>("PRAGMA cache_size")) + "," +
                       std::to_string(*db.fetchValue<std::int64_t>("PRAGMA wal_autocheckpoint")) + "," +
                       std::to_string(*db.fetchValue<std::int64_t>("PRAGMA temp_store"));
            });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(prepared, 4);
    // synchronous 1: NORMAL; the readers keep SQLite's cache, checkpoints and
    // temporary files.
    EXPECT_EQ(settings, std::vector<std::string>(3, "1,1,1,-2000,1000,0"));
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA foreign_keys"); }), 1);
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA synchronous"); }), 1);
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA cache_size"); }), -1024);
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA wal_autocheckpoint"); }), 5000);
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA temp_store"); }), 2);  // memory
    EXPECT_EQ(openPool({})->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA synchronous"); }), 2);
    EXPECT_EQ(pool->read([](Database& db) { return *db.fetchValue<std::string>("PRAGMA journal_mode"); }), "wal");

    EXPECT_THROW(pool->read([](Database& db) { db.execute("INSERT INTO \"entries\" (\"value\") VALUES (1)"); }),
                 DatabaseError);
    EXPECT_EQ(pool->read([](Database& db) { return count(db); }), 0);
}

// Polls for up to 10 s.
template <class Condition>
bool eventually(Condition condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        if (condition()) return true;
    }
    return condition();
}

TEST_F(DatabasePoolTest, CheckpointsOffTheWriterCopyTheLogWhileItWritesAndEmptyItOnceWritesStop) {
    DatabaseConfiguration configuration;
    configuration.synchronous = DatabaseConfiguration::Synchronous::normal;
    configuration.writerCheckpointPages = 50;
    configuration.checkpointsOffWriter = true;
    auto pool = openPool(configuration);
    const auto file = folder.file("pool.sqlite");
    const auto log = folder.file("pool.sqlite-wal");
    pool->write([](Database& db) {
        db.execute("CREATE TABLE \"blobs\" (\"id\" INTEGER PRIMARY KEY, \"bytes\" BLOB NOT NULL)");
        for (int i = 0; i < 200; ++i) db.execute("INSERT INTO \"blobs\" (\"bytes\") VALUES (randomblob(2000))");
    });
    // About 100 pages in the log, past the 50 that make a copy due: it is
    // made while the writer is busy with the next write, which commits after it.
    Signal release;
    std::thread writer([&] {
        pool->write([&](Database& db) {
            db.execute("INSERT INTO \"entries\" (\"value\") VALUES (1)");
            release.wait();
        });
    });
    EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(file) >= 100 * 4096; }))
        << std::filesystem::file_size(file);
    release.raise();
    writer.join();
    // Writes have stopped: the log is copied and emptied.
    EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(log) == 0; })) << std::filesystem::file_size(log);
    EXPECT_EQ(pool->read([](Database& db) { return *db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"blobs\""); }),
              200);
    EXPECT_EQ(pool->read([](Database& db) { return count(db); }), 1);
    // The writer copies nothing itself after a commit (SQLite's own checkpoints are off).
    EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA wal_autocheckpoint"); }), 0);
}

// The log of a database attached to every connection stayed at its largest
// size for good: only the main log was emptied when writes stopped.
TEST_F(DatabasePoolTest, TheLogOfAnAttachedDatabaseIsEmptiedOnceWritesStop) {
    const auto side = folder.file("side.sqlite");
    const auto sideLog = folder.file("side.sqlite-wal");
    {
        Database made = Database::open(side);
        made.execute("PRAGMA journal_mode = WAL");
        made.execute("CREATE TABLE \"notes\" (\"id\" INTEGER PRIMARY KEY, \"bytes\" BLOB NOT NULL)");
    }
    DatabaseConfiguration configuration;
    configuration.synchronous = DatabaseConfiguration::Synchronous::normal;
    configuration.writerCheckpointPages = 50;
    configuration.checkpointsOffWriter = true;
    configuration.preparations.push_back(
        [side](Database& db) { db.execute("ATTACH DATABASE ? AS \"side\"", side.string()); });
    auto pool = openPool(configuration);
    // Only the attached database is written: its commits alone count as writes.
    pool->write([](Database& db) {
        for (int i = 0; i < 200; ++i) db.execute("INSERT INTO \"side\".\"notes\" (\"bytes\") VALUES (randomblob(2000))");
    });
    EXPECT_GT(std::filesystem::file_size(sideLog), 50 * 4096);
    EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(sideLog) == 0; }))
        << std::filesystem::file_size(sideLog);
    EXPECT_EQ(pool->read([](Database& db) { return *db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"side\".\"notes\""); }),
              200);
}

// Deleting rows left their pages free inside the file for good, in files made
// before the pool asked for incremental auto_vacuum as in new ones.
TEST_F(DatabasePoolTest, FreePagesGoBackToTheDiskOnceWritesStopInNewAndOlderFiles) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "a file made without incremental auto_vacuum" : "a new file");
        const auto file = folder.file(older ? "older.sqlite" : "new.sqlite");
        const auto log = std::filesystem::path(file.string() + "-wal");
        if (older) {
            Database made = Database::open(file);
            made.execute("PRAGMA journal_mode = WAL");
            made.execute("CREATE TABLE \"blobs\" (\"id\" INTEGER PRIMARY KEY, \"half\" INTEGER NOT NULL, \"bytes\" BLOB NOT NULL)");
        }
        DatabaseConfiguration configuration;
        configuration.synchronous = DatabaseConfiguration::Synchronous::normal;
        configuration.writerCheckpointPages = 1000;
        configuration.checkpointsOffWriter = true;
        configuration.reclaimsFreePages = true;
        configuration.writerTemporariesInMemory = true;
        auto pool = DatabasePool::open(file, configuration);
        const auto autoVacuum = [&] {
            return pool->read([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA auto_vacuum"); });
        };
        pool->write([](Database& db) {
            db.execute("CREATE TABLE IF NOT EXISTS \"blobs\" (\"id\" INTEGER PRIMARY KEY, \"half\" INTEGER NOT NULL, \"bytes\" BLOB NOT NULL)");
            for (int i = 0; i < 2000; ++i) db.execute("INSERT INTO \"blobs\" (\"half\", \"bytes\") VALUES (?, randomblob(4000))", std::int64_t{i % 2});
        });
        ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(log) == 0; }));
        const auto full = std::filesystem::file_size(file);
        EXPECT_GE(full, 2000u * 4096);
        // Nothing free to give back: an older file is not rebuilt for nothing.
        EXPECT_EQ(autoVacuum(), older ? 0 : 2);

        pool->write([](Database& db) { db.execute("DELETE FROM \"blobs\" WHERE \"half\" = 1"); });
        EXPECT_TRUE(eventually([&] {
            return std::filesystem::file_size(file) < full * 6 / 10 && std::filesystem::file_size(log) == 0;
        })) << full << " -> " << std::filesystem::file_size(file);
        EXPECT_EQ(autoVacuum(), 2);
        EXPECT_EQ(pool->read([](Database& db) { return *db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM \"blobs\" WHERE \"half\" = 0"); }),
                  1000);
        EXPECT_EQ(pool->read([](Database& db) { return *db.fetchValue<std::string>("PRAGMA integrity_check"); }), "ok");
        // The rebuild put the writer's temporaries back in memory.
        EXPECT_EQ(pool->write([](Database& db) { return *db.fetchValue<std::int64_t>("PRAGMA temp_store"); }), 2);
        // What is freed later goes back too, without another rebuild.
        const auto half = std::filesystem::file_size(file);
        pool->write([](Database& db) { db.execute("DELETE FROM \"blobs\" WHERE \"id\" % 4 = 1"); });
        EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(file) < half * 7 / 10; }))
            << half << " -> " << std::filesystem::file_size(file);
    }
}

TEST_F(DatabasePoolTest, FailuresToOpenOrPrepareReachTheCaller) {
    EXPECT_THROW(DatabasePool::open(folder.file("missing/folder/db.sqlite")), DatabaseError);
    DatabaseConfiguration failing;
    failing.preparations.push_back([](Database&) { throw std::runtime_error("cannot attach"); });
    EXPECT_THROW(DatabasePool::open(folder.file("other.sqlite"), failing), std::runtime_error);
}

TEST_F(DatabasePoolTest, AWriteWaitsForAnotherConnectionUpToTheBusyTimeout) {
    auto holder = openPool();
    DatabaseConfiguration impatient;
    impatient.busyTimeout = 0ms;
    auto hurried = DatabasePool::open(folder.file("pool.sqlite"), impatient);
    auto patient = DatabasePool::open(folder.file("pool.sqlite"));

    Signal locked, release;
    std::thread owner([&] {
        holder->write([&](Database& db) {
            db.execute("INSERT INTO \"entries\" (\"value\") VALUES (1)");
            locked.raise();
            release.wait();
        });
    });
    ASSERT_TRUE(locked.wait());
    try {
        hurried->write([](Database& db) { db.execute("INSERT INTO \"entries\" (\"value\") VALUES (2)"); });
        ADD_FAILURE() << "wrote past another connection's write lock";
    } catch (const DatabaseError& error) {
        EXPECT_TRUE(error.isBusy()) << error.what();
    }
    std::thread waiter([&] { patient->write([](Database& db) { db.execute("INSERT INTO \"entries\" (\"value\") VALUES (3)"); }); });
    std::this_thread::sleep_for(50ms);  // the patient write is waiting on the lock by now
    release.raise();
    owner.join();
    waiter.join();
    EXPECT_EQ(patient->read([](Database& db) { return count(db); }), 2);
}

// Opening a database another program held the lock of (a tool beside the
// core) failed at once with "database is locked": the open's first
// statements ran before the busy timeout was set.
TEST_F(DatabasePoolTest, AnOpenWaitsForAnotherConnectionsLockUpToTheBusyTimeout) {
    openPool()->write([](Database& db) { db.execute("INSERT INTO \"entries\" (\"value\") VALUES (1)"); });
    std::optional<Database> other = Database::open(folder.file("pool.sqlite"));
    other->execute("PRAGMA locking_mode = EXCLUSIVE");
    other->execute("BEGIN EXCLUSIVE");  // kept until the connection closes
    std::atomic<bool> done{false};
    std::shared_ptr<DatabasePool> opened;
    std::string failure;
    std::thread opener([&] {
        try {
            opened = DatabasePool::open(folder.file("pool.sqlite"));
        } catch (const DatabaseError& error) {
            failure = error.what();
        }
        done = true;
    });
    // The lock is let go once the open has had a moment to meet it; an open
    // that does not wait is over by then.
    for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(10ms);
    other.reset();
    opener.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(opened->read([](Database& db) { return count(db); }), 1);
}

TEST_F(DatabasePoolTest, MainThreadCodeAwaitsTheWorkWhichRunsElsewhere) {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    auto pool = openPool();
    std::set<std::thread::id> workThreads;
    std::mutex workThreadsMutex;
    bool resumedOnMain = true;
    bool blockingRefused = false;
    std::string failure;
    bool done = false;

    spawnOnMain([&]() -> Task<void> {
        // Named: g++ 12 mishandles lambda temporaries inside a co_await expression.
        auto insert = [&](Database& db) {
            std::lock_guard lock(workThreadsMutex);
            workThreads.insert(std::this_thread::get_id());
            db.execute("INSERT INTO \"entries\" (\"value\") VALUES (5)");
        };
        auto sum = [&](Database& db) {
            std::lock_guard lock(workThreadsMutex);
            workThreads.insert(std::this_thread::get_id());
            return *db.fetchValue<std::int64_t>("SELECT SUM(\"value\") FROM \"entries\"");
        };
        auto insertNull = [](Database& db) { db.execute("INSERT INTO \"entries\" (\"value\") VALUES (NULL)"); };

        co_await pool->asyncWrite(insert);
        resumedOnMain = resumedOnMain && main.isCurrent();
        const auto total = co_await pool->asyncRead(sum);
        resumedOnMain = resumedOnMain && main.isCurrent() && total == 5;
        try {
            co_await pool->asyncWrite(insertNull);
        } catch (const DatabaseError& error) {
            failure = error.message();
        }
        try {
            pool->read([](Database& db) { return count(db); });
        } catch (const std::logic_error&) {
            blockingRefused = true;
        }
        done = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    EXPECT_TRUE(resumedOnMain);
    EXPECT_TRUE(blockingRefused);
    EXPECT_NE(failure.find("NOT NULL"), std::string::npos);
    EXPECT_EQ(workThreads.size(), 2u);
    EXPECT_EQ(workThreads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace vyre
