#pragma once

// The path language of JSON captures: "$.data.token", "data.items[0].id",
// "$['a.b']", "[-1]" (negative indices count from the end). A path that does
// not parse is no path; a walk that finds nothing, or finds null, is no
// value. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/JSON/JSONValue.hpp"

namespace vyre {

class JSONPath {
public:
    // A member name (exact, case-sensitive) or an array position.
    using Component = std::variant<std::string, std::int64_t>;

    // Nothing when the text is not a valid path; an empty or all-blank text
    // and "$" are the root.
    static std::optional<JSONPath> parse(std::string_view text);
    explicit JSONPath(std::vector<Component> components) : components_(std::move(components)) {}

    const std::vector<Component>& components() const { return components_; }

    // The text of the value the path leads to in a JSON document (any value
    // at the top level).
    std::optional<std::string> text(std::string_view document) const;
    // A string as itself, true/false, a number in decimal, an object or array
    // as compact JSON with sorted keys and "/" unescaped; nothing for null.
    static std::optional<std::string> render(const JSONValue& value);

    friend bool operator==(const JSONPath&, const JSONPath&) = default;

private:
    std::vector<Component> components_;
};

}  // namespace vyre
