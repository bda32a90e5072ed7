#pragma once

// Where the core's database lives and how it is opened. There is one file per
// user, "Vyre.sqlite" in the data folder ($XDG_DATA_HOME/Vyre by default),
// opened as a DatabasePool (one writer, WAL readers) whose every connection
// enforces foreign keys, waits up to 5 seconds for a lock, commits without
// syncing the disk (synchronous NORMAL: a crash of the program loses no
// commit, a power loss may lose the last ones) and has the sync
// metadatabase attached; every open runs the pending migrations
// (DatabaseMigrations.hpp) and then the metadatabase's writer preparation
// (its change tracking) before the pool is returned, so no caller sees an
// unmigrated schema or an untracked writer.
//
//     auto pool = VyreDatabase::openDatabase(std::nullopt);   // the user's database
//     auto scratch = VyreDatabase::openTemporaryDatabase();   // a new file in the temporary folder
//
// The file holds captured credentials and secret variables: the data folder
// is created 0700, and a database file this code creates is created 0600
// before SQLite writes a byte (SQLite gives its -wal and -shm files the
// database file's mode).
//
// The opens block while they migrate: from main-thread code, run them on a
// worker (runOn(WorkerPool::shared().executor(), ...)); the pool refuses
// blocking work on the main executor.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"

namespace vyre::VyreDatabase {

inline constexpr std::string_view databaseFileName = "Vyre.sqlite";
// The information dictionary key naming the data folder.
inline constexpr std::string_view dataFolderInfoKey = "VyreDataFolder";
inline constexpr std::string_view defaultDataFolderName = "Vyre";
inline constexpr std::string_view developmentDataFolderName = "Vyre Development";
// The iCloud environment that selects the development folder.
inline constexpr std::string_view developmentEnvironment = "Development";
inline constexpr std::chrono::milliseconds busyTimeout{5000};
// The sync engine's container.
inline constexpr std::string_view cloudKitContainerIdentifier = "iCloud.com.vyre.Vyre";

// The iCloud container environment the program was signed for. Programs
// here carry no signing entitlements, so there is none.
std::optional<std::string> iCloudContainerEnvironment();

// The information dictionary's data folder name when it is a text (even an
// empty one), else "Vyre". The program's own is read once per process.
const std::string& configuredDataFolderName();
std::string configuredDataFolderName(const JSONObject* infoDictionary);

// "Vyre Development" for the development environment, else `configured`
// unless it is empty, else "Vyre". Nothing is trimmed.
std::string dataFolderName(const std::optional<std::string>& environment, std::string_view configured);

// The path of "Vyre.sqlite" in the data folder under `base` (the
// Application Support folder when none is given). The base and the data
// folder are created (0700) when missing; an existing folder is used as it
// is. The file itself is not created. Throws std::filesystem::filesystem_error.
std::filesystem::path databaseDirectory(const std::optional<std::filesystem::path>& base,
                                        const std::optional<std::string>& environment,
                                        std::string_view configuredFolder);

// The settings of every connection: foreign keys, the busy timeout,
// synchronous NORMAL and the metadatabase attach step.
DatabaseConfiguration configuration(std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard());

// Opens the migrated pool over `path` as given (no folder is chosen or
// created), or over the user's database file when none is given. With
// `eraseDatabaseOnSchemaChange` true the migrator erases a database whose
// schema is not the one its migrations build. Errors pass unchanged: the
// folder's, the pool's (a missing folder, an attach that fails) and the
// migrator's; a pool whose migration failed is closed first.
std::shared_ptr<DatabasePool> openDatabase(const std::optional<std::filesystem::path>& path,
                                           std::optional<bool> eraseDatabaseOnSchemaChange = std::nullopt,
                                           std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard());

// A migrated pool over a new "Vyre-<UUID>.sqlite" in the temporary folder,
// removed when the pool closes.
std::shared_ptr<DatabasePool> openTemporaryDatabase(
    std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard());

// Whether the sync metadatabase, with its metadata table, is attached to
// this connection. Changes nothing; throws the database's error.
bool isCloudMetadatabaseAttached(Database& db, const SyncMetadatabase& sync = *SyncMetadatabase::standard());

}  // namespace vyre::VyreDatabase
