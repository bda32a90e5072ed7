#pragma once

// The program's string catalogue: user-facing texts are keyed by their
// English form, which is also what is shown when a language has no
// translation.

#include <string>
#include <string_view>

#include "VyreFoundation/Localization/Locale.hpp"

namespace vyre::StringCatalog {

// The translation of `key` for the locale (its whole identifier first, then
// its language), or the key itself.
std::string localized(std::string_view key, const Locale& locale);
// The same for a key holding "%@", which is replaced by `argument` after the
// lookup (so the argument is never translated).
std::string localized(std::string_view key, const Locale& locale, std::string_view argument);

}  // namespace vyre::StringCatalog
