#include "ProxyEngine/Certificates/CertificateAuthority.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

constexpr std::string_view kOrganizationName = "Vyre";
constexpr double kOneDay = 86400;
constexpr int kRootValidityYears = 10;
constexpr int kLeafValidityYears = 1;

const Logger& certificatesLogger() {
    static const Logger instance("com.vyre.certificates");
    return instance;
}

std::string_view nameDER(X509_NAME* name) {
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (!name || !X509_NAME_get0_der(name, &der, &length)) return {};
    return std::string_view(reinterpret_cast<const char*>(der), length);
}

// The file's bytes, or nothing when it does not exist. Any other failure to
// read is thrown: only a missing or malformed root may be replaced.
std::optional<std::string> readIfPresent(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
}

void setMode(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set permissions of " + path.string());
    }
}

void restrictPermissions(const std::filesystem::path& directory, const std::filesystem::path& keyFile) {
    setMode(directory, 0700);
    setMode(keyFile, 0600);
}

}  // namespace

std::string_view CALoadError::errorDescription() const {
    switch (case_) {
    case Case::notSelfSigned: return "Stored CA certificate is not self-signed.";
    case Case::subjectMismatch: return "Stored CA certificate has an unexpected subject.";
    case Case::notCertificateAuthority: return "Stored CA certificate is missing the certificate-authority constraint.";
    case Case::keyMismatch: return "Stored CA private key does not match the stored certificate.";
    }
    return "";
}

std::string_view CALoadError::recoverySuggestion() const {
    return "Vyre refused to start because the on-disk CA failed integrity checks. To recover, remove the existing CA "
           "from your login Keychain (search for \"Vyre Development CA\" in Keychain Access) and delete the directory "
           "at ~/.local/share/Vyre, then relaunch Vyre. A fresh CA will be generated and you'll be "
           "prompted to re-trust it.";
}

std::filesystem::path CertificateAuthority::caDirectory() { return applicationSupportDirectory() / "Vyre"; }

CertificateAuthority::CertificateAuthority() : CertificateAuthority(loadOrCreate()) {}

CertificateAuthority::CertificateAuthority(std::string_view keyBytes, std::string certificateBytes)
    : CertificateAuthority(checked(parseStored(keyBytes, std::move(certificateBytes)))) {}

CertificateAuthority::Root CertificateAuthority::parseStored(std::string_view keyBytes, std::string certificateBytes) {
    return Root{P256SigningKey::fromRawRepresentation(keyBytes), Certificate::fromDER(std::move(certificateBytes))};
}

CertificateAuthority::Root CertificateAuthority::checked(Root root) {
    verifyStoredCA(root.certificate, root.key);
    return root;
}

CertificateAuthority::CertificateAuthority(Root root)
    : caPrivateKey_(std::move(root.key)),
      caCertificate_(std::move(root.certificate)),
      rootSubject_(nameDER(X509_get_subject_name(caCertificate_.x509()))) {
    std::string point = caPrivateKey_.publicKeyRawRepresentation();
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(point.data()), point.size(), digest);
    caKeyIdentifier_.assign(reinterpret_cast<const char*>(digest), sizeof digest);
}

CertificateAuthority::Root CertificateAuthority::loadOrCreate() {
    const auto directory = caDirectory();
    const auto keyFile = directory / keyFileName;
    const auto certificateFile = directory / certificateFileName;

    if (auto keyBytes = readIfPresent(keyFile)) {
        if (auto certificateBytes = readIfPresent(certificateFile)) {
            std::optional<Root> stored;
            try {
                stored.emplace(parseStored(*keyBytes, std::move(*certificateBytes)));
            } catch (const std::invalid_argument& malformed) {
                certificatesLogger().warning(std::string("Replacing the stored root certificate authority: ") + malformed.what());
                removeStoredCA();
            }
            if (stored) {
                Root root = checked(std::move(*stored));
                try {
                    restrictPermissions(directory, keyFile);
                } catch (const std::system_error&) {
                    // A sound root stays usable when its modes cannot be tightened.
                }
                return root;
            }
        }
    }

    auto key = P256SigningKey::generate(true);
    auto certificate = generateCACertificate(key);
    createPrivateDirectories(directory);
    writeFileAtomically(keyFile, key.rawRepresentation(), 0600);
    writeFileAtomically(certificateFile, certificate.derRepresentation(), 0644);
    restrictPermissions(directory, keyFile);
    return Root{std::move(key), std::move(certificate)};
}

void CertificateAuthority::removeStoredCA() noexcept {
    const auto directory = caDirectory();
    ::unlink((directory / keyFileName).c_str());
    ::unlink((directory / certificateFileName).c_str());
}

std::string CertificateAuthority::caSubject() {
    return encodeDistinguishedName({{std::string(kOIDCommonName), std::string(caCommonName)},
                                    {std::string(kOIDOrganizationName), std::string(kOrganizationName)}});
}

std::vector<X509Extension> CertificateAuthority::caExtensions() {
    return {basicConstraintsExtension(true), keyUsageExtension(kKeyUsageKeyCertSign | kKeyUsageCRLSign)};
}

Certificate CertificateAuthority::generateCACertificate(const P256SigningKey& privateKey) {
    const double now = Date::now().unixTime();
    X509CertificateFields fields;
    fields.notAfter = addingCalendarYears(now, kRootValidityYears);
    fields.subject = caSubject();
    fields.issuer = fields.subject;
    fields.extensions = caExtensions();
    fields.serialNumber = randomSerialNumber();
    fields.notBefore = now - kOneDay;
    fields.subjectPublicKeyInfo = privateKey.subjectPublicKeyInfo();
    return Certificate::fromDER(signCertificate(fields, privateKey));
}

void CertificateAuthority::verifyStoredCA(const Certificate& certificate, const P256SigningKey& privateKey) {
    X509* x509 = certificate.x509();
    std::string_view subject = nameDER(X509_get_subject_name(x509));
    if (nameDER(X509_get_issuer_name(x509)) != subject) throw CALoadError(CALoadError::Case::notSelfSigned);
    if (subject != caSubject()) throw CALoadError(CALoadError::Case::subjectMismatch);
    bssl::UniquePtr<BASIC_CONSTRAINTS> constraints(
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x509, NID_basic_constraints, nullptr, nullptr)));
    ERR_clear_error();
    if (!constraints || !constraints->ca) throw CALoadError(CALoadError::Case::notCertificateAuthority);
    bssl::UniquePtr<EVP_PKEY> publicKey(X509_get_pubkey(x509));
    if (!privateKey.hasPublicKey(publicKey.get())) throw CALoadError(CALoadError::Case::keyMismatch);
    ERR_clear_error();
}

std::string CertificateAuthority::leafSubject(std::string_view host) {
    return encodeDistinguishedName({{std::string(kOIDCommonName), std::string(host)},
                                    {std::string(kOIDOrganizationName), std::string(kOrganizationName)}});
}

std::vector<X509Extension> CertificateAuthority::leafExtensions(std::string_view host) const {
    return {basicConstraintsExtension(false), keyUsageExtension(kKeyUsageDigitalSignature), serverAuthExtension(),
            subjectAltNameExtension(host), authorityKeyIdentifierExtension(caKeyIdentifier_)};
}

LeafCertificate CertificateAuthority::generateLeafCertificate(std::string_view host) const {
    auto key = P256SigningKey::generate(true);
    const double now = Date::now().unixTime();
    X509CertificateFields fields;
    fields.notBefore = addingCalendarDays(now, -1);
    fields.notAfter = addingCalendarYears(now, kLeafValidityYears);
    fields.subject = leafSubject(host);
    fields.extensions = leafExtensions(host);
    fields.serialNumber = randomSerialNumber();
    fields.issuer = rootSubject_;
    fields.subjectPublicKeyInfo = key.subjectPublicKeyInfo();
    return LeafCertificate{Certificate::fromDER(signCertificate(fields, caPrivateKey_)), std::move(key)};
}

}  // namespace vyre
