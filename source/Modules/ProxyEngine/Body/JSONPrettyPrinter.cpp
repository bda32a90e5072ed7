#include "ProxyEngine/Body/JSONPrettyPrinter.hpp"

#include "Platform/JSON/JSONValue.hpp"

namespace vyre::JSONPrettyPrinter {

namespace {

// The parsed object or array, or nothing.
std::optional<JSONValue> parseContainer(std::string_view bytes) {
    // A top-level scalar is refused anyway: most non-JSON bodies stop here
    // without being parsed.
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || (bytes[first] != '{' && bytes[first] != '[')) return std::nullopt;
    try {
        JSONValue value = JSONValue::parse(bytes);
        const auto kind = value.kind();
        if (kind != JSONValue::Kind::object && kind != JSONValue::Kind::array) return std::nullopt;
        return value;
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> prettyPrint(std::string_view bytes) {
    const std::optional<JSONValue> value = parseContainer(bytes);
    if (!value) return std::nullopt;
    JSONWriteOptions options;
    options.prettyPrinted = true;
    options.withoutEscapingSlashes = false;
    return value->jsonString(options);
}

bool isJSONContainer(std::string_view bytes) { return parseContainer(bytes).has_value(); }

}  // namespace vyre::JSONPrettyPrinter
