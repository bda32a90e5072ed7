#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

// One folder of a Space's rule tree. Folders nest through `parentFolderId`
// (absent at the top level); a rule applies only while it and every folder
// around it are enabled. The record checks nothing: keeping the tree sound
// (no cycles, one agent folder) is the rule store's work.
struct RuleFolderRecord {
    UUID id;
    UUID spaceId;
    std::optional<UUID> parentFolderId;
    std::string name;
    bool isEnabled = false;
    std::int64_t sortOrder = 0;
    bool isAgentFolder = false;  // receives the rules that AI clients create
    double createdAtTimeInterval = 0;

    static constexpr std::string_view tableName = "ruleFolderRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(RuleFolderRecord, id);
        VYRE_COLUMN(RuleFolderRecord, spaceId);
        VYRE_COLUMN(RuleFolderRecord, parentFolderId);
        VYRE_COLUMN(RuleFolderRecord, name);
        VYRE_COLUMN(RuleFolderRecord, isEnabled);
        VYRE_COLUMN(RuleFolderRecord, sortOrder);
        VYRE_COLUMN(RuleFolderRecord, isAgentFolder);
        VYRE_COLUMN(RuleFolderRecord, createdAtTimeInterval);
        static constexpr auto all =
            std::tuple{id, spaceId, parentFolderId, name, isEnabled, sortOrder, isAgentFolder, createdAtTimeInterval};
    };
    friend bool operator==(const RuleFolderRecord& a, const RuleFolderRecord& b) { return recordsEqual(a, b); }
};

template <>
struct JSONCoding<RuleFolderRecord> : RecordJSONCoding<RuleFolderRecord> {};

}  // namespace vyre
