#include "VyreCoreKit/Host/CoreDatabaseSetup.hpp"

#include "Platform/Foundation/Logger.hpp"
#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"

namespace vyre::CoreDatabaseSetup {

Task<void> prepare(std::shared_ptr<CoreDatabase> database, bool ownsDatabase) {
    if (!ownsDatabase || !database) co_return;
    std::string failure;
    try {
        // Opening creates and migrates the file.
        auto writer = co_await database->openedWriter();
        co_await writer->asyncWrite([](Database& db) {
            if (!ConfigurationStore::row(db)) ConfigurationStore::writeActiveSpaceId(Space::defaultID, db);
        });
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    Logger("VyreCore").error("Couldn't prepare the database: " + failure);
}

}  // namespace vyre::CoreDatabaseSetup
