#pragma once

// Header lists as captured: ordered (name, value) pairs, duplicates kept.
// In JSON a list is an array of two-element string arrays [name, value].

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

struct HeaderPair {
    std::string name;
    std::string value;
    friend bool operator==(const HeaderPair&, const HeaderPair&) = default;
};

// A list's array lives in the memory resource it was made with (the heap
// unless told otherwise; a captured exchange keeps its lists in captured
// memory); a copy is made on the heap.
using HeaderPairs = std::pmr::vector<HeaderPair>;

inline constexpr std::string_view kHeaderPairDescription = "A header is a [name, value] pair";

inline void encodeHeaderPairs(JSONWriter& writer, std::string_view key, const HeaderPairs& headers) {
    writer.key(key).beginArray();
    for (const auto& header : headers) writer.beginArray().string(header.name).string(header.value).endArray();
    writer.endArray();
}

inline void encodeHeaderPairsIfPresent(JSONWriter& writer, std::string_view key,
                                       const std::optional<HeaderPairs>& headers) {
    if (headers) encodeHeaderPairs(writer, key, *headers);
}

// Every inner array must hold exactly two strings: a wrong kind fails with a
// type mismatch, a wrong count with dataCorrupted at `key`.
inline HeaderPairs decodeHeaderPairs(const JSONReader& reader, std::string_view key) {
    const JSONReader list = reader.member(key);
    const auto entries = list.read<std::vector<std::vector<std::string>>>();
    HeaderPairs headers;
    headers.reserve(entries.size());
    for (const auto& entry : entries) {
        if (entry.size() != 2) list.fail(std::string(kHeaderPairDescription));
        headers.push_back({entry[0], entry[1]});
    }
    return headers;
}

// Missing or null: absent.
inline std::optional<HeaderPairs> decodeHeaderPairsIfPresent(const JSONReader& reader, std::string_view key) {
    if (!reader.contains(key)) return std::nullopt;
    return decodeHeaderPairs(reader, key);
}

}  // namespace vyre
