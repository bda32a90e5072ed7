#pragma once

// The two settings outside any Space: the proxy listener's configuration and
// the active Space, both in the single row (id 1) of "configurationRecords".
// Reads never fail: no row, or a database error (logged), gives the defaults
// (ProxyConfiguration::coreDefault(), the default Space). Each write is one
// transaction that reads the row and writes it back whole, so writing one
// setting keeps the other. The save forms log a failure under
// "ConfigurationStore" and return; the persist forms throw it. An active
// Space id that names no Space (but the default Space's) is refused with
// SpacePersistenceError spaceUnavailable, and nothing is written.
//
// The operations block on the database: call them off the main executor, or
// run the in-transaction forms inside the caller's asyncWrite.

#include <memory>
#include <optional>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"

namespace vyre {

class ConfigurationStore {
public:
    explicit ConfigurationStore(std::shared_ptr<DatabasePool> database) : database_(std::move(database)) {}

    ProxyConfiguration loadConfiguration() const;
    UUID loadActiveSpaceId() const;

    void saveConfiguration(const ProxyConfiguration& configuration) const;
    void persistConfiguration(const ProxyConfiguration& configuration) const;
    void saveActiveSpaceId(const UUID& spaceID) const;
    void persistActiveSpaceId(const UUID& spaceID) const;

    // The same inside the caller's transaction.
    static std::optional<ConfigurationRecord> row(Database& db);
    static void writeConfiguration(const ProxyConfiguration& configuration, Database& db);
    static void writeActiveSpaceId(const UUID& spaceID, Database& db);

    const std::shared_ptr<DatabasePool>& database() const { return database_; }

private:
    std::shared_ptr<DatabasePool> database_;
};

}  // namespace vyre
