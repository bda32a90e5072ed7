#pragma once

// A rules file in memory: an ordered tree of Rules folders and rules.

#include <string>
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

    std::vector<Item> items;
    friend bool operator==(const VyreRulesFile&, const VyreRulesFile&) = default;
};

}  // namespace vyre
