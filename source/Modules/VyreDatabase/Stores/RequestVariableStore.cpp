#include "VyreDatabase/Stores/RequestVariableStore.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Text.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreFoundation/Localization/Locale.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 2> kErrorCaseNames = {"invalidName", "nameInUse"};

using Variables = RequestVariableRecord::TableColumns;

std::optional<RequestVariableRecord> variableNamed(Database& db, const UUID& spaceID, const std::string& name) {
    return Query<RequestVariableRecord>()
        .filter(Variables::spaceId.equals(spaceID) && Variables::name.equals(name))
        .fetchOne(db);
}

}  // namespace

RequestVariableError::RequestVariableError(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {
    description_ = kind_ == Kind::invalidName
                       ? "\u201C" + name_ + "\u201D can\u2019t be a variable name. Use letters, numbers, _, - and . only."
                       : "This Space already has a variable named \u201C" + name_ + "\u201D.";
}

void JSONCoding<RequestVariableError>::write(JSONWriter& writer, const RequestVariableError& error) {
    writer.beginCase(kErrorCaseNames[static_cast<std::size_t>(error.kind())]).member("_0", error.name()).endCase();
}

RequestVariableError JSONCoding<RequestVariableError>::read(const JSONReader& reader) {
    const auto found = reader.keyedCase(kErrorCaseNames);
    std::string name = found.values.read<std::string>("_0");
    return found.index == 0 ? RequestVariableError::invalidName(std::move(name))
                            : RequestVariableError::nameInUse(std::move(name));
}

namespace RequestVariableStore {

std::vector<RequestVariableRecord> variables(const UUID& spaceID, Database& db) {
    auto records = Query<RequestVariableRecord>().filter(Variables::spaceId.equals(spaceID)).fetchAll(db);
    const LocalizedStandardOrder order(Locale::current().identifier());
    std::stable_sort(records.begin(), records.end(), [&](const RequestVariableRecord& a, const RequestVariableRecord& b) {
        return order(a.name, b.name);
    });
    return records;
}

RequestVariableValues values(const UUID& spaceID, Database& db) {
    RequestVariableValues values;
    for (auto& record : Query<RequestVariableRecord>().filter(Variables::spaceId.equals(spaceID)).fetchAll(db)) {
        values.emplace(std::move(record.name), std::move(record.value));
    }
    return values;
}

void upsert(const UUID& id, std::string_view name, const std::string& value, bool isSecret, double updatedAt,
            const UUID& spaceID, Database& db) {
    const std::string trimmed(trimWhitespace(name));
    if (!RequestVariables::isValidName(trimmed)) throw RequestVariableError::invalidName(trimmed);
    if (const auto named = variableNamed(db, spaceID, trimmed); named && named->id != id) {
        throw RequestVariableError::nameInUse(trimmed);
    }
    RequestVariableRecord record{id, spaceID, trimmed, value, isSecret, std::nullopt, updatedAt};
    // Renaming or re-marking a variable is not a new value.
    if (const auto existing = findRecord<RequestVariableRecord>(db, id); existing && existing->value == value) {
        record.sourceRequestName = existing->sourceRequestName;
        record.updatedAtTimeInterval = existing->updatedAtTimeInterval;
    }
    upsertRecord(db, record);
}

void remove(const UUID& id, Database& db) { deleteRecord<RequestVariableRecord>(db, id); }

void storeCaptured(const RequestVariableValues& captured, const std::string& requestName, const UUID& spaceID,
                   const std::function<UUID(const std::string&)>& newID, double capturedAt, Database& db) {
    std::vector<std::pair<std::string, std::string>> pairs(captured.begin(), captured.end());
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [name, value] : pairs) {
        if (!RequestVariables::isValidName(name)) continue;
        if (auto existing = variableNamed(db, spaceID, name)) {
            existing->value = value;
            existing->sourceRequestName = requestName;
            existing->updatedAtTimeInterval = capturedAt;
            upsertRecord(db, *existing);
        } else {
            insertRecord(db, RequestVariableRecord{newID(name), spaceID, name, value, true, requestName, capturedAt});
        }
    }
}

void saveCaptures(const std::vector<VariableCapture>& captures, const UUID& requestID, Database& db) {
    std::vector<VariableCapture> kept;
    std::copy_if(captures.begin(), captures.end(), std::back_inserter(kept),
                 [](const VariableCapture& capture) { return capture.isValid(); });
    if (kept.empty()) {
        deleteRecord<SavedRequestCaptureRecord>(db, requestID);
        return;
    }
    JSONWriteOptions options;
    options.sortedKeys = true;
    const Blob document(encodeJSON(kept, options));
    if (const auto existing = findRecord<SavedRequestCaptureRecord>(db, requestID);
        existing && existing->capturesData == document) {
        return;
    }
    upsertRecord(db, SavedRequestCaptureRecord{requestID, document});
}

std::vector<VariableCapture> captures(const UUID& requestID, Database& db) {
    const auto stored = findRecord<SavedRequestCaptureRecord>(db, requestID);
    if (!stored) return {};
    return decodeJSON<std::vector<VariableCapture>>(stored->capturesData.bytes);
}

}  // namespace RequestVariableStore

}  // namespace vyre
