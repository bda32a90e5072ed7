#pragma once

// The language texts are shown in. The current one comes from the POSIX
// locale variables (LC_ALL, then LC_MESSAGES, then LANG), read on each call;
// "C", "POSIX" and an unset locale mean English.

#include <string>

namespace vyre {

class Locale {
public:
    // An identifier such as "de", "de_DE" or "pt-BR".
    explicit Locale(std::string identifier) : identifier_(std::move(identifier)) {}

    static Locale current();
    static Locale english() { return Locale("en"); }

    const std::string& identifier() const { return identifier_; }
    // The language part of the identifier ("de" for "de_DE.UTF-8").
    std::string languageCode() const;

    friend bool operator==(const Locale&, const Locale&) = default;

private:
    std::string identifier_;
};

}  // namespace vyre
