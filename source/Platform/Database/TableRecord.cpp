#include "Platform/Database/TableRecord.hpp"

namespace vyre {

namespace {
SQLExpression joined(SQLExpression a, std::string_view op, SQLExpression b) {
    SQLExpression result{"(" + a.sql + ")" + std::string(op) + "(" + b.sql + ")", std::move(a.arguments)};
    for (auto& argument : b.arguments) result.arguments.push_back(std::move(argument));
    return result;
}
}  // namespace

SQLExpression operator&&(SQLExpression a, SQLExpression b) { return joined(std::move(a), " AND ", std::move(b)); }
SQLExpression operator||(SQLExpression a, SQLExpression b) { return joined(std::move(a), " OR ", std::move(b)); }
SQLExpression operator!(SQLExpression a) { return {"NOT (" + a.sql + ")", std::move(a.arguments)}; }

std::string quotedIdentifier(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

namespace record {
std::string placeholders(std::size_t count) {
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
    return text;
}
}  // namespace record

}  // namespace vyre
