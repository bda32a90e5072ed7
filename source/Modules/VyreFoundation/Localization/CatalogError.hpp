#pragma once

// Errors whose texts come from the string catalogue. People see them in the
// current locale; AI clients, the activity log and wrapping errors get the
// English text through catalogMessage.
//
//     class DropError : public std::exception, public CatalogError {
//         std::string message(const Locale& locale) const override { ... }
//     };
//     catalogMessage(error);   // English, whatever the current locale

#include <exception>
#include <optional>
#include <string>

#include "VyreFoundation/Localization/Locale.hpp"

namespace vyre {

class CatalogError {
public:
    virtual ~CatalogError() = default;

    // The error's catalogue text resolved for `locale`.
    virtual std::string message(const Locale& locale) const = 0;
    // What the user can do about it, for errors that have advice; shown after
    // the message.
    virtual std::optional<std::string> recoverySuggestion(const Locale&) const { return std::nullopt; }
    // The user-facing description: the text in the current locale.
    std::string localizedDescription() const { return message(Locale::current()); }

protected:
    CatalogError() = default;
    CatalogError(const CatalogError&) = default;
    CatalogError& operator=(const CatalogError&) = default;
};

// The English catalogue text of an error that has one, else its what().
std::string catalogMessage(const std::exception& error);
// The same for a caught error of any type; one that is not a std::exception
// gives a generic sentence.
std::string catalogMessage(const std::exception_ptr& error);
// What a user reads of a caught error: a catalogue error's text in the
// current locale, else its what(); the generic sentence for an error without
// text (an error from the core arrives with its text in what()).
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace vyre
