#include "Platform/Cloud/CloudContainerLayout.hpp"

#include "Platform/Cloud/CloudJournalEnd.hpp"

#include "Platform/Cloud/CloudFileSystem.hpp"

#include <initializer_list>

namespace vyre {

namespace {

// Names joined by single separators, made from their text at once: a path parses itself name by name when it
// is made, which a pass over thousands of journals feels.
std::string joined(std::initializer_list<std::string_view> names) {
    std::string text;
    for (const std::string_view name : names) {
        if (!text.empty()) text += '/';
        text += name;
    }
    return text;
}

}  // namespace

std::filesystem::path CloudContainerLayout::path(std::string_view name) const { return CloudRoot::below(folder_, name); }

std::string CloudContainerLayout::account(std::string_view userRecordName) {
    return "accounts/" + std::string(userRecordName) + ".json";
}

std::string CloudContainerLayout::zones(std::string_view ownerName) { return joined({"zones", ownerName}); }

std::string CloudContainerLayout::zone(const CloudZoneID& zone) {
    return joined({"zones", zone.ownerName, zone.zoneName});
}

std::string CloudContainerLayout::keys(const CloudZoneID& zone) {
    return joined({"zones", zone.ownerName, zone.zoneName, "keys"});
}

std::string CloudContainerLayout::keyFile(const CloudZoneID& zone, std::string_view keyID, std::string_view recipient) {
    return joined({"zones", zone.ownerName, zone.zoneName, "keys", keyID, std::string(recipient) + ".key"});
}

std::string CloudContainerLayout::journals(const CloudZoneID& zone) {
    return joined({"zones", zone.ownerName, zone.zoneName, "journals"});
}

std::string CloudContainerLayout::author(const CloudZoneID& zone, std::string_view author) {
    return joined({"zones", zone.ownerName, zone.zoneName, "journals", author});
}

std::string CloudContainerLayout::journal(const CloudJournalID& journal) {
    return joined({"zones", journal.zone.ownerName, journal.zone.zoneName, "journals", journal.author, journal.device});
}

std::string CloudContainerLayout::batch(const CloudJournalID& journal, std::int64_t sequence) {
    return below(CloudContainerLayout::journal(journal), CloudBatchFile::fileName(sequence));
}

std::string CloudContainerLayout::journalEnd(const CloudJournalID& journal) {
    return below(CloudContainerLayout::journal(journal), CloudJournalEnd::fileName);
}

std::string CloudContainerLayout::below(std::string_view folder, std::string_view name) {
    return folder.empty() ? std::string(name) : joined({folder, name});
}

std::string CloudContainerLayout::parent(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

}  // namespace vyre
