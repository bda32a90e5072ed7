#pragma once

// JSON kept inside the records' BLOB columns: written by a writer at its
// default settings (compact, "/" as "\/", members in the order written),
// whatever coder the caller uses; read all or nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/Statement.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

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

// Nothing when the writer fails.
template <class T>
std::optional<Blob> encodeIfPossible(const T& value) {
    try {
        return Blob(encodeJSON(value));
    } catch (const JSONEncodeError&) {
        return std::nullopt;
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

// Header lists as an array of [name, value] string pairs, in order.
inline Blob encodeHeaders(const HeaderPairs& headers) {
    std::vector<std::vector<std::string>> pairs;
    pairs.reserve(headers.size());
    for (const auto& header : headers) pairs.push_back({header.name, header.value});
    return encode(pairs);
}

// Inner arrays that are not pairs are skipped; nothing when the bytes are
// not an array of arrays of strings.
inline std::optional<HeaderPairs> decodeHeaders(std::string_view bytes) {
    const auto stored = decode<std::vector<std::vector<std::string>>>(bytes);
    if (!stored) return std::nullopt;
    HeaderPairs headers;
    headers.reserve(stored->size());
    for (const auto& entry : *stored) {
        if (entry.size() == 2) headers.push_back({entry[0], entry[1]});
    }
    return headers;
}

}  // namespace vyre::storedjson
