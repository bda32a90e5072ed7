#pragma once

// The round trip every JSON form of a model type must survive: what reads
// writes JSON that reads back equal and writes out the same again.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Support/FuzzSupport.hpp"

namespace vyre::fuzz {

// How two decoded values of T are compared; specialise for a type without
// == or with members written in no particular order (then `stableText` is
// false: the two texts may differ).
template <class T>
struct RoundTripComparison {
    static constexpr bool stableText = true;
    static bool same(const T& a, const T& b) {
        if constexpr (std::equality_comparable<T>) {
            return a == b;
        } else {
            return encodeJSON(a) == encodeJSON(b);
        }
    }
};

template <class T>
void checkJSONRoundTrip(std::string_view text) {
    std::optional<T> value;
    try {
        value.emplace(decodeJSON<T>(text));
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
    const T again = decodeJSON<T>(written);
    FUZZ_CHECK(RoundTripComparison<T>::same(*value, again));
    if (RoundTripComparison<T>::stableText) FUZZ_CHECK(encodeJSON(again) == written);
}

// A whole target: the first byte picks one of the types, the rest is its JSON.
template <class... Types>
int checkJSONRoundTripOfOneOf(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t pick = input.choice(sizeof...(Types));
    const std::string_view text = input.rest();
    std::size_t index = 0;
    ((index++ == pick ? checkJSONRoundTrip<Types>(text) : void()), ...);
    return 0;
}

}  // namespace vyre::fuzz
