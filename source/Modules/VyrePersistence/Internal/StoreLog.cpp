#include "VyrePersistence/Internal/StoreLog.hpp"

#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre::persistence {

std::string errorText(const std::exception_ptr& error) { return catalogMessage(error); }

void logFailure(const Logger& logger, std::string_view message, const std::exception_ptr& error) {
    logger.error(std::string(message) + ": " + errorText(error));
}

}  // namespace vyre::persistence
