#pragma once

// The text form of a list of filter rules. A query is space-separated
// tokens: a rule is a keyword, an operator symbol and a value
// (status>=500, host~api, resp-body~"order failed"), or a flag keyword alone
// or negated with "!" (is-ws, !is-https); "AND" or "OR" may stand between
// two rules. Keywords, symbols and combinators are matched exactly. Values
// with white space, double quotes or backslashes are written in double
// quotes with backslash escapes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ProxyEngine/Filter/FilterRule.hpp"

namespace vyre::FilterQueryLanguage {

// Every token the strict parser could not read, as it stood in the query.
struct StrictParseError {
    std::vector<std::string> unrecognizedTokens;
    friend bool operator==(const StrictParseError&, const StrictParseError&) = default;
};

struct ParseResult {
    std::vector<FilterRule> rules;
    std::vector<std::string> unrecognizedTokens;
};

// Tokens split at white space outside double quotes; a backslash takes the
// next character as it is. Tokens keep their quotes and backslashes.
std::vector<std::string> tokenize(std::string_view query);
// Rules with fresh ids, and the tokens that were not understood.
ParseResult parse(std::string_view query);
// The rules; throws StrictParseError when any token was not understood.
std::vector<FilterRule> parseStrict(std::string_view query);
// The rules; tokens that were not understood are dropped.
std::vector<FilterRule> parseLenient(std::string_view query);
// The query text of the rules (the last rule's combinator is not written).
std::string format(const std::vector<FilterRule>& rules);

std::string quoted(std::string_view value);
std::string unquoted(std::string_view value);

}  // namespace vyre::FilterQueryLanguage
