#include "VyreDatabase/Schema/SyncServerRecord.hpp"

#include "Platform/JSON/JSONValue.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

std::string SyncServerRecord::encoded() const {
    JSONWriter writer(JSONWriteOptions{.withoutEscapingSlashes = true});
    writer.beginObject()
        .member("recordType", recordType)
        .member("recordName", recordID.recordName)
        .member("zoneName", recordID.zone.zoneName)
        .member("zoneOwnerName", recordID.zone.ownerName)
        .memberIfPresent("parent", parentRecordName)
        .member("changeTag", changeTag);
    if (isDeleted) writer.member("isDeleted", true);
    writer.endObject();
    std::string text = writer.finish();
    if (fields) {
        text.pop_back();
        text += ",\"fields\":" + *fields + "}";
    }
    return text;
}

std::optional<SyncServerRecord> SyncServerRecord::decode(std::string_view bytes) {
    JSONValue document;
    try {
        document = JSONValue::parse(bytes);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
    const auto text = [&](std::string_view key) -> const std::string* {
        const JSONValue* value = document[key];
        return value ? value->stringValue() : nullptr;
    };
    const std::string *type = text("recordType"), *name = text("recordName"), *zone = text("zoneName"),
                      *owner = text("zoneOwnerName"), *tag = text("changeTag");
    if (!type || !name || !zone || !owner || !tag) return std::nullopt;
    SyncServerRecord record{*type, {*name, {*owner, *zone}}, std::nullopt, *tag, false, std::nullopt};
    if (const std::string* parent = text("parent")) record.parentRecordName = *parent;
    if (const JSONValue* deleted = document["isDeleted"]) record.isDeleted = deleted->boolValue().value_or(false);
    if (const JSONValue* fields = document["fields"]; fields && fields->objectValue()) record.fields = fields->jsonString();
    return record;
}

}  // namespace vyre
