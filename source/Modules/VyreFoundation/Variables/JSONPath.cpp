#include "VyreFoundation/Variables/JSONPath.hpp"

#include <charconv>

#include "Platform/Foundation/Text.hpp"

namespace vyre {

namespace {

void dropSpaces(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
}

// A decimal integer with one optional sign that fits in 64 bits.
std::optional<std::int64_t> parseIndex(std::string_view text) {
    text = trimWhitespace(text);
    const bool signed_ = text.starts_with('+') || text.starts_with('-');
    const std::string_view digits = signed_ ? text.substr(1) : text;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<JSONPath> JSONPath::parse(std::string_view text) {
    text = trimWhitespace(text);
    std::string implied;
    if (text.starts_with('$')) {
        text.remove_prefix(1);
    } else if (!text.empty() && !text.starts_with('.') && !text.starts_with('[')) {
        implied = "." + std::string(text);
        text = implied;
    }
    std::vector<Component> components;
    while (!text.empty()) {
        if (text.front() == '.') {
            text.remove_prefix(1);
            const std::size_t end = std::min(text.find_first_of(".["), text.size());
            if (end == 0) return std::nullopt;
            components.emplace_back(std::string(text.substr(0, end)));
            text.remove_prefix(end);
        } else if (text.front() == '[') {
            text.remove_prefix(1);
            dropSpaces(text);
            if (text.empty()) return std::nullopt;
            if (text.front() == '"' || text.front() == '\'') {
                const std::size_t close = text.find(text.front(), 1);
                if (close == std::string_view::npos) return std::nullopt;
                components.emplace_back(std::string(text.substr(1, close - 1)));
                text.remove_prefix(close + 1);
                dropSpaces(text);
                if (!text.starts_with(']')) return std::nullopt;
                text.remove_prefix(1);
            } else {
                const std::size_t close = text.find(']');
                if (close == std::string_view::npos) return std::nullopt;
                const auto index = parseIndex(text.substr(0, close));
                if (!index) return std::nullopt;
                components.emplace_back(*index);
                text.remove_prefix(close + 1);
            }
        } else {
            return std::nullopt;
        }
    }
    return JSONPath(std::move(components));
}

std::optional<std::string> JSONPath::text(std::string_view document) const {
    JSONValue root;
    try {
        root = JSONValue::parse(document);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
    const JSONValue* current = &root;
    for (const auto& component : components_) {
        if (const auto* key = std::get_if<std::string>(&component)) {
            current = (*current)[*key];
        } else {
            const JSONArray* array = current->arrayValue();
            if (!array) return std::nullopt;
            std::int64_t index = std::get<std::int64_t>(component);
            const auto count = static_cast<std::int64_t>(array->size());
            if (index < 0) index += count;
            if (index < 0 || index >= count) return std::nullopt;
            current = &(*array)[static_cast<std::size_t>(index)];
        }
        if (!current) return std::nullopt;
    }
    return render(*current);
}

std::optional<std::string> JSONPath::render(const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::null: return std::nullopt;
        case JSONValue::Kind::string: return *value.stringValue();
        case JSONValue::Kind::boolean: return *value.boolValue() ? "true" : "false";
        case JSONValue::Kind::integer:
        case JSONValue::Kind::floating:
        case JSONValue::Kind::array:
        case JSONValue::Kind::object: break;
    }
    JSONWriteOptions options;
    options.withoutEscapingSlashes = true;
    const std::string text = value.jsonString(options);
    // A value that cannot be written (a non-finite number) comes out as null.
    if (text == "null") return std::nullopt;
    return text;
}

}  // namespace vyre
