#pragma once

#include <optional>
#include <string>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

// A named text value of a Space that saved requests refer to as {{name}}.
// A secret variable keeps its value in `value` like any other.
struct RequestVariableRecord {
    UUID id;
    UUID spaceId;
    std::string name;
    std::string value;
    bool isSecret = false;
    std::optional<std::string> sourceRequestName;  // the saved request whose response set the value
    double updatedAtTimeInterval = 0;

    static constexpr std::string_view tableName = "requestVariableRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(RequestVariableRecord, id);
        VYRE_COLUMN(RequestVariableRecord, spaceId);
        VYRE_COLUMN(RequestVariableRecord, name);
        VYRE_COLUMN(RequestVariableRecord, value);
        VYRE_COLUMN(RequestVariableRecord, isSecret);
        VYRE_COLUMN(RequestVariableRecord, sourceRequestName);
        VYRE_COLUMN(RequestVariableRecord, updatedAtTimeInterval);
        static constexpr auto all =
            std::tuple{id, spaceId, name, value, isSecret, sourceRequestName, updatedAtTimeInterval};
    };
    friend bool operator==(const RequestVariableRecord& a, const RequestVariableRecord& b) {
        return recordsEqual(a, b);
    }
};

template <>
struct JSONCoding<RequestVariableRecord> : RecordJSONCoding<RequestVariableRecord> {};

}  // namespace vyre
