#pragma once

// What the Collections tools share in reading ids and checking them against
// the request library.

#include <optional>
#include <string>
#include <string_view>

#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Control/RequestLibrary.hpp"

namespace vyre::LibraryTools {

inline constexpr std::string_view kCollectionHint = "a collection id from list_requests";
inline constexpr std::string_view kSavedRequestHint = "a saved request id from list_requests";

// An optional id: absent, or a string holding a UUID in either letter case.
inline std::optional<UUID> optionalID(const ToolArguments& arguments, std::string_view key, std::string_view hint) {
    const auto text = arguments.string(key);
    if (!text) return std::nullopt;
    const auto id = UUID::parse(*text);
    if (!id) throw ToolFailure("`" + std::string(key) + "` must be " + std::string(hint) + ".");
    return id;
}

inline const RequestCollection& requireCollection(const RequestLibrary& library, const UUID& id) {
    const RequestCollection* found = library.collection(id);
    if (!found) throw ToolFailure("No collection with id " + id.uuidString() + ". Call list_requests.");
    return *found;
}

}  // namespace vyre::LibraryTools
