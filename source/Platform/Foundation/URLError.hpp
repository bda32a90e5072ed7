#pragma once

#include <exception>
#include <string_view>

namespace vyre {

// The failures of the program's own URL requests, as the platform's URL
// loading names them.
class URLError : public std::exception {
public:
    enum class Code {
        badURL,                 // no scheme or host, or a scheme that is not served
        timedOut,               // no answer within the time limit
        cannotConnectToHost,    // the way to the host was refused
        networkConnectionLost,  // the connection ended before the answer did
    };

    explicit URLError(Code code) : code_(code) {}
    Code code() const { return code_; }
    // "bad URL", "The request timed out.", "Could not connect to the server.",
    // "The network connection was lost."
    static std::string_view description(Code code);
    const char* what() const noexcept override { return description(code_).data(); }

    friend bool operator==(const URLError& a, const URLError& b) { return a.code_ == b.code_; }

private:
    Code code_;
};

}  // namespace vyre
