#include "VyrePersistence/Configuration/ConfigurationStore.hpp"

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyrePersistence/Internal/StoreLog.hpp"
#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"

namespace vyre {

namespace {

const Logger& configurationLogger() {
    static const Logger instance("ConfigurationStore");
    return instance;
}

}  // namespace

std::optional<ConfigurationRecord> ConfigurationStore::row(Database& db) {
    return findRecord<ConfigurationRecord>(db, std::int64_t{1});
}

void ConfigurationStore::writeConfiguration(const ProxyConfiguration& configuration, Database& db) {
    const auto stored = row(db);
    upsertRecord(db, ConfigurationRecord::fromConfiguration(configuration, stored ? stored->activeSpaceId : Space::defaultID));
}

void ConfigurationStore::writeActiveSpaceId(const UUID& spaceID, Database& db) {
    ConfigurationRecord record =
        row(db).value_or(ConfigurationRecord::fromConfiguration(ProxyConfiguration::coreDefault(), Space::defaultID));
    record.activeSpaceId = spaceID;
    upsertRecord(db, record);
}

ProxyConfiguration ConfigurationStore::loadConfiguration() const {
    return persistence::readOr(configurationLogger(), "Failed to load configuration", ProxyConfiguration::coreDefault(), [&] {
        const auto stored = database_->read([](Database& db) { return row(db); });
        return stored ? stored->configuration() : ProxyConfiguration::coreDefault();
    });
}

UUID ConfigurationStore::loadActiveSpaceId() const {
    return persistence::readOr(configurationLogger(), "Failed to load active space id", Space::defaultID, [&] {
        const auto stored = database_->read([](Database& db) { return row(db); });
        return stored ? stored->activeSpaceId : Space::defaultID;
    });
}

void ConfigurationStore::saveConfiguration(const ProxyConfiguration& configuration) const {
    persistence::bestEffort(configurationLogger(), "Failed to save configuration", [&] { persistConfiguration(configuration); });
}

void ConfigurationStore::persistConfiguration(const ProxyConfiguration& configuration) const {
    database_->write([&](Database& db) { writeConfiguration(configuration, db); });
}

void ConfigurationStore::saveActiveSpaceId(const UUID& spaceID) const {
    persistence::bestEffort(configurationLogger(), "Failed to save active space id", [&] { persistActiveSpaceId(spaceID); });
}

void ConfigurationStore::persistActiveSpaceId(const UUID& spaceID) const {
    database_->write([&](Database& db) {
        // Else the core would find no such Space, go on in the default one and blame sync for it.
        if (spaceID != Space::defaultID && !findRecord<SpaceRecord>(db, spaceID)) {
            throw SpacePersistenceError(SpacePersistenceError::Case::spaceUnavailable);
        }
        writeActiveSpaceId(spaceID, db);
    });
}

}  // namespace vyre
