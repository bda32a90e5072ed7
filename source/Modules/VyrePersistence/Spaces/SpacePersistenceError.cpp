#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"

#include "Platform/JSON/FieldCoding.hpp"
#include "VyreFoundation/Localization/StringCatalog.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 5> kTexts = {
    "The Default Space cannot be deleted.",
    "The Space order no longer matches the stored Spaces.",
    "Use the sharing workflow to stop sharing or leave this Space.",
    "The Space is no longer available.",
    "This shared Space is read-only.",
};

}  // namespace

std::string_view SpacePersistenceError::englishText() const { return kTexts[static_cast<std::size_t>(case_)]; }

std::string SpacePersistenceError::message(const Locale& locale) const {
    return StringCatalog::localized(englishText(), locale);
}

void JSONCoding<SpacePersistenceError>::write(JSONWriter& writer, const SpacePersistenceError& error) {
    wire::writeUnitCase(writer, SpacePersistenceError::caseNames, error.value());
}

SpacePersistenceError JSONCoding<SpacePersistenceError>::read(const JSONReader& reader) {
    return wire::readUnitCase<SpacePersistenceError::Case>(reader, SpacePersistenceError::caseNames);
}

}  // namespace vyre
