#include "Platform/JSON/JSONReader.hpp"

#include "Platform/Foundation/Base64.hpp"
#include "Platform/JSON/Internal/JSONText.hpp"

namespace vyre {

namespace {

std::string_view kindName(JSONValue::Kind kind) {
    switch (kind) {
        case JSONValue::Kind::boolean: return "bool";
        case JSONValue::Kind::integer: return "integer";
        case JSONValue::Kind::floating: return "double";
        case JSONValue::Kind::string: return "string";
        case JSONValue::Kind::array: return "array";
        case JSONValue::Kind::object: return "object";
        case JSONValue::Kind::null: return "null";
    }
    return "value";
}

bool isIdentifier(std::string_view key) {
    if (key.empty()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

void appendKeyStep(std::string& path, std::string_view key) {
    if (isIdentifier(key)) {
        path.push_back('.');
        path.append(key);
    } else {
        path.push_back('[');
        jsontext::appendString(path, key, false);
        path.push_back(']');
    }
}

std::string memberPath(std::string path, std::string_view key) {
    appendKeyStep(path, key);
    return path;
}

}  // namespace

JSONDecodeError::JSONDecodeError(Kind kind, std::string path, std::string description)
    : std::runtime_error(path + ": " + description),
      kind_(kind),
      path_(std::move(path)),
      description_(std::move(description)) {}

void JSONReader::appendPath(std::string& out) const {
    if (!parent_) {
        out.append(path_);
        return;
    }
    parent_->appendPath(out);
    if (isIndex_) {
        out.append("[").append(std::to_string(index_)).append("]");
    } else {
        appendKeyStep(out, key_);
    }
}

std::string JSONReader::path() const {
    if (!parent_) return path_;
    std::string out;
    appendPath(out);
    return out;
}

void JSONReader::fail(JSONDecodeError::Kind kind, std::string description) const {
    throw JSONDecodeError(kind, path(), std::move(description));
}

void JSONReader::failExpecting(std::string_view expected) const {
    if (value_->isNull()) fail(JSONDecodeError::Kind::valueNotFound, "Expected " + std::string(expected) + " but found null.");
    fail(JSONDecodeError::Kind::typeMismatch,
         "Expected " + std::string(expected) + " but found " + std::string(kindName(value_->kind())) + ".");
}


const JSONObject& JSONReader::object() const {
    const auto* members = value_->objectValue();
    if (!members) failExpecting("object");
    return *members;
}

const JSONArray& JSONReader::array() const {
    const auto* elements = value_->arrayValue();
    if (!elements) failExpecting("array");
    return *elements;
}

const JSONValue& JSONReader::requiredMember(std::string_view key) const {
    const auto* found = object().find(key);
    if (!found) {
        throw JSONDecodeError(JSONDecodeError::Kind::keyNotFound, memberPath(path(), key),
                              "No value associated with key \"" + std::string(key) + "\".");
    }
    return *found;
}

const JSONValue* JSONReader::presentMember(std::string_view key) const {
    const auto* found = object().find(key);
    return !found || found->isNull() ? nullptr : found;
}

JSONReader JSONReader::member(std::string_view key) const {
    return JSONReader(requiredMember(key), memberPath(path(), key), dataReader_);
}

std::optional<JSONReader> JSONReader::memberIfPresent(std::string_view key) const {
    const auto* found = presentMember(key);
    if (!found) return std::nullopt;
    return JSONReader(*found, memberPath(path(), key), dataReader_);
}

std::vector<JSONReader> JSONReader::elements() const {
    const auto& values = array();
    std::vector<JSONReader> readers;
    readers.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        readers.push_back(JSONReader(values[i], path() + "[" + std::to_string(i) + "]", dataReader_));
    return readers;
}

JSONKeyedCase JSONReader::keyedCase(std::span<const std::string_view> caseNames) const {
    const auto& members = object();
    const JSONValue* found = nullptr;
    std::size_t index = 0;
    std::size_t matches = 0;
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
        if (const auto* value = members.find(caseNames[i])) {
            ++matches;
            found = value;
            index = i;
        }
    }
    if (matches != 1) fail(JSONDecodeError::Kind::typeMismatch, std::string(kInvalidNumberOfKeysDescription));
    JSONReader values(*found, memberPath(path(), caseNames[index]), dataReader_);
    values.object();
    return JSONKeyedCase{index, caseNames[index], std::move(values)};
}

JSONKeyedCase JSONReader::keyedCase(std::initializer_list<std::string_view> caseNames) const {
    return keyedCase(std::span<const std::string_view>(caseNames.begin(), caseNames.size()));
}

bool JSONReader::readBool() const {
    if (auto value = value_->boolValue()) return *value;
    failExpecting("bool");
}

const std::string& JSONReader::stringValue() const {
    if (const auto* value = value_->stringValue()) return *value;
    failExpecting("string");
}

std::string JSONReader::readString() const { return stringValue(); }

std::int64_t JSONReader::readInt64() const {
    if (auto value = value_->intValue()) return *value;
    if (auto number = value_->doubleValue()) {
        std::string text;
        try {
            jsontext::appendDouble(text, *number);
        } catch (const JSONEncodeError&) {
            text = "non-finite";
        }
        fail("Number " + text + " is not a whole number within the 64-bit range.");
    }
    failExpecting("integer");
}

double JSONReader::readDouble() const {
    if (auto value = value_->doubleValue()) return *value;
    failExpecting("number");
}

UUID JSONReader::readUUID() const {
    if (auto id = UUID::parse(stringValue())) return *id;
    fail("Attempted to decode UUID from invalid UUID string.");
}

Date JSONReader::readDate() const { return Date{readDouble()}; }

std::string JSONReader::readData() const {
    if (dataReader_) return (*dataReader_)(*this);
    if (auto bytes = base64Decoded(stringValue())) return std::move(*bytes);
    fail("Encountered Data is not valid Base64.");
}

}  // namespace vyre
