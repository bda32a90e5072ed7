#pragma once

// A request as a curl command for a POSIX shell, one option per line.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre::CurlCommandBuilder {

// The command: "curl -X '<method>' '<url>'" ("curl --head '<url>'" for HEAD),
// then "  --globoff" when the URL holds any of []{}, then one
// "  -H '<name>: <value>'" line per header in order, "  --compressed" in place of every Accept-Encoding
// header that asks for a compression, then the body: valid UTF-8 text as
// "  --data-raw '<text>'" (never read as a file name, whatever it starts
// with); other bytes, and text holding NUL characters, which no shell
// argument can carry, as a note to pipe them in with "--data-binary @-".
// Lines are joined by " \" and a line feed; every piece is single-quoted.
std::string command(std::string_view method, std::string_view url,
                    std::span<const HeaderPair> headers,
                    std::optional<std::string_view> body);

// The text with every ' written as '\'' so it can stand between single
// quotes in a POSIX shell; the caller adds the enclosing quotes.
std::string escapeSingleQuotes(std::string_view text);

}  // namespace vyre::CurlCommandBuilder
