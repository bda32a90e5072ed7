#pragma once

// Enumerations stored as their raw text: one table of names per type, in case
// order.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONReader.hpp"

namespace vyre {

// The case of an enumeration whose raw text is `text` (exact match), or
// nothing; each enumeration specialises it.
template <class E>
std::optional<E> fromRawValue(std::string_view text);

}  // namespace vyre

namespace vyre::rawvalue {

template <class E, std::size_t N>
std::string_view name(const std::array<std::string_view, N>& names, E value) {
    return names[static_cast<std::size_t>(value)];
}

template <class E, std::size_t N>
std::optional<E> parse(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// A text outside the cases fails with dataCorrupted.
template <class E, std::size_t N>
E read(const JSONReader& reader, const std::array<std::string_view, N>& names, std::string_view typeName) {
    const std::string text = reader.readString();
    if (auto value = parse<E>(names, text)) return *value;
    reader.fail("Cannot initialize " + std::string(typeName) + " from invalid String value " + text);
}

}  // namespace vyre::rawvalue
