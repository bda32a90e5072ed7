#pragma once

// JSON kept inside the records' BLOB columns: written by a writer at its
// default settings (compact, "/" as "\/", members in the order written),
// whatever coder the caller uses; read all or nothing.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Database/Statement.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre::storedjson {

// Zero bytes when the writer fails.
template <class T>
Blob encode(const T& value) {
    try {
        return Blob(encodeJSON(value));
    } catch (const JSONEncodeError&) {
        return Blob();
    }
}

// Nothing unless the whole text reads as a T.
template <class T>
std::optional<T> decode(std::string_view bytes) {
    try {
        return decodeJSON<T>(bytes);
    } catch (const JSONParseError&) {
        return std::nullopt;
    } catch (const JSONDecodeError&) {
        return std::nullopt;
    }
}

}  // namespace vyre::storedjson
