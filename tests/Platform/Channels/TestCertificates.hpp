#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "Platform/Channels/TLS/TLSContext.hpp"

namespace vyre::testing {

// A test root and leaves it signs, made in memory for each test run.
class TestCertificateAuthority {
public:
    TestCertificateAuthority() : rootKey_(makeKey()) {
        root_ = makeCertificate("Vyre Test Root", rootKey_.get(), nullptr, rootKey_.get(), true, "");
    }

    TLSCertificate root() const { return TLSCertificate(bssl::UpRef(root_)); }

    struct Leaf {
        TLSCertificate certificate;
        TLSPrivateKey key;
    };
    // `subjectAltNames` in configuration form: "DNS:localhost,IP:127.0.0.1".
    Leaf issue(const std::string& commonName, const std::string& subjectAltNames) const {
        auto key = makeKey();
        auto certificate = makeCertificate(commonName, key.get(), root_.get(), rootKey_.get(), false, subjectAltNames);
        return Leaf{TLSCertificate(std::move(certificate)), TLSPrivateKey(std::move(key))};
    }

    // A leaf signed by its own key, which no one trusts.
    static Leaf selfSigned(const std::string& commonName, const std::string& subjectAltNames) {
        auto key = makeKey();
        auto certificate = makeCertificate(commonName, key.get(), nullptr, key.get(), false, subjectAltNames);
        return Leaf{TLSCertificate(std::move(certificate)), TLSPrivateKey(std::move(key))};
    }

    // A server configuration presenting the leaf followed by the root.
    TLSConfiguration serverConfiguration(const Leaf& leaf) const {
        return TLSConfiguration::server({leaf.certificate, root()}, leaf.key);
    }
    // A client configuration that trusts only this root.
    TLSConfiguration clientConfiguration() const {
        auto configuration = TLSConfiguration::clientDefault();
        configuration.trustSystemRoots = false;
        configuration.additionalTrustRoots = {root()};
        return configuration;
    }

private:
    static bssl::UniquePtr<EVP_PKEY> makeKey() {
        bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
        if (!ec || !EC_KEY_generate_key(ec.get())) throw std::runtime_error("key generation failed");
        bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
        EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
        return key;
    }

    static void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
        X509V3_CTX context;
        X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
        bssl::UniquePtr<X509_EXTENSION> extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
        if (!extension || !X509_add_ext(certificate, extension.get(), -1)) throw std::runtime_error("extension refused");
    }

    static bssl::UniquePtr<X509> makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                                                 EVP_PKEY* issuerKey, bool isAuthority, const std::string& names) {
        static long serial = 1;
        bssl::UniquePtr<X509> certificate(X509_new());
        X509_set_version(certificate.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial + long(::getpid()) * 1000);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
        X509_set_pubkey(certificate.get(), key);
        X509_NAME* subject = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject);
        if (isAuthority) {
            addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
            addExtension(certificate.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
            addExtension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
        } else {
            addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
            addExtension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
            addExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid");
            if (!names.empty()) addExtension(certificate.get(), issuer, NID_subject_alt_name, names);
        }
        if (!X509_sign(certificate.get(), issuerKey, EVP_sha256())) throw std::runtime_error("signing failed");
        return certificate;
    }

    bssl::UniquePtr<EVP_PKEY> rootKey_;
    bssl::UniquePtr<X509> root_;
};

// A PEM file in a private temporary folder, removed with the object.
class TemporaryPEMFile {
public:
    explicit TemporaryPEMFile(const std::string& contents) {
        char pattern[] = "/tmp/vyre-tls-test-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        path_ = folder_ / "root.pem";
        std::ofstream(path_) << contents;
    }
    ~TemporaryPEMFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

}  // namespace vyre::testing
