// The reference for the recording benchmark's database writer: the rows a
// recording stored (its transactions with their bodies, in the order they
// were written) written again into a fresh database of the same tables and
// indexes, with bare sqlite3 calls: each statement prepared once, every value
// bound from memory without a copy, one transaction per turn of exchanges,
// and the core writer's settings (WAL, synchronous NORMAL, a 16 MiB cache,
// foreign keys on, no checkpoint on the writer). It stops after SECONDS, or
// when the rows run out, and prints the writing thread's CPU time per
// exchange ("raw_us") and the exchanges it wrote ("raw_exchanges").
//
//   recording-raw-writes SOURCE.sqlite RUN-ID FOLDER SECONDS [EXCHANGES-PER-TURN]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kMostExchanges = 400'000;

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "cannot open"));
}

void execute(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) fail(db, sql);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return statement_; }
    bool step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) return true;
        if (result != SQLITE_DONE) fail(db_, sqlite3_sql(statement_));
        return false;
    }
    void reset() { sqlite3_reset(statement_); }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

struct Value {
    int type = SQLITE_NULL;
    sqlite3_int64 integer = 0;
    double real = 0;
    std::string bytes;
};
using Row = std::vector<Value>;

Row readRow(sqlite3_stmt* statement) {
    Row row(static_cast<std::size_t>(sqlite3_column_count(statement)));
    for (int i = 0; i < static_cast<int>(row.size()); ++i) {
        Value& value = row[static_cast<std::size_t>(i)];
        value.type = sqlite3_column_type(statement, i);
        switch (value.type) {
            case SQLITE_INTEGER: value.integer = sqlite3_column_int64(statement, i); break;
            case SQLITE_FLOAT: value.real = sqlite3_column_double(statement, i); break;
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, i));
                value.bytes.assign(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
                break;
            }
            default: break;
        }
    }
    return row;
}

void bindRow(sqlite3_stmt* statement, const Row& row) {
    for (int i = 0; i < static_cast<int>(row.size()); ++i) {
        const Value& value = row[static_cast<std::size_t>(i)];
        switch (value.type) {
            case SQLITE_INTEGER: sqlite3_bind_int64(statement, i + 1, value.integer); break;
            case SQLITE_FLOAT: sqlite3_bind_double(statement, i + 1, value.real); break;
            case SQLITE_TEXT:
                sqlite3_bind_text(statement, i + 1, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_STATIC);
                break;
            case SQLITE_BLOB:
                sqlite3_bind_blob(statement, i + 1, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_STATIC);
                break;
            default: sqlite3_bind_null(statement, i + 1); break;
        }
    }
}

std::string insertInto(const std::string& table, std::size_t columns) {
    std::string sql = "INSERT INTO \"" + table + "\" VALUES (?";
    for (std::size_t i = 1; i < columns; ++i) sql += ", ?";
    return sql + ")";
}

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Exchange {
    Row transaction;
    std::vector<Row> bodies;
};

int run(const std::string& source, const std::string& runID, const std::filesystem::path& folder, double seconds,
        std::size_t turn) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "raw.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail(db, "open " + file.string());
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(db, sqlite3_close);
    execute(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384; "
                "PRAGMA wal_autocheckpoint = 0; PRAGMA temp_store = MEMORY; PRAGMA foreign_keys = ON");
    {
        Statement attach(db, "ATTACH ? AS source");
        sqlite3_bind_text(attach.get(), 1, source.c_str(), -1, SQLITE_TRANSIENT);
        attach.step();
    }

    // The tables a recording writes and those they refer to, as the source has them.
    const std::string tables = "('spaceRecords', 'captureRunRecords', 'httpTransactionRecords', 'httpBodyRecords')";
    std::vector<std::string> schema;
    {
        Statement statement(db, "SELECT sql FROM source.sqlite_master WHERE tbl_name IN " + tables +
                                    " AND type IN ('table', 'index') AND sql IS NOT NULL ORDER BY type = 'index', rowid");
        while (statement.step()) schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
    }
    if (schema.empty()) throw std::runtime_error("no recording tables in " + source);
    for (const auto& sql : schema) execute(db, sql);
    execute(db, "INSERT INTO main.spaceRecords SELECT * FROM source.spaceRecords");
    {
        Statement copy(db, "INSERT INTO main.captureRunRecords SELECT * FROM source.captureRunRecords WHERE id = lower(?)");
        sqlite3_bind_text(copy.get(), 1, runID.c_str(), -1, SQLITE_TRANSIENT);
        copy.step();
        if (sqlite3_changes(db) != 1) throw std::runtime_error("no run " + runID + " in " + source);
    }

    std::vector<Exchange> exchanges;
    std::unordered_map<std::string, std::size_t> byID;
    {
        Statement rows(db, "SELECT * FROM source.httpTransactionRecords WHERE captureRunId = lower(?) ORDER BY rowid LIMIT " +
                               std::to_string(kMostExchanges));
        sqlite3_bind_text(rows.get(), 1, runID.c_str(), -1, SQLITE_TRANSIENT);
        while (rows.step()) {
            Row row = readRow(rows.get());
            byID.emplace(row.at(0).bytes, exchanges.size());
            exchanges.push_back({std::move(row), {}});
        }
        Statement bodies(db, "SELECT * FROM source.httpBodyRecords WHERE captureRunId = lower(?) ORDER BY rowid");
        sqlite3_bind_text(bodies.get(), 1, runID.c_str(), -1, SQLITE_TRANSIENT);
        const int transactionColumn = 2;
        while (bodies.step()) {
            const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(bodies.get(), transactionColumn));
            const auto found = byID.find(id ? id : "");
            if (found != byID.end()) exchanges[found->second].bodies.push_back(readRow(bodies.get()));
        }
    }
    execute(db, "DETACH source");
    if (exchanges.empty()) throw std::runtime_error("no exchanges in run " + runID);

    Statement transaction(db, insertInto("httpTransactionRecords", exchanges.front().transaction.size()));
    std::size_t bodyColumns = 0;
    for (const auto& exchange : exchanges)
        if (!exchange.bodies.empty()) bodyColumns = exchange.bodies.front().size();
    std::optional<Statement> body;
    if (bodyColumns) body.emplace(db, insertInto("httpBodyRecords", bodyColumns));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const double start = threadSeconds();
    std::size_t written = 0;
    while (written < exchanges.size() && std::chrono::steady_clock::now() < deadline) {
        execute(db, "BEGIN IMMEDIATE");
        const std::size_t end = std::min(exchanges.size(), written + turn);
        for (; written < end; ++written) {
            const Exchange& exchange = exchanges[written];
            bindRow(transaction.get(), exchange.transaction);
            transaction.step();
            transaction.reset();
            for (const Row& row : exchange.bodies) {
                bindRow(body->get(), row);
                body->step();
                body->reset();
            }
        }
        execute(db, "COMMIT");
    }
    const double spent = threadSeconds() - start;
    std::printf("raw_us=%.1f raw_exchanges=%zu\n", spent * 1e6 / static_cast<double>(written), written);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SOURCE.sqlite RUN-ID FOLDER SECONDS [EXCHANGES-PER-TURN]\n", argv[0]);
        return 2;
    }
    try {
        return run(argv[1], argv[2], argv[3], std::stod(argv[4]), argc > 5 ? std::stoul(argv[5]) : 4096);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "recording-raw-writes: %s\n", error.what());
        return 1;
    }
}
