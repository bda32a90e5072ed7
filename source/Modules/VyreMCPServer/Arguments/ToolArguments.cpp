#include "VyreMCPServer/Arguments/ToolArguments.hpp"

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"

namespace vyre {

ToolArguments ToolArguments::of(const JSONValue& value) {
    if (const auto* object = value.objectValue()) return ToolArguments(*object);
    return ToolArguments();
}

const JSONValue* ToolArguments::present(std::string_view key) const {
    const JSONValue* value = members_.find(key);
    return value && !value->isNull() ? value : nullptr;
}

void ToolArguments::fail(std::string_view key, std::string_view expectation) {
    throw ToolFailure("`" + std::string(key) + "` " + std::string(expectation));
}

std::optional<std::string> ToolArguments::string(std::string_view key) const {
    const JSONValue* value = present(key);
    if (!value) return std::nullopt;
    const std::string* text = value->stringValue();
    if (!text) fail(key, "must be a string.");
    return *text;
}

std::int64_t ToolArguments::integer(std::string_view key, std::int64_t low, std::int64_t high,
                                    std::int64_t defaultValue) const {
    const JSONValue* value = present(key);
    if (!value) return defaultValue;
    const auto number = value->kind() == JSONValue::Kind::integer || value->kind() == JSONValue::Kind::floating
                            ? value->intValue()
                            : std::nullopt;
    if (!number || *number < low || *number > high) {
        fail(key, "must be an integer from " + std::to_string(low) + " to " + std::to_string(high) + ".");
    }
    return *number;
}

bool ToolArguments::boolean(std::string_view key, bool defaultValue) const {
    const JSONValue* value = present(key);
    if (!value) return defaultValue;
    const auto flag = value->boolValue();
    if (!flag) fail(key, "must be true or false.");
    return *flag;
}

std::optional<JSONArray> ToolArguments::array(std::string_view key) const {
    const JSONValue* value = present(key);
    if (!value) return std::nullopt;
    const JSONArray* elements = value->arrayValue();
    if (!elements) fail(key, "must be an array.");
    return *elements;
}

UUID ToolArguments::requiredID(std::string_view key, std::string_view hint) const {
    const auto id = optionalID(key, hint);
    if (!id) fail(key, "is required: pass " + std::string(hint) + ".");
    return *id;
}

std::optional<UUID> ToolArguments::optionalID(std::string_view key, std::string_view hint) const {
    const auto text = string(key);
    if (!text) return std::nullopt;
    const auto id = UUID::parse(*text);
    if (!id) fail(key, "must be " + std::string(hint) + ".");
    return id;
}

std::optional<UUID> ToolArguments::transactionID(std::string_view key) const {
    return optionalID(key, "a transaction id from list_transactions or get_status");
}

std::optional<HeaderPairs> ToolArguments::headerPairs(std::string_view key) const {
    const auto elements = array(key);
    if (!elements) return std::nullopt;
    HeaderPairs pairs;
    pairs.reserve(elements->size());
    for (const auto& element : *elements) {
        const JSONArray* pair = element.arrayValue();
        const std::string* name = pair && pair->size() == 2 ? (*pair)[0].stringValue() : nullptr;
        const std::string* value = pair && pair->size() == 2 ? (*pair)[1].stringValue() : nullptr;
        // A pair that could not go out as a header line (a name that is no
        // token, a value with CR, LF or NUL) would split or forge headers.
        if (!name || !value || !isHTTPToken(*name) || !isValidHeaderValue(*value)) {
            fail(key, "must be a list of [name, value] string pairs.");
        }
        pairs.push_back({*name, *value});
    }
    return pairs;
}

std::optional<std::vector<std::string>> ToolArguments::stringList(std::string_view key) const {
    const auto elements = array(key);
    if (!elements) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(elements->size());
    for (const auto& element : *elements) {
        const std::string* text = element.stringValue();
        if (!text) fail(key, "must be a list of strings.");
        texts.push_back(*text);
    }
    return texts;
}

}  // namespace vyre
