// Records 10,000 captured transactions, each with a 4 KiB request body and a
// 4 KiB response body, into a fresh migrated database file, two ways:
//   per command - as the capture recorder's store commands arrive: the
//                 transaction row, then each body, each in a write of its
//                 own (three commits per transaction);
//   snapshot    - every row in one write, as a saved session is written.
// Each is measured through the capture records on a DatabasePool (the hop to
// the writer, the statement cache, typed binding, the body row replacing any
// earlier one) and, as the reference, as a bare loop of the same statements
// with sqlite3_bind_* on a plain connection in the same WAL mode, the two
// taking turns (by transaction per command, by round for snapshots).
// Counters: transactions per second of each, "ratio" = records / bare rate,
// and the bytes the file holds per transaction once closed (the stored
// payload is 8,192 bytes per transaction).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

using namespace vyre;

namespace {

constexpr int kTransactions = 10'000;
constexpr std::size_t kBodySize = 4096;

const UUID kRun = *UUID::parse("0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6");

struct Captured {
    HttpTransactionRecord record;
    std::string requestBody;
    std::string responseBody;
};

std::string jsonBody(std::mt19937& random, std::size_t size) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string body = R"({"items":[)";
    while (body.size() + 40 < size) {
        body += R"({"id":)" + std::to_string(random() % 100000) + R"(,"sku":")";
        for (int i = 0; i < 12; ++i) body += kAlphabet[random() % kAlphabet.size()];
        body += R"("},)";
    }
    body.resize(size - 2, ' ');
    body += "]}";
    return body;
}

const std::vector<Captured>& workload() {
    static const std::vector<Captured> built = [] {
        std::mt19937 random(19);
        std::vector<Captured> captured;
        captured.reserve(kTransactions);
        for (int i = 0; i < kTransactions; ++i) {
            HttpTransaction live(UUID::random(), i + 1, Date{789'000'000.0 + i}, i % 3 ? "GET" : "POST",
                                 *URL::parse("https://api.shop.test/v2/orders/" + std::to_string(i) + "?expand=items"),
                                 "api.shop.test",
                                 HeaderPairs{{"Host", "api.shop.test"},
                                             {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"},
                                             {"Accept", "application/json"},
                                             {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl"},
                                             {"Cookie", "session=8f3c1a; theme=dark"}},
                                 std::nullopt, 4300, true, ConnectionState::completed, "127.0.0.1:51234",
                                 TrafficClientApp("Firefox", std::nullopt, "/usr/lib/firefox/firefox"));
            live.setStatusCode(200);
            live.setStatusMessage("OK");
            live.setResponseHeaders(HeaderPairs{{"Content-Type", "application/json"},
                                                {"Cache-Control", "no-store"},
                                                {"Set-Cookie", "a=1; Path=/"},
                                                {"Set-Cookie", "b=2; Path=/"}});
            live.setResponseSize(4300);
            live.setRequestSentTime(Date{789'000'000.01 + i});
            live.setFirstByteTime(Date{789'000'000.05 + i});
            live.setCompletionTime(Date{789'000'000.09 + i});
            live.setContentType(ContentType::Kind::json);
            captured.push_back({HttpTransactionRecord::fromTransaction(live, kRun), jsonBody(random, kBodySize),
                                jsonBody(random, kBodySize)});
        }
        return captured;
    }();
    return built;
}

std::filesystem::path freshFile(const char* name) {
    return std::filesystem::temp_directory_path() /
           (std::string("vyre-bench-") + name + "-" + UUID::random().lowercaseString() + ".sqlite");
}

std::uintmax_t sizeOnDisk(const std::filesystem::path& path) {
    std::uintmax_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path.string() + suffix, error);
        if (!error) total += size;
    }
    return total;
}

void removeDatabase(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

// The migrated file with its run, as the recorder finds it.
void prepare(const std::filesystem::path& path) {
    VyreDatabase::openDatabase(path)->write([](Database& db) {
        insertRecord(db, CaptureRunRecord::make({.id = kRun, .spaceID = Space::defaultID, .name = "Bench",
                                                 .startedAt = Date{789'000'000.0}}));
    });
}

// --- Through the records -------------------------------------------------------

void saveTransaction(Database& db, const Captured& captured) { upsertRecord(db, captured.record); }
void saveBodies(Database& db, const Captured& captured) {
    HttpBodyRecord::save(db, captured.record.id, kRun, HTTPBodyPhase::request, captured.requestBody);
    HttpBodyRecord::save(db, captured.record.id, kRun, HTTPBodyPhase::response, captured.responseBody);
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- The bare reference --------------------------------------------------------------

void check(sqlite3* db, int rc, int expected = SQLITE_OK) {
    if (rc != expected) throw std::runtime_error(sqlite3_errmsg(db));
}

struct BareStatement {
    sqlite3* db;
    sqlite3_stmt* statement = nullptr;
    BareStatement(sqlite3* connection, const std::string& sql) : db(connection) {
        check(db, sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
    }
    ~BareStatement() { sqlite3_finalize(statement); }
    void run() {
        check(db, sqlite3_step(statement), SQLITE_DONE);
        sqlite3_reset(statement);
    }
};

void bindBare(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}
void bindBare(sqlite3_stmt* s, int i, const Blob& blob) {
    sqlite3_bind_blob(s, i, blob.bytes.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
}
void bindBare(sqlite3_stmt* s, int i, const UUID& id) {
    const std::string text = id.lowercaseString();
    sqlite3_bind_text(s, i, text.data(), 36, SQLITE_TRANSIENT);
}
void bindBare(sqlite3_stmt* s, int i, std::int64_t value) { sqlite3_bind_int64(s, i, value); }
void bindBare(sqlite3_stmt* s, int i, bool value) { sqlite3_bind_int64(s, i, value ? 1 : 0); }
void bindBare(sqlite3_stmt* s, int i, double value) { sqlite3_bind_double(s, i, value); }
template <class T>
void bindBare(sqlite3_stmt* s, int i, const std::optional<T>& value) {
    if (value) {
        bindBare(s, i, *value);
    } else {
        sqlite3_bind_null(s, i);
    }
}

struct BareWriter {
    sqlite3* db = nullptr;
    std::optional<BareStatement> upsert, deleteBody, insertBody, begin, commit;

    explicit BareWriter(const std::filesystem::path& path) {
        check(db, sqlite3_open(path.c_str(), &db));
        check(db, sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr));
        upsert.emplace(db, record::upsertSQL<HttpTransactionRecord>());
        deleteBody.emplace(db, R"(DELETE FROM "httpBodyRecords" WHERE "transactionId" = ? AND "phaseRawValue" = ?)");
        insertBody.emplace(db, record::insertSQL<HttpBodyRecord>(record::Conflict::fail));
        begin.emplace(db, "BEGIN IMMEDIATE");
        commit.emplace(db, "COMMIT");
    }
    ~BareWriter() {
        upsert.reset();
        deleteBody.reset();
        insertBody.reset();
        begin.reset();
        commit.reset();
        sqlite3_close(db);
    }

    void saveTransaction(const HttpTransactionRecord& r) {
        int i = 1;
        record::forEachColumn<HttpTransactionRecord>(
            [&](const auto& column) { bindBare(upsert->statement, i++, r.*(column.member)); });
        upsert->run();
    }
    void saveBody(const UUID& transaction, std::string_view phase, const std::string& body) {
        bindBare(deleteBody->statement, 1, transaction);
        sqlite3_bind_text(deleteBody->statement, 2, phase.data(), static_cast<int>(phase.size()), SQLITE_STATIC);
        deleteBody->run();
        sqlite3_stmt* s = insertBody->statement;
        bindBare(s, 1, UUID::random());
        bindBare(s, 2, kRun);
        bindBare(s, 3, transaction);
        sqlite3_bind_text(s, 4, phase.data(), static_cast<int>(phase.size()), SQLITE_STATIC);
        sqlite3_bind_int64(s, 5, static_cast<std::int64_t>(body.size()));
        sqlite3_bind_int64(s, 6, static_cast<std::int64_t>(body.size()));
        sqlite3_bind_int64(s, 7, 0);
        sqlite3_bind_null(s, 8);
        sqlite3_bind_null(s, 9);
        sqlite3_bind_blob(s, 10, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        insertBody->run();
    }
};

struct Timing {
    double records = 0;
    double bare = 0;
};

// Every row in one write each side, the side that goes first alternating by round.
Timing snapshotRound(const std::filesystem::path& records, const std::filesystem::path& reference, bool recordsFirst) {
    Timing timing;
    const auto throughRecords = [&] {
        auto pool = VyreDatabase::openDatabase(records);
        const auto start = std::chrono::steady_clock::now();
        pool->write([](Database& db) {
            for (const auto& captured : workload()) {
                saveTransaction(db, captured);
                saveBodies(db, captured);
            }
        });
        timing.records = seconds(start);
    };
    const auto bare = [&] {
        BareWriter writer(reference);
        const auto start = std::chrono::steady_clock::now();
        writer.begin->run();
        for (const auto& captured : workload()) {
            writer.saveTransaction(captured.record);
            writer.saveBody(captured.record.id, "request", captured.requestBody);
            writer.saveBody(captured.record.id, "response", captured.responseBody);
        }
        writer.commit->run();
        timing.bare = seconds(start);
    };
    if (recordsFirst) {
        throughRecords();
        bare();
    } else {
        bare();
        throughRecords();
    }
    return timing;
}

// Three writes per transaction each side, the two sides taking turns
// transaction by transaction, so that both see the same disk (every commit
// waits for its sync, whose time varies with the machine's load).
Timing perCommandRound(const std::filesystem::path& records, const std::filesystem::path& reference) {
    Timing timing;
    auto pool = VyreDatabase::openDatabase(records);
    BareWriter writer(reference);
    const auto inBareWrite = [&](const auto& body) {
        writer.begin->run();
        body();
        writer.commit->run();
    };
    const auto& transactions = workload();
    for (std::size_t i = 0; i < transactions.size(); ++i) {
        const Captured& captured = transactions[i];
        const auto throughRecords = [&] {
            const auto start = std::chrono::steady_clock::now();
            pool->write([&](Database& db) { saveTransaction(db, captured); });
            pool->write([&](Database& db) {
                HttpBodyRecord::save(db, captured.record.id, kRun, HTTPBodyPhase::request, captured.requestBody);
            });
            pool->write([&](Database& db) {
                HttpBodyRecord::save(db, captured.record.id, kRun, HTTPBodyPhase::response, captured.responseBody);
            });
            timing.records += seconds(start);
        };
        const auto bare = [&] {
            const auto start = std::chrono::steady_clock::now();
            inBareWrite([&] { writer.saveTransaction(captured.record); });
            inBareWrite([&] { writer.saveBody(captured.record.id, "request", captured.requestBody); });
            inBareWrite([&] { writer.saveBody(captured.record.id, "response", captured.responseBody); });
            timing.bare += seconds(start);
        };
        if (i % 2 == 0) {
            throughRecords();
            bare();
        } else {
            bare();
            throughRecords();
        }
    }
    return timing;
}

void BM_RecordTransactions(benchmark::State& state) {
    const bool snapshot = state.range(0) == 1;
    state.SetLabel(snapshot ? "snapshot" : "per command");
    workload();
    double recordSeconds = 0, bareSeconds = 0;
    std::uintmax_t recordBytes = 0, bareBytes = 0;
    int iteration = 0;
    for (auto _ : state) {
        const auto records = freshFile("records");
        const auto reference = freshFile("bare");
        prepare(records);
        prepare(reference);
        const Timing timing = snapshot ? snapshotRound(records, reference, iteration % 2 == 0)
                                       : perCommandRound(records, reference);
        ++iteration;
        const double r = timing.records;
        recordSeconds += r;
        bareSeconds += timing.bare;
        recordBytes += sizeOnDisk(records);
        bareBytes += sizeOnDisk(reference);
        state.SetIterationTime(r);
        removeDatabase(records);
        removeDatabase(reference);
    }
    const double transactions = double(kTransactions) * iteration;
    state.counters["records_tx_per_s"] = transactions / recordSeconds;
    state.counters["bare_tx_per_s"] = transactions / bareSeconds;
    state.counters["ratio"] = bareSeconds / recordSeconds;
    state.counters["bytes_per_tx"] = double(recordBytes) / transactions;
    state.counters["bare_bytes_per_tx"] = double(bareBytes) / transactions;
}

}  // namespace

BENCHMARK(BM_RecordTransactions)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecordTransactions)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

BENCHMARK_MAIN();
