#pragma once

// JSON round trips and decoding failures of model types, for every test
// program.

#include <gtest/gtest.h>

#include <string_view>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre::testing {

template <class T>
T roundTrip(const T& value) {
    return decodeJSON<T>(encodeJSON(value));
}

// The error that decoding `text` as a T fails with.
template <class T>
JSONDecodeError decodeFailure(std::string_view text) {
    try {
        decodeJSON<T>(text);
    } catch (const JSONDecodeError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded without error: " << text;
    return JSONDecodeError(JSONDecodeError::Kind::dataCorrupted, "", "");
}

}  // namespace vyre::testing
