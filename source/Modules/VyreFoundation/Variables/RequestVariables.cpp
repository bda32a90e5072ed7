#include "VyreFoundation/Variables/RequestVariables.hpp"

#include <algorithm>
#include <unordered_set>

#include "Platform/Foundation/Text.hpp"

namespace vyre::RequestVariables {

namespace {

void addNew(std::vector<std::string>& names, std::unordered_set<std::string>& seen, std::string_view text) {
    for (auto& placeholder : placeholders(text)) {
        if (seen.insert(placeholder.name).second) names.push_back(std::move(placeholder.name));
    }
}

}  // namespace

bool isValidName(std::string_view name) {
    if (name.empty()) return false;
    if (isASCII(name)) {
        return std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        });
    }
    // A character (a grapheme cluster) counts by its first code point.
    for (const std::string_view character : graphemeClusters(name)) {
        const auto c = firstCodePoint(character);
        if (!c) return false;
        if (!isAlphabetic(*c) && !isNumeric(*c) && *c != U'_' && *c != U'-' && *c != U'.') return false;
    }
    return true;
}

std::vector<Placeholder> placeholders(std::string_view text) {
    std::vector<Placeholder> found;
    std::size_t position = 0;
    while (true) {
        const std::size_t open = text.find("{{", position);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        const std::string_view between = text.substr(open + 2, close - open - 2);
        const std::string_view name = trimWhitespace(between);
        if (isValidName(name)) {
            found.push_back({open, close + 2, std::string(name)});
            position = close + 2;
        } else {
            // The next try is one character on; every try before the last
            // "{" in between would hold that "{" and fail too, so the search
            // goes on from there (the same placeholders, in linear time).
            const std::size_t brace = between.rfind('{');
            position = brace == std::string_view::npos ? open + 1 : open + 2 + brace - 1;
        }
    }
    return found;
}

std::vector<std::string> names(std::string_view text) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    addNew(result, seen, text);
    return result;
}

std::vector<std::string> referencedNames(const RepeatableRequest& request) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    addNew(result, seen, request.urlString);
    for (const auto& header : request.headers) {
        addNew(result, seen, header.name);
        addNew(result, seen, header.value);
    }
    if (request.body && isValidUTF8(request.body->view())) addNew(result, seen, request.body->view());
    return result;
}

std::string substitute(const RequestVariableValues& values, std::string_view text) {
    if (values.empty()) return std::string(text);
    std::string result;
    std::size_t copied = 0;
    for (const auto& placeholder : placeholders(text)) {
        const auto value = values.find(placeholder.name);
        if (value == values.end()) continue;
        result.append(text.substr(copied, placeholder.begin - copied));
        result.append(value->second);
        copied = placeholder.end;
    }
    result.append(text.substr(copied));
    return result;
}

RepeatableRequest substitute(const RequestVariableValues& values, const RepeatableRequest& request) {
    if (values.empty()) return request;
    RepeatableRequest filled = request;
    filled.urlString = substitute(values, request.urlString);
    RequestVariableValues headerSafe;
    headerSafe.reserve(values.size());
    for (const auto& [name, value] : values) headerSafe.emplace(name, headerSafeValue(value));
    for (auto& header : filled.headers) {
        header.name = substitute(headerSafe, header.name);
        header.value = substitute(headerSafe, header.value);
    }
    if (request.body) {
        const std::string_view body = request.body->view();
        if (body.find("{{") != std::string_view::npos && isValidUTF8(body)) filled.body = SharedBytes(substitute(values, body));
    }
    return filled;
}

std::string headerSafeValue(std::string_view value) {
    std::string safe(value);
    std::erase_if(safe, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    return safe;
}

bool isLikelySecret(std::string_view name) {
    const std::string lower = lowercased(name);
    for (std::string_view word : {"token", "secret", "password", "passwd", "key", "auth", "cookie", "session", "credential", "jwt"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vyre::RequestVariables
