#include "Platform/Database/Database.hpp"

#include <sqlite3.h>

#include <climits>
#include <unordered_map>

namespace vyre {

namespace {

// Statements kept per connection. Records and stores use a fixed set of
// texts; texts beyond the limit are prepared each time instead.
constexpr std::size_t kStatementCacheLimit = 256;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

[[noreturn]] void failOn(sqlite3* handle, int code, std::string_view sql) {
    const int extended = handle ? sqlite3_extended_errcode(handle) : code;
    throw DatabaseError(extended != SQLITE_OK ? extended : code, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code),
                        std::string(sql));
}

}  // namespace

struct CachedStatement::Entry {
    std::unique_ptr<Statement> statement;
    bool leased = false;
};

struct Database::State {
    sqlite3* handle = nullptr;
    std::filesystem::path path;
    std::unordered_map<std::string, CachedStatement::Entry, TextHash, std::equal_to<>> cache;

    ~State() {
        cache.clear();  // statements before the connection
        if (handle) sqlite3_close_v2(handle);
    }
};

CachedStatement::CachedStatement(Statement* statement, Entry* entry, std::unique_ptr<Statement> owned)
    : statement_(statement), entry_(entry), owned_(std::move(owned)) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      owned_(std::move(other.owned_)) {}

CachedStatement::~CachedStatement() {
    if (!statement_) return;
    statement_->reset();
    statement_->clearBindings();
    if (entry_) entry_->leased = false;
}

Database::Database(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Database Database::open(const std::filesystem::path& path, Access access) {
    // Before SQLite's first use, once: without its allocation counters (which
    // nothing here reads), as each of its allocations and frees took a
    // process-wide lock to count it.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    auto state = std::make_unique<State>();
    state->path = path;
    // Each connection is used by one thread at a time, so SQLite's own
    // per-connection mutex is not needed.
    const int flags = SQLITE_OPEN_NOMUTEX |
                      (access == Access::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const int rc = sqlite3_open_v2(path.c_str(), &state->handle, flags, nullptr);
    if (rc != SQLITE_OK) failOn(state->handle, rc, {});
    sqlite3_extended_result_codes(state->handle, 1);
    // A double-quoted name that names no column is an error, not a string.
    sqlite3_db_config(state->handle, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(state->handle, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    return Database(std::move(state));
}

Database Database::openInMemory() { return open(":memory:"); }

const std::filesystem::path& Database::path() const {
    static const std::filesystem::path memory;
    return state_->path == ":memory:" ? memory : state_->path;
}

sqlite3* Database::handle() const { return state_->handle; }

void Database::execute(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(state_->handle, text.c_str(), nullptr, nullptr, &message);
    if (message) sqlite3_free(message);
    if (rc != SQLITE_OK) failOn(state_->handle, rc, sql);
}

Statement Database::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw DatabaseError(SQLITE_TOOBIG, "statement too long");
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(state_->handle, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, &tail);
    if (rc != SQLITE_OK) failOn(state_->handle, rc, sql);
    if (!statement) throw DatabaseError(SQLITE_MISUSE, "no statement in the text", std::string(sql));
    Statement prepared(state_->handle, statement, std::string(sql));
    // One statement only: the rest of a text would silently not run.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
            throw DatabaseError(SQLITE_MISUSE, "more than one statement in the text", std::string(sql));
        }
    }
    return prepared;
}

CachedStatement Database::cachedStatement(std::string_view sql) {
    auto found = state_->cache.find(sql);
    if (found != state_->cache.end()) {
        auto& entry = found->second;
        if (!entry.leased) {
            entry.leased = true;
            return CachedStatement(entry.statement.get(), &entry, nullptr);
        }
        auto owned = std::make_unique<Statement>(prepare(sql));
        Statement* statement = owned.get();
        return CachedStatement(statement, nullptr, std::move(owned));
    }
    auto statement = std::make_unique<Statement>(prepare(sql));
    if (state_->cache.size() >= kStatementCacheLimit) {
        Statement* raw = statement.get();
        return CachedStatement(raw, nullptr, std::move(statement));
    }
    auto [slot, inserted] = state_->cache.emplace(std::string(sql), CachedStatement::Entry{std::move(statement), true});
    return CachedStatement(slot->second.statement.get(), &slot->second, nullptr);
}

std::int64_t Database::lastInsertedRowID() const { return sqlite3_last_insert_rowid(state_->handle); }

int Database::changesCount() const { return sqlite3_changes(state_->handle); }

bool Database::isInsideTransaction() const { return sqlite3_get_autocommit(state_->handle) == 0; }

void Database::setBusyTimeout(std::chrono::milliseconds timeout) {
    const auto ms = std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX);
    sqlite3_busy_timeout(state_->handle, static_cast<int>(ms));
}

void Database::beginTransaction(TransactionKind kind) {
    switch (kind) {
        case TransactionKind::deferred: execute("BEGIN DEFERRED TRANSACTION"); break;
        case TransactionKind::immediate: execute("BEGIN IMMEDIATE TRANSACTION"); break;
        case TransactionKind::exclusive: execute("BEGIN EXCLUSIVE TRANSACTION"); break;
    }
}

void Database::commit() { execute("COMMIT TRANSACTION"); }

void Database::rollbackQuietly() noexcept {
    if (!isInsideTransaction()) return;
    sqlite3_exec(state_->handle, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
}

void Database::beginSavepoint() { cachedStatement("SAVEPOINT \"vyre\"")->run(); }

void Database::releaseSavepoint() { cachedStatement("RELEASE SAVEPOINT \"vyre\"")->run(); }

void Database::rollbackSavepointQuietly() noexcept {
    // An error such as a full disk may already have rolled back everything.
    if (!isInsideTransaction()) return;
    sqlite3_exec(state_->handle, "ROLLBACK TO SAVEPOINT \"vyre\"; RELEASE SAVEPOINT \"vyre\"", nullptr, nullptr,
                 nullptr);
}

}  // namespace vyre
