#pragma once

#include <stdexcept>
#include <string>

namespace vyre {

// A failure inside BoringSSL, described with the library's queued errors.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws a CryptoError for `what`, followed by BoringSSL's pending errors
// (which it clears).
[[noreturn]] void throwCryptoError(const std::string& what);

}  // namespace vyre
