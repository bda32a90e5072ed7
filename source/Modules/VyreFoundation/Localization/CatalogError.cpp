#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

std::string catalogMessage(const std::exception& error) {
    if (const auto* catalogued = dynamic_cast<const CatalogError*>(&error)) return catalogued->message(Locale::english());
    return error.what();
}

std::string catalogMessage(const std::exception_ptr& error) {
    if (!error) return "The operation couldn't be completed.";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return catalogMessage(caught);
    } catch (...) {
        return "The operation couldn't be completed.";
    }
}

}  // namespace vyre
