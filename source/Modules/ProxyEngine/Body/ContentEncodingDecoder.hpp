#pragma once

// Undoing one content coding ("gzip", "x-gzip", "deflate", "br", "zstd") of a
// whole message body, under a bound on the decoded size.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vyre::ContentEncodingDecoder {

// Why a body could not be decoded; also thrown by the streaming decoder and
// by rewriting of event streams.
class DecodeError : public std::exception {
public:
    enum class Kind : std::uint8_t { unsupportedEncoding, decompressionFailed, outputSizeLimitExceeded };

    // The coding name exactly as it was given.
    static DecodeError unsupportedEncoding(std::string name) { return {Kind::unsupportedEncoding, std::move(name)}; }
    // A short description of what failed ("gzip", "br", "zstd: ...").
    static DecodeError decompressionFailed(std::string description) {
        return {Kind::decompressionFailed, std::move(description)};
    }
    static DecodeError outputSizeLimitExceeded() { return {Kind::outputSizeLimitExceeded, {}}; }

    Kind kind() const { return kind_; }
    // The name or the description; empty for outputSizeLimitExceeded.
    const std::string& text() const { return text_; }

    // The case name, then the text in quotes and parentheses when there is one:
    // decompressionFailed("br").
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const DecodeError& a, const DecodeError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    DecodeError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string message_;
};

// The decoded bytes of `encoded`, which carries the coding `encoding` (the
// name is compared lowercased, untrimmed). Throws DecodeError: the name is
// not supported, the data is damaged or cut off, or the output would be
// longer than `limit` bytes (an output of exactly `limit` bytes is accepted).
// Output past the limit is never held beyond the first byte that crosses it.
// Input after the end of the first gzip, deflate or brotli stream is ignored;
// zstd frames in a row decode one after another.
std::string decode(std::string_view encoded, std::string_view encoding, std::int64_t limit);

}  // namespace vyre::ContentEncodingDecoder
