#include "Platform/Cloud/Internal/CloudCrypto.hpp"

#include <openssl/aead.h>
#include <openssl/curve25519.h>
#include <openssl/hpke.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <stdexcept>

namespace vyre::CloudCrypto {

namespace {

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }
std::uint8_t* bytes(std::string& text) { return reinterpret_cast<std::uint8_t*>(text.data()); }

// The 64-byte private form BoringSSL signs with, from the 32-byte seed.
struct SigningKey {
    std::uint8_t publicKey[ED25519_PUBLIC_KEY_LEN];
    std::uint8_t privateKey[ED25519_PRIVATE_KEY_LEN];
    explicit SigningKey(std::string_view seed) {
        if (seed.size() != signingSeedSize) throw std::invalid_argument("an Ed25519 seed is 32 bytes");
        ED25519_keypair_from_seed(publicKey, privateKey, bytes(seed));
    }
    ~SigningKey() { OPENSSL_cleanse(privateKey, sizeof privateKey); }
};

}  // namespace

std::string sha256(std::string_view input) {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(bytes(input), input.size(), bytes(digest));
    return digest;
}

std::string hex(std::string_view input) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(input.size() * 2);
    for (unsigned char c : input) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    RAND_bytes(bytes(out), count);
    return out;
}

std::string signingPublicKey(std::string_view seed) {
    const SigningKey key(seed);
    return std::string(reinterpret_cast<const char*>(key.publicKey), sizeof key.publicKey);
}

std::string sign(std::string_view seed, std::string_view message) {
    const SigningKey key(seed);
    std::string signature(signatureSize, '\0');
    if (!ED25519_sign(bytes(signature), bytes(message), message.size(), key.privateKey)) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != signingPublicKeySize || signature.size() != signatureSize) return false;
    return ED25519_verify(bytes(message), message.size(), bytes(signature), bytes(publicKey)) == 1;
}

std::string agreementPublicKey(std::string_view secret) {
    if (secret.size() != agreementKeySize) throw std::invalid_argument("an X25519 secret is 32 bytes");
    std::string out(agreementKeySize, '\0');
    X25519_public_from_private(bytes(out), bytes(secret));
    return out;
}

std::string seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                 std::string_view associatedData) {
    EVP_AEAD_CTX context;
    if (key.size() != zoneKeySize || nonce.size() != nonceSize ||
        !EVP_AEAD_CTX_init(&context, EVP_aead_xchacha20_poly1305(), bytes(key), key.size(),
                           EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr)) {
        throw std::invalid_argument("a zone key is 32 bytes and a nonce 24");
    }
    std::string out(plaintext.size() + EVP_AEAD_max_overhead(EVP_aead_xchacha20_poly1305()), '\0');
    std::size_t length = 0;
    const int sealed = EVP_AEAD_CTX_seal(&context, bytes(out), &length, out.size(), bytes(nonce), nonce.size(),
                                         bytes(plaintext), plaintext.size(), bytes(associatedData),
                                         associatedData.size());
    EVP_AEAD_CTX_cleanup(&context);
    if (!sealed) throw std::runtime_error("sealing failed");
    out.resize(length);
    return out;
}

std::optional<std::string> open(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                std::string_view associatedData) {
    if (key.size() != zoneKeySize || nonce.size() != nonceSize) return std::nullopt;
    EVP_AEAD_CTX context;
    if (!EVP_AEAD_CTX_init(&context, EVP_aead_xchacha20_poly1305(), bytes(key), key.size(),
                           EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr)) {
        return std::nullopt;
    }
    std::string out(ciphertext.size(), '\0');
    std::size_t length = 0;
    const int opened = EVP_AEAD_CTX_open(&context, bytes(out), &length, out.size(), bytes(nonce), nonce.size(),
                                         bytes(ciphertext), ciphertext.size(), bytes(associatedData),
                                         associatedData.size());
    EVP_AEAD_CTX_cleanup(&context);
    if (!opened) return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<Wrapped> wrap(std::string_view recipientPublicKey, std::string_view secret, std::string_view context) {
    if (recipientPublicKey.size() != agreementKeySize) return std::nullopt;
    bssl::ScopedEVP_HPKE_CTX hpke;
    Wrapped wrapped;
    wrapped.encapsulatedKey.assign(EVP_HPKE_MAX_ENC_LENGTH, '\0');
    std::size_t encapsulatedLength = 0;
    if (!EVP_HPKE_CTX_setup_sender(hpke.get(), bytes(wrapped.encapsulatedKey), &encapsulatedLength,
                                   wrapped.encapsulatedKey.size(), EVP_hpke_x25519_hkdf_sha256(),
                                   EVP_hpke_hkdf_sha256(), EVP_hpke_chacha20_poly1305(), bytes(recipientPublicKey),
                                   recipientPublicKey.size(), bytes(context), context.size())) {
        return std::nullopt;
    }
    wrapped.encapsulatedKey.resize(encapsulatedLength);
    wrapped.ciphertext.assign(secret.size() + EVP_HPKE_CTX_max_overhead(hpke.get()), '\0');
    std::size_t length = 0;
    if (!EVP_HPKE_CTX_seal(hpke.get(), bytes(wrapped.ciphertext), &length, wrapped.ciphertext.size(), bytes(secret),
                           secret.size(), bytes(context), context.size())) {
        return std::nullopt;
    }
    wrapped.ciphertext.resize(length);
    return wrapped;
}

std::optional<std::string> unwrap(std::string_view recipientSecretKey, const Wrapped& wrapped,
                                  std::string_view context) {
    bssl::ScopedEVP_HPKE_KEY key;
    if (!EVP_HPKE_KEY_init(key.get(), EVP_hpke_x25519_hkdf_sha256(), bytes(recipientSecretKey),
                           recipientSecretKey.size())) {
        return std::nullopt;
    }
    bssl::ScopedEVP_HPKE_CTX hpke;
    if (!EVP_HPKE_CTX_setup_recipient(hpke.get(), key.get(), EVP_hpke_hkdf_sha256(), EVP_hpke_chacha20_poly1305(),
                                      bytes(wrapped.encapsulatedKey), wrapped.encapsulatedKey.size(), bytes(context),
                                      context.size())) {
        return std::nullopt;
    }
    std::string out(wrapped.ciphertext.size(), '\0');
    std::size_t length = 0;
    if (!EVP_HPKE_CTX_open(hpke.get(), bytes(out), &length, out.size(), bytes(wrapped.ciphertext),
                           wrapped.ciphertext.size(), bytes(context), context.size())) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

}  // namespace vyre::CloudCrypto
