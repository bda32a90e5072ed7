#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vyre {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The all-zero id.
    constexpr UUID() = default;
    explicit constexpr UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A random (version 4) id.
    static UUID random();
    // A random id that begins with the time in milliseconds (version 7): ids
    // made later sort after it, so an index on them grows at its end.
    static UUID timeOrdered();
    // The 36-character form in either letter case; nothing when malformed.
    static std::optional<UUID> parse(std::string_view text);
    // A content-derived id: the first 16 bytes of SHA-256 over `input`, with
    // the version bits set to 5 and the variant bits to 10.
    static UUID nameBased(std::string_view input);

    const Bytes& bytes() const { return bytes_; }
    bool isZero() const;

    // Upper-case hexadecimal, the form used on the wires.
    std::string uuidString() const;
    // Lower-case hexadecimal, the form kept in the database.
    std::string lowercaseString() const;
    // The same 36 characters, without allocating.
    using Text = std::array<char, 36>;
    Text lowercaseText() const;

    friend auto operator<=>(const UUID&, const UUID&) = default;
    friend bool operator==(const UUID&, const UUID&) = default;

private:
    Bytes bytes_{};
};

}  // namespace vyre

template <>
struct std::hash<vyre::UUID> {
    std::size_t operator()(const vyre::UUID& id) const noexcept {
        std::size_t h = 0;
        for (auto b : id.bytes()) h = h * 131 + b;
        return h;
    }
};
