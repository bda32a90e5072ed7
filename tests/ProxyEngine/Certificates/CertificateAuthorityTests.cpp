#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>

#include "CertificateTestSupport.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Files.hpp"
#include "ProxyEngine/Certificates/CertificateAuthority.hpp"

using namespace vyre;
using namespace vyre::support;

namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::filesystem::path keyPath() { return CertificateAuthority::caDirectory() / "ca_key.p8"; }
std::filesystem::path certificatePath() { return CertificateAuthority::caDirectory() / "ca_cert.der"; }

void storeFiles(const std::optional<std::string>& key, const std::optional<std::string>& certificate) {
    createPrivateDirectories(CertificateAuthority::caDirectory());
    if (key) writeFileAtomically(keyPath(), *key, 0600);
    if (certificate) writeFileAtomically(certificatePath(), *certificate, 0644);
}

// A root like the authority's, with the given changes.
std::string craftRoot(const P256SigningKey& key, const std::function<void(X509CertificateFields&)>& change = {}) {
    X509CertificateFields fields;
    fields.serialNumber = randomSerialNumber();
    fields.subject = CertificateAuthority::caSubject();
    fields.issuer = fields.subject;
    double now = Date::now().unixTime();
    fields.notBefore = now - 86400;
    fields.notAfter = addingCalendarYears(now, 10);
    fields.subjectPublicKeyInfo = key.subjectPublicKeyInfo();
    fields.extensions = CertificateAuthority::caExtensions();
    if (change) change(fields);
    return signCertificate(fields, key);
}

// Stores a new key with a root for it, made by craftRoot with `change`.
std::function<void()> root(std::function<void(X509CertificateFields&)> change) {
    return [change] {
        auto key = P256SigningKey::generate();
        storeFiles(key.rawRepresentation(), craftRoot(key, change));
    };
}

std::string nameOf(std::initializer_list<std::pair<std::string_view, std::string>> attributes) {
    std::vector<X509NameAttribute> list;
    for (auto& [oid, value] : attributes) list.push_back({std::string(oid), value});
    return encodeDistinguishedName(list);
}

}  // namespace

TEST(CertificateAuthorityTest, CreatesPrivateFilesOnceAndLoadsTheSameRootAgain) {
    TemporaryDataHome home;
    std::string der, fingerprint, rawKey;
    {
        CertificateAuthority authority;
        der = authority.caCertificateDER();
        fingerprint = authority.caCertificateFingerprint();
        rawKey = authority.caPrivateKey().rawRepresentation();
    }
    EXPECT_EQ(CertificateAuthority::caDirectory(), home.path() / "Vyre");
    EXPECT_EQ(modeOf(CertificateAuthority::caDirectory()), 0700u);
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    EXPECT_EQ(readFile(keyPath()), rawKey);
    EXPECT_EQ(rawKey.size(), 32u);
    EXPECT_EQ(readFile(certificatePath()), der);
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(CertificateAuthority::caDirectory()),
                            std::filesystem::directory_iterator()),
              2);

    CertificateAuthority reloaded;
    EXPECT_EQ(reloaded.caCertificateDER(), der);
    EXPECT_EQ(reloaded.caCertificateFingerprint(), fingerprint);
    EXPECT_EQ(reloaded.caPrivateKey().rawRepresentation(), rawKey);
}

TEST(CertificateAuthorityTest, LoadingTightensLoosenedPermissions) {
    TemporaryDataHome home;
    { CertificateAuthority authority; }
    ASSERT_EQ(::chmod(CertificateAuthority::caDirectory().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
    CertificateAuthority reloaded;
    EXPECT_EQ(modeOf(CertificateAuthority::caDirectory()), 0700u);
    EXPECT_EQ(modeOf(keyPath()), 0600u);
}

TEST(CertificateAuthorityTest, RootProfileAsOpenSSLShowsIt) {
    TemporaryDataHome home;
    double before = std::floor(Date::now().unixTime());
    CertificateAuthority authority;
    double after = std::ceil(Date::now().unixTime());
    std::string text = opensslText(home.path(), authority.caCertificateDER());

    expectInOrder(text, {"Version: 3 (0x2)", "Serial Number:", "Signature Algorithm: ecdsa-with-SHA256",
                         "Issuer: CN = Vyre Development CA, O = Vyre", "Validity", "Not Before:", "Not After :",
                         "Subject: CN = Vyre Development CA, O = Vyre", "Public Key Algorithm: id-ecPublicKey",
                         "ASN1 OID: prime256v1", "X509v3 extensions:", "X509v3 Basic Constraints: critical",
                         "CA:TRUE", "X509v3 Key Usage:", "Certificate Sign, CRL Sign",
                         "Signature Algorithm: ecdsa-with-SHA256"});
    for (const char* absent : {"pathlen", "Subject Key Identifier", "Authority Key Identifier", "Digital Signature",
                               "Key Usage: critical"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }

    X509* x509 = authority.caCertificate().x509();
    ASSERT_EQ(X509_get_ext_count(x509), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x509, 0))), NID_basic_constraints);
    EXPECT_EQ(hex(asn1Bytes(X509_EXTENSION_get_data(X509_get_ext(x509, 0)))), "30030101ff");
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x509, 1))), NID_key_usage);
    EXPECT_EQ(hex(asn1Bytes(X509_EXTENSION_get_data(X509_get_ext(x509, 1)))), "03020106");
    EXPECT_FALSE(X509_EXTENSION_get_critical(X509_get_ext(x509, 1)));
    // Both name attributes are UTF8Strings.
    X509_NAME* subject = X509_get_subject_name(x509);
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))), V_ASN1_UTF8STRING);
    }
    // A positive serial of at most 20 bytes.
    auto serial = asn1Bytes(X509_get0_serialNumber(x509));
    EXPECT_GE(serial.size(), 1u);
    EXPECT_LE(serial.size(), 20u);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_serialNumber(x509)), V_ASN1_INTEGER);

    auto [notBefore, notBeforeIsUTC] = certificateTime(X509_get0_notBefore(x509));
    auto [notAfter, notAfterIsUTC] = certificateTime(X509_get0_notAfter(x509));
    EXPECT_TRUE(notBeforeIsUTC);
    EXPECT_TRUE(notAfterIsUTC);
    double created = static_cast<double>(notBefore) + 86400;
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(static_cast<double>(notAfter), addingCalendarYears(created, 10));
}

TEST(CertificateAuthorityTest, PEMAndFingerprintAgreeWithOpenSSL) {
    TemporaryDataHome home;
    CertificateAuthority authority;
    std::string pem = authority.caCertificatePEM();
    ASSERT_GT(authority.caCertificateDER().size(), 48u);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
    std::string body = pem.substr(28, pem.size() - 28 - 27);
    std::size_t lines = 0;
    for (std::size_t start = 0; start <= body.size(); ++lines) {
        auto end = body.find("\r\n", start);
        std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(line.size(), 64u);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        if (end == std::string::npos) break;
        EXPECT_EQ(line.size(), 64u);
        start = end + 2;
    }
    EXPECT_GT(lines, 1u);

    auto file = home.path() / "root.pem";
    writeFileAtomically(file, pem, 0644);
    auto [status, output] = runCommand("openssl x509 -noout -fingerprint -sha256 -in '" + file.string() + "' 2>&1");
    ASSERT_EQ(status, 0) << output;
    std::string expected = output.substr(output.find('=') + 1);
    expected.erase(std::remove_if(expected.begin(), expected.end(), [](char c) { return c == ':' || c == '\n'; }),
                   expected.end());
    EXPECT_EQ(authority.caCertificateFingerprint(), expected);
    EXPECT_TRUE(std::regex_match(authority.caCertificateFingerprint(), std::regex("[0-9A-F]{64}")));
}

// What a load does with the files it finds.
TEST(CertificateAuthorityTest, StoredFilesTakeTheRightPath) {
    enum class Outcome { loads, replaced, refused };
    struct Case {
        const char* name;
        std::function<void()> store;
        Outcome outcome;
        CALoadError::Case error = CALoadError::Case::notSelfSigned;
    };
    auto sound = [] {
        auto key = P256SigningKey::generate();
        return std::pair{key.rawRepresentation(), craftRoot(key)};
    };
    const std::vector<Case> cases = {
        {"no folder", [] {}, Outcome::replaced},
        {"only the certificate", [&] { storeFiles(std::nullopt, sound().second); }, Outcome::replaced},
        {"only the key", [&] { storeFiles(sound().first, std::nullopt); }, Outcome::replaced},
        {"31-byte key", [&] { auto [k, c] = sound(); storeFiles(k.substr(1), c); }, Outcome::replaced},
        {"empty key", [&] { storeFiles("", sound().second); }, Outcome::replaced},
        {"zero scalar", [&] { storeFiles(std::string(32, '\0'), sound().second); }, Outcome::replaced},
        {"scalar above the order", [&] { storeFiles(std::string(32, '\xff'), sound().second); }, Outcome::replaced},
        {"certificate not DER", [&] { storeFiles(sound().first, "not a certificate"); }, Outcome::replaced},
        {"bytes after the certificate", [&] { auto [k, c] = sound(); storeFiles(k, c + '\0'); }, Outcome::replaced},
        {"issuer differs, subject wrong too", root([](auto& f) {
             f.subject = nameOf({{kOIDCommonName, "Other"}});
             f.issuer = CertificateAuthority::caSubject();
         }),
         Outcome::refused, CALoadError::Case::notSelfSigned},
        {"organization missing",
         root([](auto& f) { f.subject = f.issuer = nameOf({{kOIDCommonName, "Vyre Development CA"}}); }),
         Outcome::refused, CALoadError::Case::subjectMismatch},
        {"other common name", root([](auto& f) {
             f.subject = f.issuer = nameOf({{kOIDCommonName, "Vyre Development CA 2"}, {kOIDOrganizationName, "Vyre"}});
         }),
         Outcome::refused, CALoadError::Case::subjectMismatch},
        {"attributes swapped", root([](auto& f) {
             f.subject = f.issuer = nameOf({{kOIDOrganizationName, "Vyre"}, {kOIDCommonName, "Vyre Development CA"}});
         }),
         Outcome::refused, CALoadError::Case::subjectMismatch},
        {"no basic constraints", root([](auto& f) { f.extensions = {keyUsageExtension(kKeyUsageKeyCertSign)}; }),
         Outcome::refused, CALoadError::Case::notCertificateAuthority},
        {"cA false", root([](auto& f) { f.extensions[0] = basicConstraintsExtension(false); }), Outcome::refused,
         CALoadError::Case::notCertificateAuthority},
        {"key of another root",
         [] {
             auto other = P256SigningKey::generate();
             storeFiles(P256SigningKey::generate().rawRepresentation(), craftRoot(other));
         },
         Outcome::refused, CALoadError::Case::keyMismatch},
        {"expired root", root([](auto& f) {
             f.notBefore = Date::now().unixTime() - 20 * 86400;
             f.notAfter = Date::now().unixTime() - 10 * 86400;
         }),
         Outcome::loads},
        {"broken signature",
         [] {
             auto key = P256SigningKey::generate();
             std::string der = craftRoot(key);
             der[der.size() - 5] ^= 0x01;  // inside the signature's last integer
             storeFiles(key.rawRepresentation(), der);
         },
         Outcome::loads},
    };

    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TemporaryDataHome home;
        test.store();
        std::optional<std::string> keyBefore, certificateBefore;
        if (std::filesystem::exists(keyPath())) keyBefore = readFile(keyPath());
        if (std::filesystem::exists(certificatePath())) certificateBefore = readFile(certificatePath());

        switch (test.outcome) {
        case Outcome::refused:
            try {
                CertificateAuthority authority;
                ADD_FAILURE() << "loaded";
            } catch (const CALoadError& error) {
                EXPECT_EQ(error, CALoadError(test.error)) << error.what();
            }
            EXPECT_EQ(readFile(keyPath()), keyBefore);
            EXPECT_EQ(readFile(certificatePath()), certificateBefore);
            break;
        case Outcome::loads: {
            CertificateAuthority authority;
            EXPECT_EQ(authority.caCertificateDER(), certificateBefore);
            EXPECT_EQ(authority.caPrivateKey().rawRepresentation(), keyBefore);
            break;
        }
        case Outcome::replaced: {
            CertificateAuthority authority;
            EXPECT_NE(authority.caCertificateDER(), certificateBefore);
            EXPECT_EQ(readFile(certificatePath()), authority.caCertificateDER());
            EXPECT_EQ(readFile(keyPath()), authority.caPrivateKey().rawRepresentation());
            EXPECT_EQ(modeOf(keyPath()), 0600u);
            CertificateAuthority reloaded;
            EXPECT_EQ(reloaded.caCertificateFingerprint(), authority.caCertificateFingerprint());
            break;
        }
        }
    }
}

// Only a missing or malformed root may be replaced: a file that exists but
// cannot be read fails the load and stays.
TEST(CertificateAuthorityTest, UnreadableFileFailsTheLoadAndChangesNothing) {
    for (bool keyUnreadable : {true, false}) {
        SCOPED_TRACE(keyUnreadable ? "key" : "certificate");
        TemporaryDataHome home;
        std::string der;
        {
            CertificateAuthority authority;
            der = authority.caCertificateDER();
        }
        auto blocked = keyUnreadable ? keyPath() : certificatePath();
        std::string kept = readFile(keyUnreadable ? certificatePath() : keyPath());
        std::filesystem::remove(blocked);
        std::filesystem::create_directory(blocked);  // reading it fails with EISDIR
        try {
            CertificateAuthority authority;
            ADD_FAILURE() << "loaded";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::is_a_directory) << error.what();
        }
        EXPECT_TRUE(std::filesystem::is_directory(blocked));
        EXPECT_EQ(readFile(keyUnreadable ? certificatePath() : keyPath()), kept);
    }
}

TEST(CertificateAuthorityTest, FolderThatCannotBeCreatedFailsWithoutWriting) {
    TemporaryDataHome home;
    writeFileAtomically(home.path() / "Vyre", "a file, not a folder", 0644);
    EXPECT_THROW(CertificateAuthority(), std::system_error);
    EXPECT_EQ(readFile(home.path() / "Vyre"), "a file, not a folder");
}

TEST(CertificateAuthorityTest, RemoveStoredCADeletesBothFilesAndLeavesTheLiveAuthority) {
    TemporaryDataHome home;
    CertificateAuthority authority;
    CertificateAuthority::removeStoredCA();
    EXPECT_FALSE(std::filesystem::exists(keyPath()));
    EXPECT_FALSE(std::filesystem::exists(certificatePath()));
    CertificateAuthority::removeStoredCA();  // nothing left: still no error
    EXPECT_NO_THROW(authority.generateLeafCertificate("example.com"));
    CertificateAuthority fresh;
    EXPECT_NE(fresh.caCertificateFingerprint(), authority.caCertificateFingerprint());
}

TEST(CertificateAuthorityTest, LoadErrorTexts) {
    using C = CALoadError::Case;
    EXPECT_STREQ(CALoadError(C::notSelfSigned).what(), "Stored CA certificate is not self-signed.");
    EXPECT_EQ(CALoadError(C::subjectMismatch).errorDescription(), "Stored CA certificate has an unexpected subject.");
    EXPECT_EQ(CALoadError(C::notCertificateAuthority).errorDescription(),
              "Stored CA certificate is missing the certificate-authority constraint.");
    EXPECT_EQ(CALoadError(C::keyMismatch).errorDescription(),
              "Stored CA private key does not match the stored certificate.");
    for (auto value : {C::notSelfSigned, C::subjectMismatch, C::notCertificateAuthority, C::keyMismatch}) {
        EXPECT_EQ(CALoadError(value).recoverySuggestion().size(), 320u);
        EXPECT_EQ(CALoadError(value).recoverySuggestion(), CALoadError(C::keyMismatch).recoverySuggestion());
    }
}
