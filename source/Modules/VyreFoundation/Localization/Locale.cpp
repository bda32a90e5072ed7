#include "VyreFoundation/Localization/Locale.hpp"

#include <cstdlib>
#include <string_view>

namespace vyre {

Locale Locale::current() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        const std::string_view text(value);
        if (text == "C" || text == "POSIX" || text.starts_with("C.")) return english();
        // "de_DE.UTF-8@euro" names the language "de_DE".
        return Locale(std::string(text.substr(0, text.find_first_of(".@"))));
    }
    return english();
}

std::string Locale::languageCode() const {
    return identifier_.substr(0, identifier_.find_first_of("_-.@"));
}

}  // namespace vyre
