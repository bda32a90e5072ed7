#pragma once

#include <openssl/base.h>

#include <string>
#include <string_view>

namespace vyre {

// An X.509 certificate: its DER bytes and BoringSSL's parsed view of them.
// Immutable; copies share the parsed object.
// "-----BEGIN CERTIFICATE-----\n", the Base64 of the DER bytes in lines of 64
// characters joined by CR LF, "\n-----END CERTIFICATE-----\n".
std::string certificatePEM(std::string_view der);
// SHA-256 of the bytes as 64 upper-case hexadecimal digits.
std::string sha256Fingerprint(std::string_view bytes);

class Certificate {
public:
    // Parses `der`, which must hold exactly one certificate. Throws
    // std::invalid_argument when it does not.
    static Certificate fromDER(std::string der);

    Certificate(const Certificate& other);
    Certificate& operator=(const Certificate& other);
    Certificate(Certificate&&) noexcept = default;
    Certificate& operator=(Certificate&&) noexcept = default;
    ~Certificate();

    const std::string& derRepresentation() const { return der_; }
    // certificatePEM of the DER bytes.
    std::string pemRepresentation() const;
    // sha256Fingerprint of the DER bytes.
    std::string sha256Fingerprint() const;

    // The parsed certificate, for reading its fields.
    X509* x509() const { return x509_.get(); }
    // The certificate in the TLS library's form: an immutable, shared buffer.
    bssl::UniquePtr<CRYPTO_BUFFER> tlsBuffer() const;

private:
    Certificate(std::string der, bssl::UniquePtr<X509> x509);
    std::string der_;
    bssl::UniquePtr<X509> x509_;
};

}  // namespace vyre
