#include "Platform/Foundation/UUID.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vyre {

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

UUID::Text formatText(const UUID::Bytes& bytes, const char* digits) {
    UUID::Text text;
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string format(const UUID::Bytes& bytes, const char* digits) {
    const UUID::Text text = formatText(bytes, digits);
    return std::string(text.data(), text.size());
}

// Random bytes drawn from OpenSSL a block at a time, per thread: one call
// per id cost more than the rest of making it. A forked child draws afresh,
// so it never repeats its parent's bytes.
std::atomic<unsigned> forkGeneration{0};

void randomBytes(std::uint8_t* out, std::size_t count) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
    (void)registered;
    struct Pool {
        std::array<std::uint8_t, 512> bytes{};
        std::size_t used = 512;
        unsigned generation = 0;
    };
    thread_local Pool pool;
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (pool.used + count > pool.bytes.size() || pool.generation != generation) {
        if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1)
            throw std::runtime_error("no random bytes available");
        pool.used = 0;
        pool.generation = generation;
    }
    std::memcpy(out, pool.bytes.data() + pool.used, count);
    // Never handed out twice.
    std::memset(pool.bytes.data() + pool.used, 0, count);
    pool.used += count;
}

void setVersion(UUID::Bytes& bytes, std::uint8_t version) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
}

}  // namespace

UUID UUID::random() {
    Bytes bytes;
    if (RAND_bytes(bytes.data(), bytes.size()) != 1) throw std::runtime_error("no random bytes available");
    setVersion(bytes, 4);
    return UUID(bytes);
}

UUID UUID::timeOrdered() {
    Bytes bytes{};
    // The first 6 bytes are the time.
    randomBytes(bytes.data() + 6, bytes.size() - 6);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(std::uint64_t(milliseconds) >> (40 - 8 * i));
    setVersion(bytes, 7);
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return UUID(bytes);
}

UUID UUID::nameBased(std::string_view input) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), digest);
    Bytes bytes;
    std::copy(digest, digest + 16, bytes.begin());
    setVersion(bytes, 5);
    return UUID(bytes);
}

bool UUID::isZero() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

std::string UUID::uuidString() const { return format(bytes_, kUpper); }
std::string UUID::lowercaseString() const { return format(bytes_, kLower); }

UUID::Text UUID::lowercaseText() const { return formatText(bytes_, kLower); }

}  // namespace vyre
