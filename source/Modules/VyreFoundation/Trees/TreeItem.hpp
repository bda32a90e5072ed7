#pragma once

// A reference to one node of a folder tree: a folder (a collection, a rule
// folder) or a leaf (a saved request, a rule). Its JSON form is the keyed
// case {"<case>":{"_0":"<UUID>"}} with the tree's own case names. Beside it,
// the walks both trees make over their sibling lists.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

template <class Names>
class TreeItem {
public:
    enum class Kind : std::uint8_t { folder, leaf };

    static TreeItem folder(UUID id) { return TreeItem(Kind::folder, id); }
    static TreeItem leaf(UUID id) { return TreeItem(Kind::leaf, id); }

    Kind kind() const { return kind_; }
    bool isFolder() const { return kind_ == Kind::folder; }
    const UUID& id() const { return id_; }

    friend bool operator==(const TreeItem&, const TreeItem&) = default;

    static constexpr std::array<std::string_view, 2> caseNames = {Names::folder, Names::leaf};

private:
    TreeItem(Kind kind, UUID id) : kind_(kind), id_(id) {}
    Kind kind_;
    UUID id_;
};

template <class Names>
struct JSONCoding<TreeItem<Names>> {
    static void write(JSONWriter& writer, const TreeItem<Names>& item) {
        writer.beginCase(TreeItem<Names>::caseNames[static_cast<std::size_t>(item.kind())]).member("_0", item.id()).endCase();
    }
    static TreeItem<Names> read(const JSONReader& reader) {
        const auto found = reader.keyedCase(TreeItem<Names>::caseNames);
        const UUID id = found.values.template read<UUID>("_0");
        return found.index == 0 ? TreeItem<Names>::folder(id) : TreeItem<Names>::leaf(id);
    }
};

namespace treewalk {

// The value under `key`, or nothing.
template <class Map>
const typename Map::mapped_type* find(const Map& map, const typename Map::key_type& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// The list under `key`, or an empty one.
template <class Map>
const typename Map::mapped_type& listOrEmpty(const Map& map, const typename Map::key_type& key) {
    static const typename Map::mapped_type none;
    const auto* found = find(map, key);
    return found ? *found : none;
}

// Every key of an id map, ascending by id text.
template <class Map>
std::vector<UUID> sortedKeys(const Map& map) {
    std::vector<UUID> ids;
    ids.reserve(map.size());
    for (const auto& entry : map) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The sort order of a folder or leaf item from the two id maps.
template <class Item, class Folders, class Leaves>
std::optional<std::int64_t> sortOrder(const Item& item, const Folders& folders, const Leaves& leaves) {
    if (item.isFolder()) {
        const auto* found = find(folders, item.id());
        return found ? std::optional(found->sortOrder) : std::nullopt;
    }
    const auto* found = find(leaves, item.id());
    return found ? std::optional(found->sortOrder) : std::nullopt;
}

// `childrenOf(id)` gives the sibling list of a folder. The walks keep their
// own stack: a deep tree cannot exhaust the thread's.

// Every folder below `root`, depth first, each before its own contents.
template <class Item, class ChildrenOf>
std::vector<UUID> folderIDs(const UUID& root, const ChildrenOf& childrenOf) {
    std::vector<UUID> found;
    std::vector<const Item*> pending;  // reversed: the next item is at the back
    const auto push = [&](const UUID& parent) {
        const std::vector<Item>& items = childrenOf(parent);
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (it->isFolder()) pending.push_back(&*it);
        }
    };
    push(root);
    while (!pending.empty()) {
        const Item* item = pending.back();
        pending.pop_back();
        found.push_back(item->id());
        push(item->id());
    }
    return found;
}

// Every leaf below `root`, in display order, depth first.
template <class Item, class ChildrenOf>
std::vector<UUID> leafIDs(const UUID& root, const ChildrenOf& childrenOf) {
    std::vector<UUID> found;
    std::vector<const Item*> pending;
    const auto push = [&](const UUID& parent) {
        const std::vector<Item>& items = childrenOf(parent);
        for (auto it = items.rbegin(); it != items.rend(); ++it) pending.push_back(&*it);
    };
    push(root);
    while (!pending.empty()) {
        const Item* item = pending.back();
        pending.pop_back();
        if (item->isFolder()) {
            push(item->id());
        } else {
            found.push_back(item->id());
        }
    }
    return found;
}

// One past the largest position among the items that `sortOrderOf` finds,
// 0 when it finds none; nothing when the largest is already the largest
// integer (there is no next position, and wrapping around would put the new
// item first).
template <class Item, class SortOrderOf>
std::optional<std::int64_t> nextSortOrder(const std::vector<Item>& items, const SortOrderOf& sortOrderOf) {
    std::optional<std::int64_t> largest;
    for (const auto& item : items) {
        if (const std::optional<std::int64_t> position = sortOrderOf(item))
            largest = std::max(largest.value_or(*position), *position);
    }
    if (!largest) return 0;
    if (*largest == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return *largest + 1;
}

}  // namespace treewalk

}  // namespace vyre

// The case's index, then the id.
template <class Names>
struct std::hash<vyre::TreeItem<Names>> {
    std::size_t operator()(const vyre::TreeItem<Names>& item) const noexcept {
        return std::hash<vyre::UUID>()(item.id()) * 31 + static_cast<std::size_t>(item.kind());
    }
};
