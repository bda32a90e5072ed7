#pragma once

// The sync engine's column form of a server record, as the metadata keeps
// it in "lastKnownServerRecord" (and, with its fields, in the all-fields
// copy): the record's type, identifier (zone owner in the local form for the
// user's own zones), parent and change tag. JSON text:
// {"recordType","recordName","zoneName","zoneOwnerName","parent"?,
//  "changeTag","isDeleted"?,"fields"?}.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Cloud/CloudBatch.hpp"

namespace vyre {

struct SyncServerRecord {
    std::string recordType;
    CloudRecordID recordID;
    std::optional<std::string> parentRecordName;
    std::string changeTag;
    bool isDeleted = false;
    std::optional<std::string> fields;  // a JSON object's text; the all-fields copy only

    std::string encoded() const;
    // Nothing for bytes that are not this form.
    static std::optional<SyncServerRecord> decode(std::string_view bytes);

    friend bool operator==(const SyncServerRecord&, const SyncServerRecord&) = default;
};

}  // namespace vyre
