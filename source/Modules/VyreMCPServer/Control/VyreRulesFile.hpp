#pragma once

// A rules file (".vyrerules") in memory: an ordered tree of Rules folders and
// rules, carried from one Space or person to another. On disk it is one
// pretty-printed JSON object, {"formatVersion": 1, "items": [...]}, whose
// entries are folders ({"type": "folder", "name", "enabled", "items"}) or
// rules ({"type": "breakpoint" | "map_local" | "rewrite", "rule": <the rule
// model's own JSON>}). Folders carry no id; rules keep theirs until an import
// gives them fresh ones.
//
//     std::string bytes = file.data();
//     VyreRulesFile back = VyreRulesFile::read(bytes);   // throws ReadError

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VyreMCPServer/Control/RuleValues.hpp"

namespace vyre {

struct VyreRulesFile {
    struct Item;
    struct Folder {
        std::string name;
        bool isEnabled = true;
        std::vector<Item> items;
        friend bool operator==(const Folder&, const Folder&) = default;
    };
    struct Item {
        std::variant<Folder, AnyRule> value;
        friend bool operator==(const Item&, const Item&) = default;
    };

    // Why bytes are not a rules file this program can read. `description()`
    // is the text shown to people and AI clients.
    struct ReadError : std::exception {
        enum class Kind { newerVersion, notARulesFile };
        Kind kind = Kind::notARulesFile;
        std::int64_t version = 0;  // newerVersion: the file's format version

        static ReadError newer(std::int64_t version) { return ReadError{Kind::newerVersion, version}; }
        static ReadError notARulesFile() { return ReadError{}; }

        ReadError() = default;
        ReadError(Kind kind, std::int64_t version) : kind(kind), version(version), text_(describe(kind, version)) {}
        const std::string& description() const { return text_; }
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        static std::string describe(Kind kind, std::int64_t version);
        std::string text_ = describe(Kind::notARulesFile, 0);
    };

    // Written into every file; the newest version read.
    static constexpr std::int64_t formatVersion = 1;
    static constexpr std::string_view fileExtension = "vyrerules";

    std::vector<Item> items;

    // The file's bytes: pretty-printed UTF-8 JSON, keys sorted, "/" unescaped.
    std::string data() const;
    // The file in `bytes`; throws ReadError.
    static VyreRulesFile read(std::string_view bytes);

    // Every rule, folders flattened depth-first in document order.
    std::vector<AnyRule> allRules() const;
    std::int64_t ruleCount() const;
    // Folders at any depth.
    std::int64_t folderCount() const;
    // A copy in which every rule at any depth has a new random id; all else
    // (rewrite action ids included) is unchanged.
    VyreRulesFile withFreshIDs() const;
    static AnyRule withFreshID(const AnyRule& rule, const UUID& id);

    friend bool operator==(const VyreRulesFile&, const VyreRulesFile&) = default;
};

}  // namespace vyre
