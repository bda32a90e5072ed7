#pragma once

// Compressed fixtures for the body tests, made by the real encoders: the
// command-line tools, or the libraries where a tool cannot make the case.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"

namespace vyre::testing {

// A folder under the system temporary folder, removed with its contents.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readWholeFile(const std::filesystem::path& path);
void writeWholeFile(const std::filesystem::path& path, std::string_view bytes);

// Runs `tool` (with its arguments; it reads standard input and writes
// standard output) over the bytes and returns its output: "gzip -c -9",
// "brotli -c", "zstd -c -q".
std::string compressWithTool(std::string_view toolCommand, std::string_view bytes);

// zlib's deflate with the given window bits: 15 zlib wrapper, 31 gzip
// member, -15 raw deflate.
std::string zlibCompress(std::string_view bytes, int windowBits, int level = 6);
std::string brotliCompress(std::string_view bytes, int quality = 5);
std::string zstdCompress(std::string_view bytes, int level = 3);

// Bombs: `size` zero bytes compressed by streaming, never held whole.
std::string gzipBomb(std::uint64_t size, int windowBits = 31);
std::string brotliBomb(std::uint64_t size);
std::string zstdBomb(std::uint64_t size);

// One way of making bodies in one coding, for tables of cases.
struct Encoder {
    const char* name;
    std::string coding;
    std::function<std::string(std::string_view)> encode;
};
inline void PrintTo(const Encoder& encoder, std::ostream* out) { *out << encoder.name; }

// Deterministic payloads.
std::string textPayload(std::size_t size);    // JSON-like lines, compresses well
std::string randomPayload(std::size_t size);  // incompressible
// Every byte flipped at `offset` (and the next few) to damage a stream.
std::string damaged(std::string bytes, std::size_t offset, std::size_t count = 4);

// The DecodeError that `run` throws; a test failure when it throws none.
ContentEncodingDecoder::DecodeError errorOf(const std::function<void()>& run);

}  // namespace vyre::testing

namespace vyre::ContentEncodingDecoder {
// Readable failure messages in tests.
inline void PrintTo(const DecodeError& error, std::ostream* out) { *out << error.what(); }
}  // namespace vyre::ContentEncodingDecoder
