// The root certificate authority's two files in the data folder (the raw
// P-256 key and the DER certificate), read and checked at every start;
// anything with the user's rights may have changed them. A pair is either
// malformed (start replaces it), refused by a check, or a root that mints
// leaves it has signed.
//
// Input: a byte giving the key file's length, the key file, then the
// certificate file.

#include <openssl/x509.h>

#include <optional>

#include "ProxyEngine/Certificates/CertificateAuthority.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::string_view key = input.bytes(input.byte());
    const std::string certificate(input.rest());

    std::optional<CertificateAuthority> authority;
    try {
        authority.emplace(key, certificate);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const CALoadError&) {
        return 0;
    }
    FUZZ_CHECK(authority->caCertificateDER() == certificate);
    FUZZ_CHECK(authority->caCertificateFingerprint().size() == 64);
    FUZZ_CHECK(!authority->caCertificatePEM().empty());

    const LeafCertificate leaf = authority->generateLeafCertificate("api.example.com");
    X509* root = authority->caCertificate().x509();
    FUZZ_CHECK(X509_NAME_cmp(X509_get_issuer_name(leaf.certificate.x509()), X509_get_subject_name(root)) == 0);
    bssl::UniquePtr<EVP_PKEY> rootKey(X509_get_pubkey(root));
    FUZZ_CHECK(rootKey && X509_verify(leaf.certificate.x509(), rootKey.get()) == 1);
    return 0;
}
