#pragma once

// The rules every part shares about request variables: which names are
// valid, how {{name}} placeholders are found and filled in, which variables
// a request uses, and which names look like they hold secrets. Pure
// functions on values; inserted values are never scanned again.
//
//     RequestVariables::substitute({{"token", "t0k"}}, request);

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VyreFoundation/Requests/RepeatableRequest.hpp"

namespace vyre {

using RequestVariableValues = std::unordered_map<std::string, std::string>;

namespace RequestVariables {

// One placeholder: its byte range in the searched text, from the first "{"
// to the last "}", and its name (the text between the braces, trimmed).
struct Placeholder {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string name;
    friend bool operator==(const Placeholder&, const Placeholder&) = default;
};

// Not empty, and only letters, numbers, "_", "-" and "." (in the Unicode
// sense); nothing is trimmed here.
bool isValidName(std::string_view name);
// Left to right, never overlapping; "{{}}", "{{a b}}" and an unclosed "{{a"
// are none.
std::vector<Placeholder> placeholders(std::string_view text);
// The distinct names, in order of first appearance.
std::vector<std::string> names(std::string_view text);
// The names the URL, the headers (name, then value) and a UTF-8 body use.
std::vector<std::string> referencedNames(const RepeatableRequest& request);
// Known placeholders replaced by their values; unknown ones stay as written.
std::string substitute(const RequestVariableValues& values, std::string_view text);
// The URL and a UTF-8 body that holds "{{" filled in as they are; header
// names and values with carriage returns, line feeds and NULs taken out of
// the values first. The method, name, id and captures are not touched.
RepeatableRequest substitute(const RequestVariableValues& values, const RepeatableRequest& request);
std::string headerSafeValue(std::string_view value);
// The lower-cased name holds token, secret, password, passwd, key, auth,
// cookie, session, credential or jwt.
bool isLikelySecret(std::string_view name);

}  // namespace RequestVariables

}  // namespace vyre
