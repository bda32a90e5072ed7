#include "VyreDatabase/Schema/VyreDatabase.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreDatabase/Schema/DatabaseMigrations.hpp"

namespace vyre::VyreDatabase {

namespace {

// Creates an empty file readable by its owner only, unless one is there.
// Any failure is left for SQLite's open to report (a missing folder, say).
void createPrivateFileIfMissing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);  // exactly, whatever the umask
    ::close(fd);
}

std::shared_ptr<DatabasePool> openMigrated(const std::filesystem::path& path, bool erase,
                                           std::shared_ptr<const SyncMetadatabase> sync) {
    createPrivateFileIfMissing(path);
    auto pool = DatabasePool::open(path, configuration(sync));
    // A failure here drops the pool (its connections close) before the error leaves.
    databaseMigrator(erase, sync).migrate(*pool);
    pool->writeWithoutTransaction([&](Database& db) { sync->prepareWriter(db); });
    return pool;
}

}  // namespace

std::optional<std::string> iCloudContainerEnvironment() { return std::nullopt; }

std::string configuredDataFolderName(const JSONObject* infoDictionary) {
    if (infoDictionary) {
        const JSONValue* value = infoDictionary->find(dataFolderInfoKey);
        if (value && value->stringValue()) return *value->stringValue();
    }
    return std::string(defaultDataFolderName);
}

const std::string& configuredDataFolderName() {
    static const std::string name = [] {
        const auto& info = MainBundle::infoDictionary();
        return configuredDataFolderName(info ? &*info : nullptr);
    }();
    return name;
}

std::string dataFolderName(const std::optional<std::string>& environment, std::string_view configured) {
    if (environment && *environment == developmentEnvironment) return std::string(developmentDataFolderName);
    if (!configured.empty()) return std::string(configured);
    return std::string(defaultDataFolderName);
}

std::filesystem::path databaseDirectory(const std::optional<std::filesystem::path>& base,
                                        const std::optional<std::string>& environment,
                                        std::string_view configuredFolder) {
    const std::filesystem::path root = base ? *base : applicationSupportDirectory();
    const std::filesystem::path folder = root / dataFolderName(environment, configuredFolder);
    createPrivateDirectories(folder);
    return folder / databaseFileName;
}

DatabaseConfiguration configuration(std::shared_ptr<const SyncMetadatabase> sync) {
    DatabaseConfiguration settings;
    settings.busyTimeout = busyTimeout;
    settings.foreignKeysEnabled = true;
    // A commit per recording turn and per workspace write without waiting
    // for the disk; the last commits may not survive a power loss.
    settings.synchronous = DatabaseConfiguration::Synchronous::normal;
    // A recording rewrites a few megabytes of pages a turn: the writer keeps
    // them in its cache rather than reading them again. The log is copied into
    // the file every 64 MiB rather than every 4 (each copy syncs the disk
    // twice), on a connection of its own, so no recording turn waits for it.
    settings.writerCacheKiB = 16384;
    settings.writerCheckpointPages = 16384;
    settings.checkpointsOffWriter = true;
    // A deleted session's pages go back to the disk once the core is idle.
    settings.reclaimsFreePages = true;
    settings.writerTemporariesInMemory = true;
    settings.preparations.push_back(
        [sync = std::move(sync)](Database& db) { sync->attach(db, cloudKitContainerIdentifier); });
    return settings;
}

std::shared_ptr<DatabasePool> openDatabase(const std::optional<std::filesystem::path>& path,
                                           std::optional<bool> eraseDatabaseOnSchemaChange,
                                           std::shared_ptr<const SyncMetadatabase> sync) {
    const std::filesystem::path file =
        path ? *path : databaseDirectory(std::nullopt, iCloudContainerEnvironment(), configuredDataFolderName());
    return openMigrated(file, eraseDatabaseOnSchemaChange.value_or(false), std::move(sync));
}

std::shared_ptr<DatabasePool> openTemporaryDatabase(std::shared_ptr<const SyncMetadatabase> sync) {
    auto pool = openMigrated(DatabasePool::temporaryPath(), false, std::move(sync));
    pool->removeFileWhenClosed();
    return pool;
}

bool isCloudMetadatabaseAttached(Database& db, const SyncMetadatabase& sync) {
    const std::string schema = sync.schemaName();
    bool attached = false;
    {
        auto statement = db.cachedStatement("SELECT name FROM pragma_database_list");
        while (statement->step()) {
            if (statement->row().read<std::string>(0) == schema) attached = true;
        }
    }
    if (!attached) return false;
    return db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM " + quotedIdentifier(schema) +
                                   ".sqlite_master WHERE type = 'table' AND name = ?)",
                               sync.metadataTableName())
        .value_or(false);
}

}  // namespace vyre::VyreDatabase
