#pragma once

#include <openssl/base.h>

#include <string>
#include <string_view>

namespace vyre {

// A P-256 ECDSA signing key. Immutable; copies share one BoringSSL key, which
// may be used from several threads at once.
class P256SigningKey {
public:
    // A new random key. A compact-representable key has a public point whose
    // y coordinate is the smaller of y and p - y, so x alone identifies it.
    static P256SigningKey generate(bool compactRepresentable = true);

    // The key whose private scalar is `raw`: 32 bytes, big-endian. Throws
    // std::invalid_argument for another length or a scalar outside [1, n-1].
    static P256SigningKey fromRawRepresentation(std::string_view raw);

    P256SigningKey(const P256SigningKey& other);
    P256SigningKey& operator=(const P256SigningKey& other);
    P256SigningKey(P256SigningKey&&) noexcept = default;
    P256SigningKey& operator=(P256SigningKey&&) noexcept = default;
    ~P256SigningKey();

    // The private scalar: 32 bytes, big-endian.
    std::string rawRepresentation() const;
    // The public point's X and Y coordinates: 64 bytes, without the 0x04
    // point-format prefix.
    std::string publicKeyRawRepresentation() const;
    // The public key as a DER SubjectPublicKeyInfo (id-ecPublicKey, prime256v1).
    std::string subjectPublicKeyInfo() const;

    // ECDSA over SHA-256 of `message`; the DER Ecdsa-Sig-Value.
    std::string signatureForSHA256(std::string_view message) const;

    // Whether `publicKey` (any type) is this key's public key.
    bool hasPublicKey(const EVP_PKEY* publicKey) const;

    // The key in the TLS library's form; the caller holds its own reference.
    bssl::UniquePtr<EVP_PKEY> evpKey() const;

private:
    explicit P256SigningKey(bssl::UniquePtr<EVP_PKEY> key);
    const EC_KEY* ecKey() const;
    bssl::UniquePtr<EVP_PKEY> key_;
};

}  // namespace vyre
