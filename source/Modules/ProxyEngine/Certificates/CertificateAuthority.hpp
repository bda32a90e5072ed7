#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ProxyEngine/Certificates/Certificate.hpp"
#include "ProxyEngine/Certificates/P256SigningKey.hpp"
#include "ProxyEngine/Certificates/X509Encoding.hpp"

namespace vyre {

// Why a stored root was refused. The files are left as they are.
class CALoadError : public std::exception {
public:
    enum class Case { notSelfSigned, subjectMismatch, notCertificateAuthority, keyMismatch };

    explicit CALoadError(Case value) : case_(value) {}
    Case value() const { return case_; }

    std::string_view errorDescription() const;
    std::string_view recoverySuggestion() const;
    const char* what() const noexcept override { return errorDescription().data(); }

    friend bool operator==(const CALoadError& a, const CALoadError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// A freshly minted leaf: its certificate and its key, which exists only in memory.
struct LeafCertificate {
    Certificate certificate;
    P256SigningKey privateKey;
};

// The root certificate authority: one P-256 key and its self-signed root,
// kept in the data folder and checked again at every load. Immutable once
// built, so any thread may use it without locking.
class CertificateAuthority {
public:
    static constexpr std::string_view caCommonName = "Vyre Development CA";
    static constexpr std::string_view keyFileName = "ca_key.p8";
    static constexpr std::string_view certificateFileName = "ca_cert.der";

    // The folder of the two files: "Vyre" under Application Support.
    static std::filesystem::path caDirectory();

    // Loads and checks the stored root, or creates and stores a new one when a
    // file is missing or malformed. Throws CALoadError when the stored root
    // fails a check, std::system_error when a file cannot be read or written.
    CertificateAuthority();
    // The root read from the bytes of the two files and checked as at start,
    // the files left alone: throws std::invalid_argument when either is
    // malformed (start replaces such a pair), CALoadError when a check fails.
    CertificateAuthority(std::string_view keyBytes, std::string certificateBytes);

    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    const P256SigningKey& caPrivateKey() const { return caPrivateKey_; }
    const Certificate& caCertificate() const { return caCertificate_; }

    std::string caCertificatePEM() const { return caCertificate_.pemRepresentation(); }
    const std::string& caCertificateDER() const { return caCertificate_.derRepresentation(); }
    // SHA-256 of the DER form, 64 upper-case hexadecimal digits.
    std::string caCertificateFingerprint() const { return caCertificate_.sha256Fingerprint(); }

    // Deletes the stored key and then the stored certificate, ignoring
    // failures. A live authority keeps working.
    static void removeStoredCA() noexcept;

    // A new key and a certificate for `host`, signed by the root. The host is
    // used exactly as given. Throws when encoding fails (a non-ASCII name).
    LeafCertificate generateLeafCertificate(std::string_view host) const;

    // The pieces of the two profiles.
    static std::string caSubject();  // DER Name
    static std::vector<X509Extension> caExtensions();
    static Certificate generateCACertificate(const P256SigningKey& privateKey);
    static std::string leafSubject(std::string_view host);  // DER Name
    std::vector<X509Extension> leafExtensions(std::string_view host) const;
    // SHA-1 over the root public key's 64 coordinate bytes.
    const std::string& caKeyIdentifier() const { return caKeyIdentifier_; }

    // Throws the CALoadError of the first check that a stored pair fails.
    static void verifyStoredCA(const Certificate& certificate, const P256SigningKey& privateKey);

private:
    struct Root {
        P256SigningKey key;
        Certificate certificate;
    };
    explicit CertificateAuthority(Root root);
    static Root loadOrCreate();
    // Throws std::invalid_argument when either is malformed.
    static Root parseStored(std::string_view keyBytes, std::string certificateBytes);
    static Root checked(Root root);

    P256SigningKey caPrivateKey_;
    Certificate caCertificate_;
    std::string rootSubject_;  // the root's subject as stored, the leaves' issuer
    std::string caKeyIdentifier_;
};

}  // namespace vyre
