#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"

#include <algorithm>
#include <array>

#include "Platform/Foundation/Text.hpp"

namespace vyre::FilterQueryLanguage {

namespace {

// The keywords longest first, property order among equal lengths.
const std::array<FilterProperty, 20>& keywordTable() {
    static const std::array<FilterProperty, 20> table = [] {
        auto properties = kAllFilterProperties;
        std::stable_sort(properties.begin(), properties.end(), [](FilterProperty a, FilterProperty b) {
            return keyword(a).size() > keyword(b).size();
        });
        return properties;
    }();
    return table;
}

// Longer symbols before the symbols they begin with.
constexpr std::array<FilterOperator, 13> kSymbolOrder = {
    FilterOperator::doesNotMatchRegex, FilterOperator::matchesRegex, FilterOperator::greaterThanOrEqual,
    FilterOperator::lessThanOrEqual,   FilterOperator::isNot,        FilterOperator::doesNotContain,
    FilterOperator::is,                FilterOperator::contains,     FilterOperator::startsWith,
    FilterOperator::endsWith,          FilterOperator::equals,       FilterOperator::greaterThan,
    FilterOperator::lessThan,
};

// Whether the character holds only White_Space code points (a CR LF pair
// is one character).
bool isWhiteSpaceCharacter(std::string_view character) {
    std::size_t i = 0;
    while (i < character.size()) {
        const auto scalar = firstCodePoint(character.substr(i, 4));
        if (!scalar || !isWhiteSpace(*scalar)) return false;
        i += *scalar < 0x80 ? 1 : *scalar < 0x800 ? 2 : *scalar < 0x10000 ? 3 : 4;
    }
    return !character.empty();
}

bool hasWhiteSpace(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (isWhiteSpace(byte)) return true;
            ++i;
            continue;
        }
        const auto scalar = firstCodePoint(text.substr(i, 4));
        if (!scalar) {
            ++i;
            continue;
        }
        if (isWhiteSpace(*scalar)) return true;
        i += *scalar < 0x800 ? 2 : *scalar < 0x10000 ? 3 : 4;
    }
    return false;
}

// The text's characters (grapheme clusters), except that a double quote or
// a backslash is always a character of its own: a combining mark after one,
// or a prepended mark before one (U+06DD), would otherwise hide it, and a
// quoted value that begins with a combining mark would not read back.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    for (const std::string_view cluster : graphemeClusters(text)) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < cluster.size(); ++i) {
            if (cluster[i] != '"' && cluster[i] != '\\') continue;
            if (i > start) out.push_back(cluster.substr(start, i - start));
            out.push_back(cluster.substr(i, 1));
            start = i + 1;
        }
        if (start < cluster.size()) out.push_back(cluster.substr(start));
    }
    return out;
}

// Whether a space written after the text would join its last character (a
// prepended mark such as U+06DD takes what follows it).
bool joinsWhatFollows(std::string_view text) {
    if (text.empty()) return false;
    return graphemeClusters(std::string(text) + ' ').back() != " ";
}

std::optional<FilterRule> readRule(std::string_view token) {
    if (token.starts_with('!')) {
        if (const auto property = filterPropertyForKeyword(token.substr(1)); property && isBooleanProperty(*property)) {
            return FilterRule{UUID::random(), *property, FilterOperator::isFalse, "", FilterCombinator::and_};
        }
    }
    for (const auto property : keywordTable()) {
        const std::string_view word = keyword(property);
        if (!token.starts_with(word)) continue;
        const std::string_view rest = token.substr(word.size());
        if (isBooleanProperty(property)) {
            if (rest.empty()) return FilterRule{UUID::random(), property, FilterOperator::isTrue, "", FilterCombinator::and_};
            continue;
        }
        for (const auto op : kSymbolOrder) {
            if (rest.starts_with(symbol(op))) {
                return FilterRule{UUID::random(), property, op, unquoted(rest.substr(symbol(op).size())),
                                  FilterCombinator::and_};
            }
        }
        return std::nullopt;  // the first keyword that begins the token decides
    }
    return std::nullopt;
}

std::optional<FilterCombinator> readCombinator(std::string_view token) {
    if (token == "AND") return FilterCombinator::and_;
    if (token == "OR") return FilterCombinator::or_;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view query) {
    std::vector<std::string> tokens;
    std::string current;
    bool inQuotes = false;
    const auto all = characters(query);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string_view character = all[i];
        if (character == "\\") {
            current += character;
            if (i + 1 < all.size()) current += all[++i];
        } else if (character == "\"") {
            current += character;
            inQuotes = !inQuotes;
        } else if (!inQuotes && isWhiteSpaceCharacter(character)) {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
        } else {
            current += character;
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

ParseResult parse(std::string_view query) {
    ParseResult result;
    const auto tokens = tokenize(query);
    std::size_t i = 0;
    while (i < tokens.size()) {
        auto rule = readRule(tokens[i]);
        if (!rule) {
            result.unrecognizedTokens.push_back(tokens[i]);
            ++i;
            continue;
        }
        ++i;
        if (i < tokens.size()) {
            if (const auto combinator = readCombinator(tokens[i])) {
                rule->combinator = *combinator;
                // A trailing combinator joins the rule to nothing.
                if (i + 1 == tokens.size()) result.unrecognizedTokens.push_back(tokens[i]);
                ++i;
            }
        }
        result.rules.push_back(std::move(*rule));
    }
    return result;
}

std::vector<FilterRule> parseStrict(std::string_view query) {
    auto result = parse(query);
    if (!result.unrecognizedTokens.empty()) throw StrictParseError{std::move(result.unrecognizedTokens)};
    return std::move(result.rules);
}

std::vector<FilterRule> parseLenient(std::string_view query) { return parse(query).rules; }

std::string quoted(std::string_view value) {
    if (!value.empty() && value.find_first_of("\"\\") == std::string_view::npos && !hasWhiteSpace(value) &&
        !joinsWhatFollows(value)) {
        return std::string(value);
    }
    std::string out = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string unquoted(std::string_view value) {
    if (!value.starts_with('"')) return std::string(value);
    std::string out;
    const auto all = characters(value.substr(1));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string_view character = all[i];
        if (character == "\\") {
            if (i + 1 < all.size()) out += all[++i];
        } else if (character == "\"") {
            break;
        } else {
            out += character;
        }
    }
    return out;
}

std::string format(const std::vector<FilterRule>& rules) {
    std::string text;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const FilterRule& rule = rules[i];
        if (i > 0) text += ' ';
        if (isBooleanProperty(rule.property)) {
            if (rule.op == FilterOperator::isFalse) text += '!';
            text += keyword(rule.property);
        } else {
            // Qualified: for a std::string, argument lookup would also find std::quoted.
            text.append(keyword(rule.property))
                .append(symbol(rule.op))
                .append(FilterQueryLanguage::quoted(rule.value));
        }
        if (i + 1 < rules.size()) text.append(" ").append(rawValue(rule.combinator));
    }
    return text;
}

}  // namespace vyre::FilterQueryLanguage
