#pragma once

// What the Collections tools share: the hints of their id arguments and the
// check of a collection id against the request library.

#include <optional>
#include <string>
#include <string_view>

#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Control/RequestLibrary.hpp"

namespace vyre::LibraryTools {

inline constexpr std::string_view kCollectionHint = "a collection id from list_requests";
inline constexpr std::string_view kSavedRequestHint = "a saved request id from list_requests";

inline const RequestCollection& requireCollection(const RequestLibrary& library, const UUID& id) {
    const RequestCollection* found = library.collection(id);
    if (!found) throw ToolFailure("No collection with id " + id.uuidString() + ". Call list_requests.");
    return *found;
}

}  // namespace vyre::LibraryTools
