#pragma once

// The few primitives of the container, over BoringSSL: SHA-256, random bytes,
// Ed25519 signatures, XChaCha20-Poly1305 (the zone key over batches) and HPKE
// with X25519 (a zone key wrapped for one recipient). Keys and outputs are
// byte strings; every check that fails answers false or nothing rather than
// throwing, since its input comes from other people's files.

#include <optional>
#include <string>
#include <string_view>

namespace vyre::CloudCrypto {

inline constexpr std::size_t signingPublicKeySize = 32;
inline constexpr std::size_t signingSeedSize = 32;
inline constexpr std::size_t signatureSize = 64;
inline constexpr std::size_t agreementKeySize = 32;
inline constexpr std::size_t zoneKeySize = 32;
inline constexpr std::size_t nonceSize = 24;
// What `seal` adds to its plaintext.
inline constexpr std::size_t tagSize = 16;

std::string sha256(std::string_view bytes);
std::string hex(std::string_view bytes);
std::string randomBytes(std::size_t count);

// The public key of an Ed25519 seed (the secret half kept in identities).
std::string signingPublicKey(std::string_view seed);
std::string sign(std::string_view seed, std::string_view message);
bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);

std::string agreementPublicKey(std::string_view secret);

// Authenticated encryption of `plaintext` with `associatedData` bound to it.
std::string seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                 std::string_view associatedData);
std::optional<std::string> open(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                std::string_view associatedData);

// HPKE base mode (X25519, HKDF-SHA256, ChaCha20-Poly1305): `secret` sealed to
// a recipient's agreement key. `context` is both the info and the associated data.
struct Wrapped {
    std::string encapsulatedKey;
    std::string ciphertext;
};
std::optional<Wrapped> wrap(std::string_view recipientPublicKey, std::string_view secret, std::string_view context);
std::optional<std::string> unwrap(std::string_view recipientSecretKey, const Wrapped& wrapped,
                                  std::string_view context);

}  // namespace vyre::CloudCrypto
