#include "VyrePersistence/Commands/StoreFailure.hpp"

#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

namespace {

// What people read for the error: a catalogue error's text in the current
// locale, else what(); nothing when there is none.
std::string userFacingText(const std::exception& error) {
    if (const auto* catalogued = dynamic_cast<const CatalogError*>(&error)) return catalogued->localizedDescription();
    const char* what = error.what();
    return what ? std::string(what) : std::string();
}

}  // namespace

StoreFailure::StoreFailure(Case value) : value_(std::move(value)) {
    description_ = std::visit(
        [](const auto& failure) -> std::string {
            using F = std::decay_t<decltype(failure)>;
            if constexpr (std::is_same_v<F, Other>) {
                return failure.message;
            } else {
                return userFacingText(failure.error);
            }
        },
        value_);
}

StoreFailure StoreFailure::from(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const SpacePersistenceError& space) {
        return StoreFailure(Space{space});
    } catch (const RulePersistenceError& rule) {
        return StoreFailure(Rule{rule});
    } catch (const WorkspaceWriteError& workspace) {
        return StoreFailure(Workspace{workspace});
    } catch (const StoreFailure& failure) {
        return failure;
    } catch (const std::exception& other) {
        std::string text = userFacingText(other);
        return StoreFailure(Other{text.empty() ? std::string(genericMessage) : std::move(text)});
    } catch (...) {
    }
    return StoreFailure(Other{std::string(genericMessage)});
}

std::exception_ptr StoreFailure::error() const {
    return std::visit(
        [](const auto& failure) -> std::exception_ptr {
            using F = std::decay_t<decltype(failure)>;
            if constexpr (std::is_same_v<F, Other>) {
                return std::make_exception_ptr(StoreUnavailable(failure.message));
            } else {
                return std::make_exception_ptr(failure.error);
            }
        },
        value_);
}

void StoreFailure::raise() const { std::rethrow_exception(error()); }

}  // namespace vyre
