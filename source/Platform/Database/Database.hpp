#pragma once

// One SQLite connection: statements (prepared afresh or from its cache),
// transactions and savepoints. A connection is used by one thread at a time;
// DatabasePool (DatabasePool.hpp) owns the connections of a database file and
// runs work on them off the main thread.
//
//     database.inTransaction(TransactionKind::immediate, [&](Database& db) {
//         db.execute("DELETE FROM \"savedRequests\" WHERE \"id\" = ?", requestID);
//     });  // committed; rolled back when the body throws

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/Statement.hpp"

namespace vyre {

enum class TransactionKind { deferred, immediate, exclusive };

class Database;

// A statement borrowed from a connection's cache; it goes back, reset and
// with its bindings cleared, when the lease ends. A statement whose text is
// already leased (a nested use) is prepared afresh for the inner lease.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    Statement& operator*() const { return *statement_; }
    Statement* operator->() const { return statement_; }

private:
    friend class Database;
    struct Entry;
    CachedStatement(Statement* statement, Entry* entry, std::unique_ptr<Statement> owned);

    Statement* statement_;
    Entry* entry_;                     // the cache slot to give back, when leased from it
    std::unique_ptr<Statement> owned_;  // a statement outside the cache
};

class Database {
public:
    enum class Access { readWrite, readOnly };

    // Opens (and with readWrite creates) the file. Throws DatabaseError.
    static Database open(const std::filesystem::path& path, Access access = Access::readWrite);
    static Database openInMemory();

    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    ~Database();

    // Empty for an in-memory database.
    const std::filesystem::path& path() const;

    // Runs SQL text of one or more statements without arguments.
    void execute(std::string_view sql);
    // Runs one statement (from the cache) with its arguments bound in order.
    template <class First, class... Rest>
    void execute(std::string_view sql, const First& first, const Rest&... rest) {
        auto statement = cachedStatement(sql);
        statement->bindAll(first, rest...);
        statement->run();
    }

    Statement prepare(std::string_view sql);
    CachedStatement cachedStatement(std::string_view sql);

    // The first column of the first row, or nothing when there is no row or it is NULL.
    template <class T, class... Arguments>
    std::optional<T> fetchValue(std::string_view sql, const Arguments&... arguments) {
        auto statement = cachedStatement(sql);
        statement->bindAll(arguments...);
        if (!statement->step()) return std::nullopt;
        return statement->row().template read<std::optional<T>>(0);
    }

    std::int64_t lastInsertedRowID() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changesCount() const;
    bool isInsideTransaction() const;
    void setBusyTimeout(std::chrono::milliseconds timeout);

    // Runs `body(*this)` in a transaction and commits; when the body (or the
    // commit) throws, rolls back and rethrows. Returns what the body returns.
    template <class F>
    auto inTransaction(TransactionKind kind, F&& body) -> std::invoke_result_t<F&, Database&>;
    // Runs `body(*this)` inside a savepoint (nested in a transaction or not):
    // released when it returns, rolled back to when it throws.
    template <class F>
    auto inSavepoint(F&& body) -> std::invoke_result_t<F&, Database&>;

    void beginTransaction(TransactionKind kind);
    void commit();
    // Rolls back whatever is open; never throws.
    void rollbackQuietly() noexcept;

    sqlite3* handle() const;

private:
    struct State;
    explicit Database(std::unique_ptr<State> state);
    // Runs the body, then `finish`; when either throws, `undo` and rethrow.
    template <class F, class Finish, class Undo>
    auto bracketed(F& body, Finish finish, Undo undo) -> std::invoke_result_t<F&, Database&>;
    // From cached statements: a writer may open thousands in one transaction.
    void beginSavepoint();
    void releaseSavepoint();
    void rollbackSavepointQuietly() noexcept;

    std::unique_ptr<State> state_;
};

template <class F, class Finish, class Undo>
auto Database::bracketed(F& body, Finish finish, Undo undo) -> std::invoke_result_t<F&, Database&> {
    using Result = std::invoke_result_t<F&, Database&>;
    try {
        if constexpr (std::is_void_v<Result>) {
            body(*this);
            finish();
        } else {
            Result result = body(*this);
            finish();
            return result;
        }
    } catch (...) {
        undo();
        throw;
    }
}

template <class F>
auto Database::inTransaction(TransactionKind kind, F&& body) -> std::invoke_result_t<F&, Database&> {
    beginTransaction(kind);
    return bracketed(body, [this] { commit(); }, [this] { rollbackQuietly(); });
}

template <class F>
auto Database::inSavepoint(F&& body) -> std::invoke_result_t<F&, Database&> {
    beginSavepoint();
    return bracketed(body, [this] { releaseSavepoint(); }, [this] { rollbackSavepointQuietly(); });
}

}  // namespace vyre
