#pragma once

// What the fuzz targets share: the entry point's declaration, a check that
// stops the run in every build, and a reader that splits one input into the
// choices a target makes and the bytes it parses.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// A broken invariant: reported and fatal, so libFuzzer keeps the input and
// the corpus replay fails, whatever the build type.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace vyre::fuzz {

// Takes choices from the front of the input; the rest is the data.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(reinterpret_cast<const char*>(data), size) {}

    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }

    // The next byte, or 0 when none is left.
    std::uint8_t byte() {
        if (bytes_.empty()) return 0;
        const auto value = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return value;
    }
    // One of `count` choices (count > 0).
    std::size_t choice(std::size_t count) { return byte() % count; }
    // Up to `count` bytes.
    std::string_view bytes(std::size_t count) {
        const std::string_view taken = bytes_.substr(0, count);
        bytes_.remove_prefix(taken.size());
        return taken;
    }
    // Everything left.
    std::string_view rest() { return bytes(bytes_.size()); }

private:
    std::string_view bytes_;
};

}  // namespace vyre::fuzz
