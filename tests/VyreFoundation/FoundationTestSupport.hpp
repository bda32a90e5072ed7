#pragma once

// Helpers shared by the shared-model tests: JSON round trips and failures,
// and a locale set for one test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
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
    ADD_FAILURE() << "decoded: " << text;
    return JSONDecodeError(JSONDecodeError::Kind::typeMismatch, "", "");
}

// LC_ALL set for the life of the value (each test runs in its own process).
class ScopedLocale {
public:
    explicit ScopedLocale(const char* identifier) {
        if (const char* old = std::getenv("LC_ALL")) previous_ = old;
        setenv("LC_ALL", identifier, 1);
    }
    ~ScopedLocale() {
        if (previous_) {
            setenv("LC_ALL", previous_->c_str(), 1);
        } else {
            unsetenv("LC_ALL");
        }
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace vyre::testing
