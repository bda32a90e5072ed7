#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ProxyEngine/Certificates/P256SigningKey.hpp"

// DER encoding of the certificates the authority issues. Built by hand rather
// than through BoringSSL's X509 setters so that every byte of the profile
// (extension order, empty basicConstraints, bit-string padding) is explicit.

namespace vyre {

inline constexpr std::string_view kOIDCommonName = "2.5.4.3";
inline constexpr std::string_view kOIDOrganizationName = "2.5.4.10";

// One attribute of a distinguished name; the value is written as a UTF8String.
struct X509NameAttribute {
    std::string oid;  // dotted text
    std::string value;
};

// The DER Name with one relative distinguished name per attribute, in order.
std::string encodeDistinguishedName(const std::vector<X509NameAttribute>& attributes);

struct X509Extension {
    std::string oid;  // dotted text
    bool critical = false;
    std::string value;  // DER carried inside the extnValue OCTET STRING
};

// basicConstraints without pathLenConstraint; cA FALSE is the empty SEQUENCE.
X509Extension basicConstraintsExtension(bool isCertificateAuthority);
// keyUsage as a one-byte bit string (bit 0 is 0x80), trailing zero bits unused.
X509Extension keyUsageExtension(uint8_t bits);
inline constexpr uint8_t kKeyUsageDigitalSignature = 0x80;
inline constexpr uint8_t kKeyUsageKeyCertSign = 0x04;
inline constexpr uint8_t kKeyUsageCRLSign = 0x02;
// extKeyUsage with serverAuth only.
X509Extension serverAuthExtension();
// subjectAltName with one entry for `host`: an iPAddress for an IPv4 or IPv6
// literal (brackets allowed), else a dNSName. Throws std::invalid_argument
// when a DNS name is not ASCII.
X509Extension subjectAltNameExtension(std::string_view host);
// authorityKeyIdentifier with keyIdentifier only.
X509Extension authorityKeyIdentifierExtension(std::string_view keyIdentifier);

struct X509CertificateFields {
    std::string serialNumber;  // big-endian magnitude
    std::string issuer;        // DER Name
    double notBefore = 0;      // Unix seconds; encoded rounded to whole seconds
    double notAfter = 0;
    std::string subject;               // DER Name
    std::string subjectPublicKeyInfo;  // DER
    std::vector<X509Extension> extensions;
};

// A v3 certificate over `fields`, signed by `issuerKey` with ecdsa-with-SHA256; DER.
std::string signCertificate(const X509CertificateFields& fields, const P256SigningKey& issuerKey);

// 20 bytes from the secure random generator with leading zero bytes removed.
std::string randomSerialNumber();

// `unixTime` moved by whole years and days on the local calendar, as a
// calendar adds components: the wall-clock time stays, and a day that the
// target month lacks (29 February) becomes its last day.
double addingCalendarYears(double unixTime, int years);
double addingCalendarDays(double unixTime, int days);

}  // namespace vyre
