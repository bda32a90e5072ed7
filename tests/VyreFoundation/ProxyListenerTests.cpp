#include <gtest/gtest.h>

#include "FoundationTestSupport.hpp"
#include "ProxyEngine/Certificates/CertificateAuthority.hpp"
#include "ProxyEngine/Certificates/CertificateTestSupport.hpp"
#include "VyreFoundation/Client/ProxyListener.hpp"

namespace vyre {
namespace {

using testing::decodeFailure;
using testing::roundTrip;

ProxyListener runningListener() {
    ProxyListener listener;
    listener.bound = ProxyEndpoint{"0.0.0.0", 9090};
    listener.advertised = ProxyEndpoint{"192.168.1.20", 9090};
    listener.configuration = ProxyConfiguration::coreDefault();
    listener.certificate = ProxyCertificate{SharedBytes::copying(std::string("\x30\x82\x01\x0a/cert", 9))};
    listener.generation = 3;
    return listener;
}

TEST(ProxyListener, JSONFormLeavesOutAbsentParts) {
    EXPECT_EQ(encodeJSON(ProxyListener{}), R"({"generation":0})");
    EXPECT_EQ(decodeJSON<ProxyListener>(R"({"generation":0})"), ProxyListener{});
    EXPECT_FALSE(ProxyListener{}.isListening());
    EXPECT_EQ(decodeJSON<ProxyListener>(R"({"bound":null,"advertised":null,"generation":7,"extra":[]})").generation, 7u);

    const ProxyListener listener = runningListener();
    EXPECT_TRUE(listener.isListening());
    EXPECT_EQ(encodeJSON(listener),
              R"({"bound":{"host":"0.0.0.0","port":9090},"advertised":{"host":"192.168.1.20","port":9090},)"
              R"("configuration":{"port":9090,"bindAddress":"0.0.0.0","mitmEnabled":true,"maxBodyCaptureSize":10485760,)"
              R"("inspectedHosts":[],"maxPortRetries":10},"certificate":{"der":"MIIBCi9jZXJ0"},"generation":3})");
    EXPECT_EQ(roundTrip(listener), listener);

    std::string withoutGeneration = encodeJSON(listener);
    withoutGeneration.replace(withoutGeneration.find("\"generation\""), 1, "\"x");
    EXPECT_EQ(decodeFailure<ProxyListener>(withoutGeneration).kind(), JSONDecodeError::Kind::keyNotFound);
    EXPECT_EQ(decodeFailure<ProxyListener>(R"({"certificate":{},"generation":1})").kind(), JSONDecodeError::Kind::keyNotFound);

    ProxyListener later = listener;
    later.generation = 4;
    EXPECT_NE(later, listener);
}

TEST(ProxyCertificate, PEMLinesAndFingerprint) {
    const struct {
        std::size_t size;
        std::vector<std::size_t> lineLengths;
    } cases[] = {{0, {}}, {48, {64}}, {49, {64, 4}}, {96, {64, 64}}, {100, {64, 64, 8}}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.size);
        const ProxyCertificate certificate{SharedBytes(std::string(test.size, '\x5a'))};
        const std::string pem = certificate.pem();
        ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
        ASSERT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
        const std::string body = pem.substr(28, pem.size() - 28 - 27);
        std::vector<std::size_t> lengths;
        for (std::size_t start = 0; start < body.size();) {
            const std::size_t end = std::min(body.find("\r\n", start), body.size());
            lengths.push_back(end - start);
            start = end + 2;
        }
        EXPECT_EQ(lengths, test.lineLengths);
        EXPECT_EQ(certificate.fingerprint().size(), 64u);
        EXPECT_EQ(certificate.fingerprint().find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
    const support::TemporaryDataHome dataHome;
    const CertificateAuthority authority;
    const auto root = ProxyCertificate::of(authority);
    EXPECT_EQ(root.der.view(), authority.caCertificateDER());
    EXPECT_EQ(root.pem(), authority.caCertificatePEM());
    EXPECT_EQ(root.fingerprint(), authority.caCertificateFingerprint());

    EXPECT_EQ(ProxyCertificate{}.pem(), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(ProxyCertificate{}.fingerprint(), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

}  // namespace
}  // namespace vyre
