#pragma once

// A reference to one node of a folder tree: a folder (a collection, a rule
// folder) or a leaf (a saved request, a rule). Its JSON form is the keyed
// case {"<case>":{"_0":"<UUID>"}} with the tree's own case names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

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

}  // namespace vyre

// The case's index, then the id.
template <class Names>
struct std::hash<vyre::TreeItem<Names>> {
    std::size_t operator()(const vyre::TreeItem<Names>& item) const noexcept {
        return std::hash<vyre::UUID>()(item.id()) * 31 + static_cast<std::size_t>(item.kind());
    }
};
