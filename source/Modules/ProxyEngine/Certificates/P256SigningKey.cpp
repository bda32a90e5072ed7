#include "ProxyEngine/Certificates/P256SigningKey.hpp"

#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "ProxyEngine/Certificates/CryptoError.hpp"

namespace vyre {

namespace {

constexpr std::size_t kScalarLength = 32;

bssl::UniquePtr<EVP_PKEY> wrap(bssl::UniquePtr<EC_KEY> ecKey) {
    bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
    if (!key || !EVP_PKEY_assign_EC_KEY(key.get(), ecKey.get())) throwCryptoError("cannot wrap P-256 key");
    ecKey.release();  // owned by `key` now
    return key;
}

// Sets the private scalar and derives the matching public point.
void setPrivateScalar(EC_KEY* key, const BIGNUM* scalar) {
    const EC_GROUP* group = EC_KEY_get0_group(key);
    bssl::UniquePtr<EC_POINT> point(EC_POINT_new(group));
    if (!point || !EC_POINT_mul(group, point.get(), scalar, nullptr, nullptr, nullptr) ||
        !EC_KEY_set_private_key(key, scalar) || !EC_KEY_set_public_key(key, point.get())) {
        throwCryptoError("cannot set P-256 private key");
    }
}

}  // namespace

P256SigningKey::P256SigningKey(bssl::UniquePtr<EVP_PKEY> key) : key_(std::move(key)) {}
P256SigningKey::P256SigningKey(const P256SigningKey& other) : key_(bssl::UpRef(other.key_)) {}
P256SigningKey& P256SigningKey::operator=(const P256SigningKey& other) {
    if (this != &other) key_ = bssl::UpRef(other.key_);
    return *this;
}
P256SigningKey::~P256SigningKey() = default;

const EC_KEY* P256SigningKey::ecKey() const { return EVP_PKEY_get0_EC_KEY(key_.get()); }

P256SigningKey P256SigningKey::generate(bool compactRepresentable) {
    bssl::UniquePtr<EC_KEY> key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    if (!key || !EC_KEY_generate_key(key.get())) throwCryptoError("cannot generate P-256 key");
    if (compactRepresentable) {
        // Negating the scalar mirrors the point to (x, p - y): one generation
        // always suffices.
        const EC_GROUP* group = EC_KEY_get0_group(key.get());
        bssl::UniquePtr<BIGNUM> p(BN_new()), y(BN_new()), mirroredY(BN_new()), negated(BN_new());
        if (!p || !y || !mirroredY || !negated ||
            !EC_GROUP_get_curve_GFp(group, p.get(), nullptr, nullptr, nullptr) ||
            !EC_POINT_get_affine_coordinates_GFp(group, EC_KEY_get0_public_key(key.get()), nullptr, y.get(),
                                                 nullptr) ||
            !BN_sub(mirroredY.get(), p.get(), y.get())) {
            throwCryptoError("cannot read P-256 public key");
        }
        if (BN_cmp(y.get(), mirroredY.get()) > 0) {
            bssl::UniquePtr<EC_POINT> mirrored(EC_POINT_dup(EC_KEY_get0_public_key(key.get()), group));
            if (!mirrored || !EC_POINT_invert(group, mirrored.get(), nullptr) ||
                !BN_sub(negated.get(), EC_GROUP_get0_order(group), EC_KEY_get0_private_key(key.get())) ||
                !EC_KEY_set_private_key(key.get(), negated.get()) ||
                !EC_KEY_set_public_key(key.get(), mirrored.get())) {
                throwCryptoError("cannot negate P-256 key");
            }
        }
    }
    return P256SigningKey(wrap(std::move(key)));
}

P256SigningKey P256SigningKey::fromRawRepresentation(std::string_view raw) {
    if (raw.size() != kScalarLength) throw std::invalid_argument("a P-256 private key has 32 bytes");
    bssl::UniquePtr<BIGNUM> scalar(BN_bin2bn(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), nullptr));
    if (!scalar) throwCryptoError("cannot read P-256 private key");
    bssl::UniquePtr<EC_KEY> key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    if (!key) throwCryptoError("cannot create P-256 key");
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0) {
        throw std::invalid_argument("not a valid P-256 private key");
    }
    setPrivateScalar(key.get(), scalar.get());
    return P256SigningKey(wrap(std::move(key)));
}

std::string P256SigningKey::rawRepresentation() const {
    std::string raw(kScalarLength, '\0');
    if (!BN_bn2bin_padded(reinterpret_cast<uint8_t*>(raw.data()), raw.size(), EC_KEY_get0_private_key(ecKey()))) {
        throwCryptoError("cannot encode P-256 private key");
    }
    return raw;
}

std::string P256SigningKey::publicKeyRawRepresentation() const {
    uint8_t point[1 + 2 * kScalarLength];
    std::size_t length = EC_POINT_point2oct(EC_KEY_get0_group(ecKey()), EC_KEY_get0_public_key(ecKey()),
                                            POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr);
    if (length != sizeof point) throwCryptoError("cannot encode P-256 public key");
    return std::string(reinterpret_cast<const char*>(point) + 1, 2 * kScalarLength);
}

std::string P256SigningKey::subjectPublicKeyInfo() const {
    bssl::ScopedCBB cbb;
    uint8_t* bytes = nullptr;
    std::size_t length = 0;
    if (!CBB_init(cbb.get(), 96) || !EVP_marshal_public_key(cbb.get(), key_.get()) ||
        !CBB_finish(cbb.get(), &bytes, &length)) {
        throwCryptoError("cannot encode P-256 public key");
    }
    bssl::UniquePtr<uint8_t> owned(bytes);
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string P256SigningKey::signatureForSHA256(std::string_view message) const {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest);
    std::string signature(ECDSA_size(ecKey()), '\0');
    unsigned length = 0;
    if (!ECDSA_sign(0, digest, sizeof digest, reinterpret_cast<uint8_t*>(signature.data()), &length, ecKey())) {
        throwCryptoError("cannot sign");
    }
    signature.resize(length);
    return signature;
}

bool P256SigningKey::hasPublicKey(const EVP_PKEY* publicKey) const {
    return publicKey && EVP_PKEY_cmp(key_.get(), publicKey) == 1;
}

bssl::UniquePtr<EVP_PKEY> P256SigningKey::evpKey() const { return bssl::UpRef(key_); }

}  // namespace vyre
