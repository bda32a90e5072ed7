#include "VyreCoreKit/Wire/CoreFailure.hpp"

#include <cxxabi.h>

#include <asio/error.hpp>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace vyre {

namespace {

std::string typeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

bool isTaskCancellation(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && system->code() == asio::error::operation_aborted;
}

std::string joined(std::optional<std::string> description, std::optional<std::string> suggestion) {
    std::string message;
    for (auto* part : {&description, &suggestion}) {
        if (!*part || (*part)->empty()) continue;
        if (!message.empty()) message += "\n\n";
        message += **part;
    }
    return message;
}

}  // namespace

CoreFailure CoreFailure::from(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CoreFailure& failure) {
        // Its own text is its message; it carries no advice.
        return CoreFailure(failure.message(), failure.description(), false, true);
    } catch (const std::exception& caught) {
        std::string description = typeName(typeid(caught));
        if (const char* what = caught.what(); what && *what) description += ": " + std::string(what);
        if (isTaskCancellation(caught)) return CoreFailure(std::string(genericMessage), std::move(description), true, false);
        if (const auto* catalogued = dynamic_cast<const CatalogError*>(&caught)) {
            const Locale locale = Locale::current();
            return CoreFailure(joined(catalogued->message(locale), catalogued->recoverySuggestion(locale)), std::move(description),
                               false, true);
        }
        const std::string what = caught.what() ? caught.what() : "";
        if (what.empty()) return CoreFailure(std::string(genericMessage), std::move(description), false, false);
        return CoreFailure(what, std::move(description), false, true);
    } catch (...) {
        return CoreFailure(std::string(genericMessage), "unknown error", false, false);
    }
    return CoreFailure(std::string(genericMessage), "no error", false, false);
}

}  // namespace vyre
