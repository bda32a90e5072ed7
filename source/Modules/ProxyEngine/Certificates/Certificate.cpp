#include "ProxyEngine/Certificates/Certificate.hpp"

#include <openssl/err.h>
#include <openssl/pool.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "Platform/Foundation/Base64.hpp"
#include "ProxyEngine/Certificates/CryptoError.hpp"

namespace vyre {

Certificate::Certificate(std::string der, bssl::UniquePtr<X509> x509) : der_(std::move(der)), x509_(std::move(x509)) {}
Certificate::Certificate(const Certificate& other) : der_(other.der_), x509_(bssl::UpRef(other.x509_)) {}
Certificate& Certificate::operator=(const Certificate& other) {
    if (this != &other) {
        der_ = other.der_;
        x509_ = bssl::UpRef(other.x509_);
    }
    return *this;
}
Certificate::~Certificate() = default;

Certificate Certificate::fromDER(std::string der) {
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(der.data());
    const uint8_t* end = cursor + der.size();
    bssl::UniquePtr<X509> x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    ERR_clear_error();
    if (!x509) throw std::invalid_argument("not a DER certificate");
    if (cursor != end) throw std::invalid_argument("bytes after the DER certificate");
    return Certificate(std::move(der), std::move(x509));
}

std::string certificatePEM(std::string_view der) {
    const std::string base64 = base64Encoded(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t offset = 0; offset < base64.size(); offset += 64) {
        if (offset > 0) pem += "\r\n";
        pem.append(base64, offset, 64);
    }
    pem += "\n-----END CERTIFICATE-----\n";
    return pem;
}

std::string sha256Fingerprint(std::string_view bytes) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * sizeof digest);
    for (uint8_t byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

std::string Certificate::pemRepresentation() const { return certificatePEM(der_); }

std::string Certificate::sha256Fingerprint() const { return vyre::sha256Fingerprint(der_); }

bssl::UniquePtr<CRYPTO_BUFFER> Certificate::tlsBuffer() const {
    bssl::UniquePtr<CRYPTO_BUFFER> buffer(
        CRYPTO_BUFFER_new(reinterpret_cast<const uint8_t*>(der_.data()), der_.size(), nullptr));
    if (!buffer) throwCryptoError("cannot create certificate buffer");
    return buffer;
}

}  // namespace vyre
