#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyre::JSONPrettyPrinter {

// A JSON object or array re-written in a stable form: keys sorted, two spaces
// of indentation per level, one member or element per line, `"key" : value`,
// "/" written "\/". Absent for anything else (a bare scalar, invalid JSON).
std::optional<std::string> prettyPrint(std::string_view bytes);

// Whether prettyPrint would give a text, without writing it.
bool isJSONContainer(std::string_view bytes);

}  // namespace vyre::JSONPrettyPrinter
