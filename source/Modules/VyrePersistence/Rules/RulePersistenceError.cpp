#include "VyrePersistence/Rules/RulePersistenceError.hpp"

#include "Platform/JSON/FieldCoding.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 8> kDescriptions = {
    "The rule list contains a duplicate identifier.",
    "The Map Local rule is no longer available in this Space.",
    "Choose File is only available for a file-backed Map Local rule.",
    "A rule belongs to a different Space.",
    "The folder is no longer available in this Space.",
    "The rule or folder is no longer available in this Space.",
    "A folder can't move into itself or a folder inside it.",
    "The Agent changes folder keeps its name and place, so agents' rules stay in one spot.",
};

}  // namespace

std::string_view RulePersistenceError::errorDescription() const { return kDescriptions[static_cast<std::size_t>(case_)]; }

void JSONCoding<RulePersistenceError>::write(JSONWriter& writer, const RulePersistenceError& error) {
    wire::writeUnitCase(writer, RulePersistenceError::caseNames, error.value());
}

RulePersistenceError JSONCoding<RulePersistenceError>::read(const JSONReader& reader) {
    return wire::readUnitCase<RulePersistenceError::Case>(reader, RulePersistenceError::caseNames);
}

}  // namespace vyre
