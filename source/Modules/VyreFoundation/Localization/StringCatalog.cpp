#include "VyreFoundation/Localization/StringCatalog.hpp"

#include <array>

namespace vyre::StringCatalog {

namespace {

struct Entry {
    std::string_view locale;
    std::string_view key;
    std::string_view text;
};

// Translations, by locale identifier or language code.
constexpr std::array kEntries = {
    Entry{"de", "macOS App", "macOS-App"},
    Entry{"de", "iOS Device", "iOS-Gerät"},
    Entry{"de", "iOS Sim", "iOS-Sim"},
    Entry{"de", "Android Emulator", "Android-Emulator"},
    Entry{"de", "Native App", "Native App"},
    Entry{"de", "Bot", "Bot"},
    Entry{"de", "Unknown client", "Unbekannter Client"},
    Entry{"de", "%@ is missing its value.", "%@ fehlt ein Wert."},
    Entry{"de", "%@ isn\u2019t supported yet. Remove it and paste again.",
          "%@ wird noch nicht unterstützt. Entferne es und füge den Befehl erneut ein."},
    Entry{"de", "The text doesn\u2019t start with a curl command.", "Der Text beginnt nicht mit einem curl-Befehl."},
    Entry{"de", "The command has an unterminated quote.", "Der Befehl enthält ein nicht geschlossenes Anführungszeichen."},
    Entry{"de", "The command doesn\u2019t include a URL.", "Der Befehl enthält keine URL."},
    Entry{"de", "Vyre's core isn't running. Try again.", "Der Vyre-Kern läuft nicht. Versuche es erneut."},
};

const Entry* find(std::string_view key, std::string_view locale) {
    for (const auto& entry : kEntries) {
        if (entry.locale == locale && entry.key == key) return &entry;
    }
    return nullptr;
}

}  // namespace

std::string localized(std::string_view key, const Locale& locale) {
    const Entry* entry = find(key, locale.identifier());
    if (!entry) entry = find(key, locale.languageCode());
    return std::string(entry ? entry->text : key);
}

std::string localized(std::string_view key, const Locale& locale, std::string_view argument) {
    std::string text = localized(key, locale);
    if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, argument);
    return text;
}

}  // namespace vyre::StringCatalog
