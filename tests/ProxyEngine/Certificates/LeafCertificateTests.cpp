#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cmath>

#include "CertificateTestSupport.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "ProxyEngine/Certificates/CertificateAuthority.hpp"

using namespace vyre;
using namespace vyre::support;

namespace {

class LeafCertificateTest : public ::testing::Test {
protected:
    TemporaryDataHome home;
    CertificateAuthority authority;

    // Writes the root and `leaf` as PEM files and runs `openssl verify` with `options`.
    vyre::testing::CommandResult verify(const Certificate& leaf, const std::string& options) {
        writeFileAtomically(home.path() / "root.pem", authority.caCertificatePEM(), 0644);
        writeFileAtomically(home.path() / "leaf.pem", leaf.pemRepresentation(), 0644);
        return runCommand("openssl verify -CAfile '" + (home.path() / "root.pem").string() + "' " + options + " '" +
                          (home.path() / "leaf.pem").string() + "' 2>&1");
    }
};

std::string sha1(const std::string& bytes) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

TEST_F(LeafCertificateTest, ProfileAsOpenSSLShowsItAndChainsToTheRoot) {
    auto leaf = authority.generateLeafCertificate("api.example.com");
    std::string text = opensslText(home.path(), leaf.certificate.derRepresentation());
    expectInOrder(text, {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                         "Issuer: CN = Vyre Development CA, O = Vyre", "Not Before:", "Not After :",
                         "Subject: CN = api.example.com, O = Vyre", "id-ecPublicKey", "prime256v1",
                         "X509v3 Basic Constraints: critical", "CA:FALSE", "X509v3 Key Usage:", "Digital Signature",
                         "X509v3 Extended Key Usage:", "TLS Web Server Authentication",
                         "X509v3 Subject Alternative Name:", "DNS:api.example.com",
                         "X509v3 Authority Key Identifier:", "Signature Algorithm: ecdsa-with-SHA256"});
    for (const char* absent : {"Subject Key Identifier", "IP Address", "Key Usage: critical", "Certificate Sign",
                               "DirName", "serial:"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }

    auto [status, output] = verify(leaf.certificate, "-purpose sslserver -verify_hostname api.example.com");
    EXPECT_EQ(status, 0) << output;
    auto [wrongStatus, wrongOutput] = verify(leaf.certificate, "-verify_hostname other.example.com");
    EXPECT_NE(wrongStatus, 0) << wrongOutput;
}

TEST_F(LeafCertificateTest, ExtensionsAreEncodedExactly) {
    auto leaf = authority.generateLeafCertificate("a.test");
    X509* x509 = leaf.certificate.x509();
    const std::string keyIdentifier = sha1(authority.caPrivateKey().publicKeyRawRepresentation());
    struct Expected {
        int nid;
        bool critical;
        std::string value;
    };
    const std::vector<Expected> expected = {
        {NID_basic_constraints, true, "3000"},
        {NID_key_usage, false, "03020780"},
        {NID_ext_key_usage, false, "300a06082b06010505070301"},
        {NID_subject_alt_name, false, "3008820661" "2e74657374"},
        {NID_authority_key_identifier, false, "30168014" + hex(keyIdentifier)},
    };
    ASSERT_EQ(X509_get_ext_count(x509), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        X509_EXTENSION* extension = X509_get_ext(x509, static_cast<int>(i));
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), expected[i].nid);
        EXPECT_EQ(X509_EXTENSION_get_critical(extension) == 1, expected[i].critical);
        EXPECT_EQ(hex(asn1Bytes(X509_EXTENSION_get_data(extension))), expected[i].value);
    }
    // Over the 64 coordinate bytes, not the 65-byte uncompressed point.
    EXPECT_NE(keyIdentifier, sha1("\x04" + authority.caPrivateKey().publicKeyRawRepresentation()));
    EXPECT_EQ(authority.caKeyIdentifier(), keyIdentifier);

    // Issuer copied from the root; the leaf key is the certificate's key.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x509), X509_get_subject_name(authority.caCertificate().x509())), 0);
    bssl::UniquePtr<EVP_PKEY> publicKey(X509_get_pubkey(x509));
    EXPECT_TRUE(leaf.privateKey.hasPublicKey(publicKey.get()));
    EXPECT_FALSE(authority.caPrivateKey().hasPublicKey(publicKey.get()));
}

TEST_F(LeafCertificateTest, HostTextIsUsedUnchanged) {
    struct Case {
        std::string host;
        std::string commonName;
        std::string alternativeName;
        std::string verifyOption;
    };
    const std::vector<Case> cases = {
        {"API.Example.COM", "CN = API.Example.COM", "DNS:API.Example.COM", "-verify_hostname api.example.com"},
        {"192.0.2.10", "CN = 192.0.2.10", "IP Address:192.0.2.10", "-verify_ip 192.0.2.10"},
        {"::1", "CN = ::1", "IP Address:0:0:0:0:0:0:0:1", "-verify_ip ::1"},
        {"[2001:db8::7]", "CN = [2001:db8::7]", "IP Address:2001:DB8:0:0:0:0:0:7", "-verify_ip 2001:db8::7"},
        {"localhost", "CN = localhost", "DNS:localhost", "-verify_hostname localhost"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.host);
        auto leaf = authority.generateLeafCertificate(test.host);
        std::string text = opensslText(home.path(), leaf.certificate.derRepresentation());
        expectInOrder(text, {"Subject: " + test.commonName + ", O = Vyre", "X509v3 Subject Alternative Name:",
                             test.alternativeName + "\n"});
        auto [status, output] = verify(leaf.certificate, "-purpose sslserver " + test.verifyOption);
        EXPECT_EQ(status, 0) << output;
    }
}

TEST_F(LeafCertificateTest, NonASCIIHostFailsToMint) {
    EXPECT_THROW(authority.generateLeafCertificate("b\xC3\xBC" "cher.example"), std::invalid_argument);
}

TEST_F(LeafCertificateTest, EveryLeafHasItsOwnKeyAndSerial) {
    auto first = authority.generateLeafCertificate("example.com");
    auto second = authority.generateLeafCertificate("example.com");
    EXPECT_NE(first.privateKey.rawRepresentation(), second.privateKey.rawRepresentation());
    EXPECT_NE(asn1Bytes(X509_get0_serialNumber(first.certificate.x509())),
              asn1Bytes(X509_get0_serialNumber(second.certificate.x509())));
    EXPECT_LE(asn1Bytes(X509_get0_serialNumber(first.certificate.x509())).size(), 20u);
}

TEST_F(LeafCertificateTest, ValidityIsOneCalendarDayBackAndOneYearAhead) {
    double before = std::floor(Date::now().unixTime());
    auto leaf = authority.generateLeafCertificate("example.com");
    double after = std::ceil(Date::now().unixTime());
    auto [notBefore, notBeforeIsUTC] = certificateTime(X509_get0_notBefore(leaf.certificate.x509()));
    auto [notAfter, notAfterIsUTC] = certificateTime(X509_get0_notAfter(leaf.certificate.x509()));
    EXPECT_TRUE(notBeforeIsUTC && notAfterIsUTC);
    double minted = addingCalendarDays(static_cast<double>(notBefore), 1);
    EXPECT_GE(minted, before);
    EXPECT_LE(minted, after);
    EXPECT_EQ(static_cast<double>(notAfter), addingCalendarYears(minted, 1));
}

TEST(CalendarTest, AddsComponentsOnTheLocalCalendar) {
    const char* previous = std::getenv("TZ");
    std::string saved = previous ? previous : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    auto local = [](int year, int month, int day, int hour) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_isdst = -1;
        return static_cast<double>(std::mktime(&tm));
    };
    // Across the spring change a day is 23 hours, across the autumn change 25.
    EXPECT_EQ(local(2024, 3, 10, 12) - addingCalendarDays(local(2024, 3, 10, 12), -1), 23 * 3600.0);
    EXPECT_EQ(local(2024, 11, 3, 12) - addingCalendarDays(local(2024, 11, 3, 12), -1), 25 * 3600.0);
    EXPECT_EQ(addingCalendarDays(local(2024, 3, 1, 9), -1), local(2024, 2, 29, 9));
    // The fraction of a second is kept.
    EXPECT_EQ(addingCalendarDays(local(2024, 6, 2, 9) + 0.25, -1), local(2024, 6, 1, 9) + 0.25);
    // A year from 29 February ends on 28 February.
    EXPECT_EQ(addingCalendarYears(local(2024, 2, 29, 8), 1), local(2025, 2, 28, 8));
    EXPECT_EQ(addingCalendarYears(local(2024, 2, 29, 8), 4), local(2028, 2, 29, 8));
    EXPECT_EQ(addingCalendarYears(local(2024, 7, 1, 8), 10), local(2034, 7, 1, 8));
    if (previous) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(CertificateEncodingTest, TimesUseWholeSecondsAndTheRFC5280TimeType) {
    auto key = P256SigningKey::generate();
    auto timesOf = [&](double notBefore, double notAfter) {
        X509CertificateFields fields;
        fields.serialNumber = "\x01";
        fields.issuer = fields.subject = CertificateAuthority::leafSubject("t");
        fields.notBefore = notBefore;
        fields.notAfter = notAfter;
        fields.subjectPublicKeyInfo = key.subjectPublicKeyInfo();
        auto certificate = Certificate::fromDER(signCertificate(fields, key));
        return std::pair{certificateTime(X509_get0_notBefore(certificate.x509())),
                         certificateTime(X509_get0_notAfter(certificate.x509()))};
    };
    // 2049-12-31T23:59:59Z and 2050-01-01T00:00:00Z
    auto [last, first] = timesOf(2524607999.4, 2524607999.6);
    EXPECT_EQ(last, std::pair(std::time_t(2524607999), true));
    EXPECT_EQ(first, std::pair(std::time_t(2524608000), false));
    auto [early, late] = timesOf(-631152001.0, -631152000.0);  // 1949-12-31T23:59:59Z, 1950-01-01
    EXPECT_EQ(early, std::pair(std::time_t(-631152001), false));
    EXPECT_EQ(late, std::pair(std::time_t(-631152000), true));
}

TEST(P256SigningKeyTest, RawFormRoundTripsAndKeysAreCompact) {
    // (p - 1) / 2 for P-256: a compact key's y is at most this.
    const std::string halfPrime = std::string("\x7f\xff\xff\xff\x80\x00\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00", 16) +
                                  std::string("\x00\x00\x00\x00\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 16);
    for (int i = 0; i < 16; ++i) {
        auto key = P256SigningKey::generate(true);
        EXPECT_LE(key.publicKeyRawRepresentation().substr(32), halfPrime);
        auto copy = P256SigningKey::fromRawRepresentation(key.rawRepresentation());
        EXPECT_EQ(copy.publicKeyRawRepresentation(), key.publicKeyRawRepresentation());
        EXPECT_EQ(copy.subjectPublicKeyInfo(), key.subjectPublicKeyInfo());
    }
    EXPECT_THROW(P256SigningKey::fromRawRepresentation(std::string(33, '\x01')), std::invalid_argument);
}
