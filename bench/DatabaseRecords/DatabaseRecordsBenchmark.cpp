// Inserts 100,000 rows (50,000 map local rules and 50,000 saved requests) in
// one write transaction, three ways, each into a fresh database file:
//   bare     - one prepared statement per table, sqlite3_bind_* and
//              sqlite3_step in a loop on a plain connection;
//   records  - the same record values through insertRecord on the pool's
//              writer (statement cache, typed binding, the hop to the writer);
//   fromRules - the records built from engine rules first (headers coded to
//              JSON), then inserted as above.
// Counters: rows per second of each, and "ratio" = records / bare rate
// ("ratio_from_rules" likewise); the target is a ratio of at least 1 / 1.5.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Schema/DatabaseMigrations.hpp"

using namespace vyre;

namespace {

constexpr int kRulesPerIteration = 50'000;
constexpr int kRequestsPerIteration = 50'000;
constexpr double kCreatedAt = 789'123'456.5;


const UUID kSpace = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");
const UUID kCollection = *UUID::parse("0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6");

struct Workload {
    std::vector<MapLocalRule> rules;
    std::vector<MapLocalRuleRecord> ruleRecords;
    std::vector<SavedRequest> requests;
};

const Workload& workload() {
    static const Workload built = [] {
        Workload w;
        for (int i = 0; i < kRulesPerIteration; ++i) {
            MapLocalRule rule;
            rule.id = UUID::random();
            rule.isEnabled = i % 5 != 0;
            rule.name = "Mock users page " + std::to_string(i);
            rule.matchPattern = "https://api.shop.test/v2/users?page=" + std::to_string(i) + "*";
            if (i % 2 == 0) rule.matchMethod = "GET";
            rule.matchMode = i % 7 == 0 ? MatchMode::regex : MatchMode::glob;
            rule.responseSource = ResponseSource::inlineBody;
            rule.responseBody = R"({"users":[{"id":)" + std::to_string(i) + R"(,"name":"Ada"}],"next":null})";
            rule.responseContentType = "application/json";
            rule.statusCode = 200;
            rule.responseHeaders = {{"Cache-Control", "no-store"}, {"X-Request-ID", std::to_string(i)}};
            if (i % 3 == 0) rule.matchLimit = 3;
            w.ruleRecords.push_back(MapLocalRuleRecord::fromRule(rule, i, kSpace));
            w.rules.push_back(std::move(rule));
        }
        for (int i = 0; i < kRequestsPerIteration; ++i) {
            const bool hasBody = i % 2 == 0;
            w.requests.push_back(SavedRequest{
                UUID::random(), kCollection, "Create order " + std::to_string(i), hasBody ? "POST" : "GET",
                "https://api.shop.test/v2/orders/" + std::to_string(i) + "?expand=items",
                Blob(R"([{"name":"Content-Type","value":"application\/json"},{"name":"Authorization","value":"Bearer {{token}}"}])"),
                hasBody ? std::optional<Blob>(Blob(R"({"sku":"A-)" + std::to_string(i) + R"(","quantity":2})"))
                        : std::nullopt,
                i, kCreatedAt});
        }
        return w;
    }();
    return built;
}

void seedParents(Database& db) {
    VyreDatabase::databaseMigrator(false).migrate(db);
    db.execute("INSERT INTO \"spaceRecords\" VALUES (?, 'Bench', '#3D5BF2', 0, 0, 0)", kSpace);
    db.execute("INSERT INTO \"savedRequestCollections\" VALUES (?, ?, 'Orders', 0, 0, NULL)", kCollection, kSpace);
}

std::filesystem::path freshFile(const char* name) {
    auto path = std::filesystem::temp_directory_path() / (std::string("vyre-bench-") + name + "-" +
                                                         UUID::random().lowercaseString() + ".sqlite");
    return path;
}

void removeDatabase(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

void check(sqlite3* db, int rc, int expected = SQLITE_OK) {
    if (rc != expected) throw std::runtime_error(sqlite3_errmsg(db));
}

void bindOptionalText(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) {
        sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_null(s, i);
    }
}

void bindUUID(sqlite3_stmt* s, int i, const UUID& id) {
    const std::string text = id.lowercaseString();
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The reference: a hand-written loop over the same values.
double insertBare(const std::filesystem::path& path) {
    const Workload& w = workload();
    sqlite3* db = nullptr;
    check(db, sqlite3_open(path.c_str(), &db));
    check(db, sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr));
    {
        Database setup = Database::open(path);
        setup.execute("PRAGMA foreign_keys = ON");
        seedParents(setup);
    }
    const auto start = std::chrono::steady_clock::now();
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    sqlite3_stmt* rule = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO \"mapLocalRuleRecords\" (\"id\", \"spaceId\", \"folderId\", \"isEnabled\", "
                                 "\"name\", \"matchPattern\", \"matchMethod\", \"matchModeRawValue\", "
                                 "\"responseSourceRawValue\", \"responseBodyData\", \"responseContentType\", "
                                 "\"statusCode\", \"responseHeadersData\", \"sortOrder\", \"matchLimit\") VALUES "
                                 "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 -1, &rule, nullptr));
    for (const auto& r : w.ruleRecords) {
        bindUUID(rule, 1, r.id);
        bindUUID(rule, 2, r.spaceId);
        if (r.folderId) {
            bindUUID(rule, 3, *r.folderId);
        } else {
            sqlite3_bind_null(rule, 3);
        }
        sqlite3_bind_int64(rule, 4, r.isEnabled ? 1 : 0);
        sqlite3_bind_text(rule, 5, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
        bindOptionalText(rule, 6, r.matchPattern);
        bindOptionalText(rule, 7, r.matchMethod);
        sqlite3_bind_text(rule, 8, r.matchModeRawValue.data(), static_cast<int>(r.matchModeRawValue.size()), SQLITE_STATIC);
        sqlite3_bind_text(rule, 9, r.responseSourceRawValue.data(), static_cast<int>(r.responseSourceRawValue.size()),
                          SQLITE_STATIC);
        if (r.responseBodyData) {
            sqlite3_bind_blob(rule, 10, r.responseBodyData->bytes.data(), static_cast<int>(r.responseBodyData->size()),
                              SQLITE_STATIC);
        } else {
            sqlite3_bind_null(rule, 10);
        }
        bindOptionalText(rule, 11, r.responseContentType);
        sqlite3_bind_int64(rule, 12, r.statusCode);
        sqlite3_bind_blob(rule, 13, r.responseHeadersData.bytes.data(), static_cast<int>(r.responseHeadersData.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(rule, 14, r.sortOrder);
        if (r.matchLimit) {
            sqlite3_bind_int64(rule, 15, *r.matchLimit);
        } else {
            sqlite3_bind_null(rule, 15);
        }
        check(db, sqlite3_step(rule), SQLITE_DONE);
        sqlite3_reset(rule);
    }
    sqlite3_finalize(rule);
    sqlite3_stmt* request = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO \"savedRequests\" (\"id\", \"collectionId\", \"name\", \"method\", "
                                 "\"urlString\", \"headersData\", \"bodyData\", \"sortOrder\", "
                                 "\"createdAtTimeInterval\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 -1, &request, nullptr));
    for (const auto& r : w.requests) {
        bindUUID(request, 1, r.id);
        bindUUID(request, 2, r.collectionId);
        sqlite3_bind_text(request, 3, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(request, 4, r.method.data(), static_cast<int>(r.method.size()), SQLITE_STATIC);
        sqlite3_bind_text(request, 5, r.urlString.data(), static_cast<int>(r.urlString.size()), SQLITE_STATIC);
        sqlite3_bind_blob(request, 6, r.headersData.bytes.data(), static_cast<int>(r.headersData.size()), SQLITE_STATIC);
        if (r.bodyData) {
            sqlite3_bind_blob(request, 7, r.bodyData->bytes.data(), static_cast<int>(r.bodyData->size()), SQLITE_STATIC);
        } else {
            sqlite3_bind_null(request, 7);
        }
        sqlite3_bind_int64(request, 8, r.sortOrder);
        sqlite3_bind_double(request, 9, r.createdAtTimeInterval);
        check(db, sqlite3_step(request), SQLITE_DONE);
        sqlite3_reset(request);
    }
    sqlite3_finalize(request);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_close(db);
    return seconds;
}

// Through the records on a pool's writer; `fromRules` builds the rule records first.
double insertThroughRecords(const std::filesystem::path& path, bool fromRules) {
    const Workload& w = workload();
    auto pool = DatabasePool::open(path);
    pool->writeWithoutTransaction([](Database& db) { seedParents(db); });
    const auto start = std::chrono::steady_clock::now();
    pool->write([&](Database& db) {
        if (fromRules) {
            for (std::size_t i = 0; i < w.rules.size(); ++i) {
                insertRecord(db, MapLocalRuleRecord::fromRule(w.rules[i], static_cast<std::int64_t>(i), kSpace));
            }
        } else {
            for (const auto& record : w.ruleRecords) insertRecord(db, record);
        }
        for (const auto& request : w.requests) insertRecord(db, request);
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InsertRecordsVersusBareStatements(benchmark::State& state) {
    workload();
    double bareSeconds = 0, recordSeconds = 0, fromRuleSeconds = 0;
    int iteration = 0;
    for (auto _ : state) {
        const auto bare = freshFile("bare");
        const auto records = freshFile("records");
        const auto converted = freshFile("converted");
        // Alternate the order so neither side always runs on a warmer cache.
        double b = 0, r = 0, c = 0;
        if (iteration++ % 2 == 0) {
            b = insertBare(bare);
            r = insertThroughRecords(records, false);
            c = insertThroughRecords(converted, true);
        } else {
            c = insertThroughRecords(converted, true);
            r = insertThroughRecords(records, false);
            b = insertBare(bare);
        }
        bareSeconds += b;
        recordSeconds += r;
        fromRuleSeconds += c;
        state.SetIterationTime(r);
        for (const auto& path : {bare, records, converted}) removeDatabase(path);
    }
    const double rows = double(kRulesPerIteration + kRequestsPerIteration) * double(iteration);
    state.counters["bare_rows_per_s"] = rows / bareSeconds;
    state.counters["records_rows_per_s"] = rows / recordSeconds;
    state.counters["from_rules_rows_per_s"] = rows / fromRuleSeconds;
    state.counters["ratio"] = bareSeconds / recordSeconds;
    state.counters["ratio_from_rules"] = bareSeconds / fromRuleSeconds;
}

}  // namespace

BENCHMARK(BM_InsertRecordsVersusBareStatements)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

BENCHMARK_MAIN();
