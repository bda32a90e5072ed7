#include "VyreFoundation/Trees/FolderHierarchy.hpp"

#include <algorithm>
#include <unordered_set>

namespace vyre {

FolderHierarchy::FolderHierarchy(const std::vector<Entry>& entries) {
    for (const auto& entry : entries) parents_[entry.id] = entry.parentID;
    for (const auto& entry : entries) {
        if (entry.parentID && !parents_.contains(*entry.parentID)) parents_[entry.id] = std::nullopt;
    }

    // Walk up from every folder in id order; a walk that meets its own path
    // has found a cycle and cuts it above the cycle's smallest id. Folders
    // whose chain is known to end are not walked again: the cuts are the
    // same as walking every chain in full, without the quadratic cost.
    std::vector<UUID> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.id);
    std::stable_sort(ids.begin(), ids.end());
    std::unordered_set<UUID> settled;
    std::vector<UUID> path;
    std::unordered_map<UUID, std::size_t> positions;
    for (const UUID& start : ids) {
        path.clear();
        positions.clear();
        std::optional<UUID> current = start;
        while (current && !settled.contains(*current)) {
            if (const auto found = positions.find(*current); found != positions.end()) {
                const UUID smallest = *std::min_element(path.begin() + static_cast<std::ptrdiff_t>(found->second), path.end());
                parents_[smallest] = std::nullopt;
                break;
            }
            positions.emplace(*current, path.size());
            path.push_back(*current);
            const auto parent = parents_.find(*current);
            current = parent == parents_.end() ? std::nullopt : parent->second;
        }
        settled.insert(path.begin(), path.end());
    }
}

std::optional<UUID> FolderHierarchy::parentID(const UUID& id) const {
    const auto found = parents_.find(id);
    return found == parents_.end() ? std::nullopt : found->second;
}

std::optional<UUID> FolderHierarchy::knownParentID(const std::optional<UUID>& id) const {
    return id && contains(*id) ? id : std::nullopt;
}

bool FolderHierarchy::isSelfOrAncestor(const UUID& candidate, const UUID& folder) const {
    for (std::optional<UUID> current = folder; current; current = parentID(*current)) {
        if (*current == candidate) return true;
    }
    return false;
}

}  // namespace vyre
