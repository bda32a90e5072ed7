#include "ProxyEngine/Certificates/X509Encoding.hpp"

#include <arpa/inet.h>
#include <openssl/bytestring.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "ProxyEngine/Certificates/CryptoError.hpp"

namespace vyre {

namespace {

constexpr std::string_view kOIDBasicConstraints = "2.5.29.19";
constexpr std::string_view kOIDKeyUsage = "2.5.29.15";
constexpr std::string_view kOIDExtendedKeyUsage = "2.5.29.37";
constexpr std::string_view kOIDSubjectAltName = "2.5.29.17";
constexpr std::string_view kOIDAuthorityKeyIdentifier = "2.5.29.35";
constexpr std::string_view kOIDServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view kOIDECDSAWithSHA256 = "1.2.840.10045.4.3.2";

constexpr unsigned kTagDNSName = CBS_ASN1_CONTEXT_SPECIFIC | 2;
constexpr unsigned kTagIPAddress = CBS_ASN1_CONTEXT_SPECIFIC | 7;
constexpr unsigned kTagKeyIdentifier = CBS_ASN1_CONTEXT_SPECIFIC | 0;
constexpr unsigned kTagVersion = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
constexpr unsigned kTagExtensions = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 3;

// A CBB that throws instead of returning zero.
class DERWriter {
public:
    DERWriter() {
        if (!CBB_init(cbb_.get(), 256)) fail();
    }
    CBB* root() { return cbb_.get(); }
    std::string finish() {
        uint8_t* bytes = nullptr;
        std::size_t length = 0;
        if (!CBB_finish(cbb_.get(), &bytes, &length)) fail();
        bssl::UniquePtr<uint8_t> owned(bytes);
        return std::string(reinterpret_cast<const char*>(bytes), length);
    }
    [[noreturn]] static void fail() { throwCryptoError("cannot encode certificate"); }

private:
    bssl::ScopedCBB cbb_;
};

void check(int ok) {
    if (!ok) DERWriter::fail();
}

void addBytes(CBB* cbb, std::string_view bytes) {
    check(CBB_add_bytes(cbb, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void addOID(CBB* cbb, std::string_view dotted) {
    CBB oid;
    check(CBB_add_asn1(cbb, &oid, CBS_ASN1_OBJECT));
    check(CBB_add_asn1_oid_from_text(&oid, dotted.data(), dotted.size()));
    check(CBB_flush(cbb));
}

void addTagged(CBB* cbb, unsigned tag, std::string_view contents) {
    CBB child;
    check(CBB_add_asn1(cbb, &child, tag));
    addBytes(&child, contents);
    check(CBB_flush(cbb));
}

void addAlgorithmIdentifier(CBB* cbb) {
    CBB algorithm;
    check(CBB_add_asn1(cbb, &algorithm, CBS_ASN1_SEQUENCE));
    addOID(&algorithm, kOIDECDSAWithSHA256);  // no parameters for ECDSA
    check(CBB_flush(cbb));
}

// A positive INTEGER from big-endian magnitude bytes.
void addPositiveInteger(CBB* cbb, std::string_view magnitude) {
    while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
    std::string contents;
    if (magnitude.empty() || (static_cast<uint8_t>(magnitude.front()) & 0x80)) contents += '\0';
    contents += magnitude;
    addTagged(cbb, CBS_ASN1_INTEGER, contents);
}

// RFC 5280: UTCTime for 1950 to 2049, GeneralizedTime otherwise; whole seconds.
void addTime(CBB* cbb, double unixTime) {
    std::time_t seconds = static_cast<std::time_t>(std::llround(unixTime));
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc)) throw std::invalid_argument("certificate time out of range");
    int year = utc.tm_year + 1900;
    char text[32];
    if (year >= 1950 && year <= 2049) {
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, utc.tm_mon + 1, utc.tm_mday,
                      utc.tm_hour, utc.tm_min, utc.tm_sec);
        addTagged(cbb, CBS_ASN1_UTCTIME, text);
    } else {
        if (year < 0 || year > 9999) throw std::invalid_argument("certificate time out of range");
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, utc.tm_mon + 1, utc.tm_mday,
                      utc.tm_hour, utc.tm_min, utc.tm_sec);
        addTagged(cbb, CBS_ASN1_GENERALIZEDTIME, text);
    }
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && isLeapYear(year) ? 29 : kDays[month];
}

template <class Adjust>
double addingLocalCalendar(double unixTime, Adjust adjust) {
    double whole = std::floor(unixTime);
    std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) throw std::invalid_argument("date out of range");
    adjust(local);
    local.tm_isdst = -1;  // the wall-clock time, whatever the offset on that day
    std::time_t moved = std::mktime(&local);
    return static_cast<double>(moved) + (unixTime - whole);
}

}  // namespace

std::string encodeDistinguishedName(const std::vector<X509NameAttribute>& attributes) {
    DERWriter writer;
    CBB name;
    check(CBB_add_asn1(writer.root(), &name, CBS_ASN1_SEQUENCE));
    for (const auto& attribute : attributes) {
        CBB rdn, pair;
        check(CBB_add_asn1(&name, &rdn, CBS_ASN1_SET));
        check(CBB_add_asn1(&rdn, &pair, CBS_ASN1_SEQUENCE));
        addOID(&pair, attribute.oid);
        addTagged(&pair, CBS_ASN1_UTF8STRING, attribute.value);
        check(CBB_flush(&name));
    }
    return writer.finish();
}

X509Extension basicConstraintsExtension(bool isCertificateAuthority) {
    DERWriter writer;
    CBB constraints;
    check(CBB_add_asn1(writer.root(), &constraints, CBS_ASN1_SEQUENCE));
    if (isCertificateAuthority) check(CBB_add_asn1_bool(&constraints, 1));  // FALSE is the default: omitted
    return {std::string(kOIDBasicConstraints), true, writer.finish()};
}

X509Extension keyUsageExtension(uint8_t bits) {
    if (bits == 0) throw std::invalid_argument("key usage without bits");
    uint8_t unused = 0;
    while (!(bits & (1u << unused))) ++unused;
    DERWriter writer;
    const char contents[] = {static_cast<char>(unused), static_cast<char>(bits)};
    addTagged(writer.root(), CBS_ASN1_BITSTRING, std::string_view(contents, 2));
    return {std::string(kOIDKeyUsage), false, writer.finish()};
}

X509Extension serverAuthExtension() {
    DERWriter writer;
    CBB purposes;
    check(CBB_add_asn1(writer.root(), &purposes, CBS_ASN1_SEQUENCE));
    addOID(&purposes, kOIDServerAuth);
    return {std::string(kOIDExtendedKeyUsage), false, writer.finish()};
}

X509Extension subjectAltNameExtension(std::string_view host) {
    std::string literal(host);
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    unsigned char address[16];
    std::string_view entry;
    unsigned tag = kTagIPAddress;
    if (inet_pton(AF_INET, literal.c_str(), address) == 1) {
        entry = std::string_view(reinterpret_cast<const char*>(address), 4);
    } else if (inet_pton(AF_INET6, literal.c_str(), address) == 1) {
        entry = std::string_view(reinterpret_cast<const char*>(address), 16);
    } else {
        for (char c : host) {
            if (static_cast<unsigned char>(c) >= 0x80) throw std::invalid_argument("host name is not ASCII");
        }
        tag = kTagDNSName;
        entry = host;
    }
    DERWriter writer;
    CBB names;
    check(CBB_add_asn1(writer.root(), &names, CBS_ASN1_SEQUENCE));
    addTagged(&names, tag, entry);
    return {std::string(kOIDSubjectAltName), false, writer.finish()};
}

X509Extension authorityKeyIdentifierExtension(std::string_view keyIdentifier) {
    DERWriter writer;
    CBB identifier;
    check(CBB_add_asn1(writer.root(), &identifier, CBS_ASN1_SEQUENCE));
    addTagged(&identifier, kTagKeyIdentifier, keyIdentifier);
    return {std::string(kOIDAuthorityKeyIdentifier), false, writer.finish()};
}

std::string signCertificate(const X509CertificateFields& fields, const P256SigningKey& issuerKey) {
    DERWriter tbsWriter;
    CBB tbs, version, validity, extensions, list;
    check(CBB_add_asn1(tbsWriter.root(), &tbs, CBS_ASN1_SEQUENCE));
    check(CBB_add_asn1(&tbs, &version, kTagVersion));
    check(CBB_add_asn1_uint64(&version, 2));  // v3
    addPositiveInteger(&tbs, fields.serialNumber);
    addAlgorithmIdentifier(&tbs);
    addBytes(&tbs, fields.issuer);
    check(CBB_add_asn1(&tbs, &validity, CBS_ASN1_SEQUENCE));
    addTime(&validity, fields.notBefore);
    addTime(&validity, fields.notAfter);
    addBytes(&tbs, fields.subject);
    addBytes(&tbs, fields.subjectPublicKeyInfo);
    if (!fields.extensions.empty()) {
        check(CBB_add_asn1(&tbs, &extensions, kTagExtensions));
        check(CBB_add_asn1(&extensions, &list, CBS_ASN1_SEQUENCE));
        for (const auto& extension : fields.extensions) {
            CBB entry;
            check(CBB_add_asn1(&list, &entry, CBS_ASN1_SEQUENCE));
            addOID(&entry, extension.oid);
            if (extension.critical) check(CBB_add_asn1_bool(&entry, 1));  // FALSE is the default: omitted
            addTagged(&entry, CBS_ASN1_OCTETSTRING, extension.value);
            check(CBB_flush(&list));
        }
    }
    std::string toBeSigned = tbsWriter.finish();
    std::string signature = issuerKey.signatureForSHA256(toBeSigned);

    DERWriter writer;
    CBB certificate, bits;
    check(CBB_add_asn1(writer.root(), &certificate, CBS_ASN1_SEQUENCE));
    addBytes(&certificate, toBeSigned);
    addAlgorithmIdentifier(&certificate);
    check(CBB_add_asn1(&certificate, &bits, CBS_ASN1_BITSTRING));
    check(CBB_add_u8(&bits, 0));  // no unused bits
    addBytes(&bits, signature);
    return writer.finish();
}

std::string randomSerialNumber() {
    uint8_t bytes[20];
    RAND_bytes(bytes, sizeof bytes);
    std::string_view view(reinterpret_cast<const char*>(bytes), sizeof bytes);
    while (!view.empty() && view.front() == '\0') view.remove_prefix(1);
    return std::string(view);
}

double addingCalendarYears(double unixTime, int years) {
    return addingLocalCalendar(unixTime, [years](std::tm& date) {
        date.tm_year += years;
        int lastDay = daysInMonth(date.tm_year + 1900, date.tm_mon);
        if (date.tm_mday > lastDay) date.tm_mday = lastDay;
    });
}

double addingCalendarDays(double unixTime, int days) {
    return addingLocalCalendar(unixTime, [days](std::tm& date) { date.tm_mday += days; });
}

}  // namespace vyre
