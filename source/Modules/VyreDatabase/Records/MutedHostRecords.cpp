#include "VyreDatabase/Records/MutedHostRecords.hpp"

#include "Platform/Foundation/Text.hpp"

namespace vyre {

std::string MutedHostRecord::normalizedHost(std::string_view host) {
    // Trimming comes first: white space before trailing dots stays ("a. ." gives "a. ").
    std::string normalized = lowercased(trimWhitespaceAndNewlines(host));
    while (!normalized.empty() && normalized.back() == '.') normalized.pop_back();
    return normalized;
}

UUID MutedHostRecord::rowID(const UUID& spaceID, std::string_view host) {
    std::string input = spaceID.lowercaseString();
    input.push_back('\0');
    input += normalizedHost(host);
    return UUID::nameBased(input);
}

MutedHostRecord MutedHostRecord::fromHost(std::string_view host, const UUID& spaceID) {
    std::string normalized = normalizedHost(host);
    const UUID id = rowID(spaceID, normalized);
    return {id, spaceID, std::move(normalized)};
}

}  // namespace vyre
