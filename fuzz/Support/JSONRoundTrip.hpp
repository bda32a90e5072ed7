#pragma once

// The round trip every JSON form of a model type must survive: what reads
// writes JSON that reads back equal.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Support/FuzzSupport.hpp"

namespace vyre::fuzz {

template <class T>
void checkJSONRoundTrip(std::string_view text) {
    std::optional<T> value;
    try {
        value = decodeJSON<T>(text);
    } catch (const JSONParseError&) {
        return;
    } catch (const JSONDecodeError&) {
        return;
    }
    std::string written;
    try {
        written = encodeJSON(*value);
    } catch (const JSONEncodeError&) {
        return;  // a number too large for a double read as one that is not finite
    }
    FUZZ_CHECK(decodeJSON<T>(written) == *value);
}

}  // namespace vyre::fuzz
