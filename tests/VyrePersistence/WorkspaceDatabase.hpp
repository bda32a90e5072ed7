#pragma once

// A migrated workspace database in a folder of its own for one test, with
// the helpers the store tests share: Spaces, row counts, the writer's change
// counter (to see that a call wrote nothing) and writes made to fail.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Database/DatabaseTestSupport.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"

namespace vyre::test {

// The sync engine's metadatabase with share facts, attached to every
// connection: one row per Space record, as the sharing work will keep them.
class FakeSyncMetadatabase : public SyncMetadatabase {
public:
    struct Row {
        UUID spaceID;
        std::string owner = std::string(currentUserOwnerName);
        bool isDeleted = false;
        std::optional<SyncShareFacts> share = std::nullopt;
    };

    FakeSyncMetadatabase(std::filesystem::path file, const std::vector<Row>& rows) : file_(std::move(file)) {
        Database db = Database::open(file_);
        db.execute(R"(CREATE TABLE "syncRecordMetadata" ("recordType" TEXT NOT NULL, "recordPrimaryKey" TEXT NOT NULL,
                      "zoneOwnerName" TEXT NOT NULL, "isDeleted" INTEGER NOT NULL, "publicPermission" INTEGER,
                      "role" INTEGER, "acceptanceStatus" INTEGER, "permission" INTEGER))");
        for (const auto& row : rows) {
            const auto& participant = row.share ? row.share->currentUserParticipant : std::nullopt;
            db.execute(R"(INSERT INTO "syncRecordMetadata" VALUES ('spaceRecords', ?, ?, ?, ?, ?, ?, ?))", row.spaceID,
                       row.owner, row.isDeleted,
                       row.share ? std::optional(row.share->publicPermission) : std::nullopt,
                       participant ? std::optional(participant->role) : std::nullopt,
                       participant ? std::optional(participant->acceptanceStatus) : std::nullopt,
                       participant ? std::optional(participant->permission) : std::nullopt);
        }
    }

    void attach(Database& db, std::string_view) const override {
        db.execute("ATTACH DATABASE ? AS " + quotedIdentifier(schemaName()), file_.string());
    }

    std::optional<SyncRecordMetadata> recordMetadata(Database& db, std::string_view tableName,
                                                     const UUID& primaryKey) const override {
        auto metadata = SyncMetadatabase::recordMetadata(db, tableName, primaryKey);
        if (!metadata) return metadata;
        auto statement = db.prepare(R"(SELECT "publicPermission", "role", "acceptanceStatus", "permission"
                                       FROM "vyre_sync"."syncRecordMetadata" WHERE "recordType" = ? AND "recordPrimaryKey" = ?)");
        statement.bindAll(tableName, primaryKey);
        if (statement.step() && !statement.row().isNull(0)) {
            SyncShareFacts share;
            share.publicPermission = statement.row().read<std::int64_t>(0);
            if (!statement.row().isNull(1))
                share.currentUserParticipant = SyncShareFacts::Participant{statement.row().read<std::int64_t>(1),
                                                                           statement.row().read<std::int64_t>(2),
                                                                           statement.row().read<std::int64_t>(3)};
            metadata->share = share;
        }
        return metadata;
    }

private:
    std::filesystem::path file_;
};

// The error lines logged while it lives.
class LogCapture {
public:
    LogCapture() {
        Logger::setSink([this](LogLevel level, std::string_view line) {
            std::lock_guard lock(mutex_);
            if (level >= LogLevel::error) lines_.emplace_back(line);
        });
    }
    ~LogCapture() { Logger::setSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class WorkspaceDatabase {
public:
    explicit WorkspaceDatabase(std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard())
        : pool(VyreDatabase::openDatabase(folder.file("Vyre.sqlite"), std::nullopt, std::move(sync))) {}

    // A Space row; created on this machine unless said otherwise.
    UUID addSpace(const UUID& id, bool createdHere = true, std::int64_t sortOrder = 1) {
        pool->write([&](Database& db) {
            insertRecord(db, SpaceRecord{id, "Space", "#FF9500", sortOrder, 700000000.0, false});
            if (createdHere) insertRecord(db, LocalSpaceProvenanceRecord{id});
        });
        return id;
    }

    template <TableRecord R>
    std::vector<R> rows() {
        return pool->read([](Database& db) { return Query<R>().fetchAll(db); });
    }
    template <TableRecord R>
    std::int64_t count() {
        return pool->read([](Database& db) { return Query<R>().fetchCount(db); });
    }

    // Rows inserted, updated or deleted by the writer so far.
    std::int64_t changes() {
        return pool->writeWithoutTransaction([](Database& db) { return *db.fetchValue<std::int64_t>("SELECT total_changes()"); });
    }

    // Makes the writer refuse `event` ("INSERT", "UPDATE", "DELETE") on a
    // table, when `when` holds (an SQL condition over NEW or OLD).
    void refuse(const std::string& event, const std::string& table, const std::string& when = "1") {
        pool->writeWithoutTransaction([&](Database& db) {
            db.execute("CREATE TEMP TRIGGER \"refuse_" + event + "_" + table + "\" BEFORE " + event + " ON main." +
                       quotedIdentifier(table) + " WHEN " + when + " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
        });
    }
    void allow(const std::string& event, const std::string& table) {
        pool->writeWithoutTransaction(
            [&](Database& db) { db.execute("DROP TRIGGER IF EXISTS temp.\"refuse_" + event + "_" + table + "\""); });
    }

    ScratchFolder folder;
    std::shared_ptr<DatabasePool> pool;
};

}  // namespace vyre::test
