#pragma once

// The sync engine's metadatabase: a database of its own, beside Vyre.sqlite,
// that the engine attaches to every connection under its schema name and in
// which it keeps one metadata row per synchronised record. This is the seam
// through which the database layer meets it: the attach step run on each new
// connection, the names to look for, and the one lookup a migration needs.
//
// `SyncMetadatabase::standard()` attaches nothing, so
// VyreDatabase::isCloudMetadatabaseAttached answers false through its real
// queries: the program uses it while sync is not set up. The real one is
// FileSyncMetadatabase (FileSyncMetadatabase.hpp); tests also derive their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

// What a shared record's share says about the current user, in the sharing
// service's raw numbers.
struct SyncShareFacts {
    static constexpr std::int64_t publicPermissionNone = 1;
    static constexpr std::int64_t roleOwner = 1;
    static constexpr std::int64_t rolePrivateUser = 3;
    static constexpr std::int64_t acceptanceAccepted = 2;
    static constexpr std::int64_t acceptanceRemoved = 3;
    static constexpr std::int64_t permissionReadOnly = 2;
    static constexpr std::int64_t permissionReadWrite = 3;

    struct Participant {
        std::int64_t role = 0;
        std::int64_t acceptanceStatus = 0;
        std::int64_t permission = 0;
        friend bool operator==(const Participant&, const Participant&) = default;
    };

    std::int64_t publicPermission = publicPermissionNone;
    std::optional<Participant> currentUserParticipant;  // absent: the user takes no part
    std::vector<Participant> participants{};            // every participant, the owner included
    friend bool operator==(const SyncShareFacts&, const SyncShareFacts&) = default;
};

// The facts the sync engine keeps about one synchronised record.
struct SyncRecordMetadata {
    bool isDeleted = false;
    // The owner of the record's zone: the current user's own zones carry
    // SyncMetadatabase::currentUserOwnerName.
    std::string zoneOwnerName;
    // The record's share; absent when it is not shared.
    std::optional<SyncShareFacts> share;
    friend bool operator==(const SyncRecordMetadata&, const SyncRecordMetadata&) = default;
};

class SyncMetadatabase {
public:
    // The owner name of the current user's own zones.
    static constexpr std::string_view currentUserOwnerName = "__defaultOwner__";
    // The sync engine's own zone, which holds every personal record.
    static constexpr std::string_view defaultZoneName = "VyreWorkspace";

    virtual ~SyncMetadatabase() = default;

    // The program's: nothing is attached.
    static std::shared_ptr<const SyncMetadatabase> standard();

    // The schema the metadatabase is attached under, and its metadata table.
    virtual std::string schemaName() const { return "vyre_sync"; }
    virtual std::string metadataTableName() const { return "syncRecordMetadata"; }

    // Run on every new connection before its first use; a failure fails the
    // work that needed the connection.
    virtual void attach(Database& db, std::string_view containerIdentifier) const;
    // Run once on the writer connection after the migrations, before any
    // other work: what needs the migrated schema (change tracking) goes here.
    virtual void prepareWriter(Database& writer) const;

    // The first metadata row kept for the record of `tableName` whose
    // primary key is `primaryKey`, or nothing. Only meaningful while the
    // metadatabase is attached; throws the database's error. The layout here
    // keeps no shares: the sharing work that stores them reads them too.
    virtual std::optional<SyncRecordMetadata> recordMetadata(Database& db, std::string_view tableName,
                                                             const UUID& primaryKey) const;
};

}  // namespace vyre
