#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

std::string catalogMessage(const std::exception& error) {
    if (const auto* catalogued = dynamic_cast<const CatalogError*>(&error)) return catalogued->message(Locale::english());
    return error.what();
}

namespace {
constexpr const char* kGenericMessage = "The operation couldn't be completed.";
}  // namespace

std::string catalogMessage(const std::exception_ptr& error) {
    if (!error) return kGenericMessage;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return catalogMessage(caught);
    } catch (...) {
        return kGenericMessage;
    }
}

std::string localizedDescription(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CatalogError& catalogued) {
        return catalogued.localizedDescription();
    } catch (const std::exception& caught) {
        if (const std::string what = caught.what(); !what.empty()) return what;
    } catch (...) {
    }
    return kGenericMessage;
}

}  // namespace vyre
