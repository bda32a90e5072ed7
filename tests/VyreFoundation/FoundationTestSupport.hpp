#pragma once

// Helpers shared by the shared-model tests: a locale set for one test, and
// the JSON round trips of every test program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "JSONCodingTestSupport.hpp"

namespace vyre::testing {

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
