#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

// The columns every rule record starts with: the engine rule's head, the
// owning Space and the folder that holds the rule. The match mode is kept as
// the raw text it was given; only the conversion to an engine rule reads it
// ("regex" exactly, anything else glob).
struct RuleRecordHead {
    UUID id;
    UUID spaceId;
    std::optional<UUID> folderId;  // absent: the top level of the Space's rule tree
    bool isEnabled = false;
    std::string name;
    std::optional<std::string> matchPattern;
    std::optional<std::string> matchMethod;
    std::string matchModeRawValue;

    // The records' own column lists begin with these.
    struct TableColumns {
        VYRE_KEY_COLUMN(RuleRecordHead, id);
        VYRE_COLUMN(RuleRecordHead, spaceId);
        VYRE_COLUMN(RuleRecordHead, folderId);
        VYRE_COLUMN(RuleRecordHead, isEnabled);
        VYRE_COLUMN(RuleRecordHead, name);
        VYRE_COLUMN(RuleRecordHead, matchPattern);
        VYRE_COLUMN(RuleRecordHead, matchMethod);
        VYRE_COLUMN(RuleRecordHead, matchModeRawValue);
        static constexpr auto head =
            std::tuple{id, spaceId, folderId, isEnabled, name, matchPattern, matchMethod, matchModeRawValue};
    };
};

}  // namespace vyre
