#include "VyrePersistence/Capture/CaptureMetadata.hpp"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "Platform/Foundation/Text.hpp"

namespace vyre {

namespace {

std::optional<std::string> trimmedOrNothing(std::string_view text) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The locale dates are formatted in: LC_ALL, then LC_TIME, then LANG
// ("de_DE.UTF-8" is de_DE); C and POSIX are the POSIX English one.
icu::Locale formattingLocale() {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        const std::string_view text(value);
        if (text == "C" || text == "POSIX" || text.starts_with("C.")) break;
        return icu::Locale::createCanonical(std::string(text.substr(0, text.find_first_of(".@"))).c_str());
    }
    return icu::Locale("en_US_POSIX");
}

// One formatter for the process, made on first use. ICU formatters keep a
// calendar they change while formatting, so calls take turns.
class DefaultNameFormatter {
public:
    DefaultNameFormatter() {
        UErrorCode status = U_ZERO_ERROR;
        formatter_ = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("yyyy-MM-dd HH:mm"), formattingLocale(), status);
        if (U_FAILURE(status)) formatter_.reset();
    }

    std::string format(Date date) {
        std::lock_guard lock(mutex_);
        if (!formatter_) return {};
        icu::UnicodeString text;
        formatter_->format(date.unixTime() * 1000.0, text);
        std::string utf8;
        text.toUTF8String(utf8);
        return utf8;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<icu::SimpleDateFormat> formatter_;
};

DefaultNameFormatter& defaultNameFormatter() {
    static DefaultNameFormatter formatter;
    return formatter;
}

}  // namespace

std::string CaptureMetadata::defaultName(Date date) { return "Capture " + defaultNameFormatter().format(date); }

std::string CaptureMetadata::normalizedName() const {
    if (auto trimmed = trimmedOrNothing(name)) return std::move(*trimmed);
    return defaultName(Date::now());
}

std::vector<std::string> CaptureMetadata::normalizedTags() const {
    std::vector<std::string> result;
    std::unordered_set<std::string> taken;
    for (const auto& tag : tags) {
        auto trimmed = trimmedOrNothing(tag);
        if (!trimmed) continue;
        if (taken.insert(normalizeNFC(lowercased(*trimmed))).second) result.push_back(std::move(*trimmed));
    }
    return result;
}

std::optional<std::string> CaptureMetadata::normalizedEnvironment() const { return trimmedOrNothing(environment); }
std::optional<std::string> CaptureMetadata::normalizedDeviceLabel() const { return trimmedOrNothing(deviceLabel); }
std::optional<std::string> CaptureMetadata::normalizedNotes() const { return trimmedOrNothing(notes); }

bool operator==(const CaptureMetadata& a, const CaptureMetadata& b) {
    if (a.tags.size() != b.tags.size()) return false;
    for (std::size_t i = 0; i < a.tags.size(); ++i) {
        if (!canonicallyEquivalent(a.tags[i], b.tags[i])) return false;
    }
    return canonicallyEquivalent(a.name, b.name) && canonicallyEquivalent(a.environment, b.environment) &&
           canonicallyEquivalent(a.deviceLabel, b.deviceLabel) && canonicallyEquivalent(a.notes, b.notes);
}

}  // namespace vyre
