#include <gtest/gtest.h>

#include "CertificateTestSupport.hpp"
#include "ProxyEngine/Certificates/CertPathMatcher.hpp"
#include "ProxyEngine/Certificates/CertificateExporter.hpp"

using namespace vyre;
using namespace vyre::support;

TEST(CertPathMatcherTest, RecognisesTheDownloadPaths) {
    struct Case {
        std::string target;
        int port;
        std::optional<std::string_view> expected;
    };
    const std::vector<Case> cases = {
        {"/cert", 9090, "/cert"},
        {"/ca.pem", 9090, "/ca.pem"},
        {"/ca.crt", 9090, "/ca.crt"},
        {"/cert?download=1", 9090, "/cert"},
        {"?/ca.pem", 9090, "/ca.pem"},
        {"?" "?/ca.crt?x", 9090, "/ca.crt"},
        {"/CERT", 9090, std::nullopt},
        {"/cert/", 9090, std::nullopt},
        {"/ca.der", 9090, std::nullopt},
        {"/", 9090, std::nullopt},
        {"", 9090, std::nullopt},
        {"?", 9090, std::nullopt},
        // Absolute form: only with an explicit port equal to the listener's.
        {"http://anything.example:9090/ca.crt", 9090, "/ca.crt"},
        {"http://192.168.1.20:9091/ca.crt", 9091, "/ca.crt"},
        {"https://[::1]:9090/cert", 9090, "/cert"},
        {"http://anything.example/ca.crt", 9090, std::nullopt},
        {"http://anything.example:80/ca.crt", 9090, std::nullopt},
        {"http://anything.example:9090/ca.pem?x=1#top", 9090, "/ca.pem"},
        {"http://anything.example:9090/%63a.pem", 9090, "/ca.pem"},
        {"http://anything.example:9090/CA.PEM", 9090, std::nullopt},
        {"http://anything.example:9090", 9090, std::nullopt},
        {"http://anything.example:9090/index.html", 9090, std::nullopt},
        {"http://anything.example:99999/ca.crt", 9090, std::nullopt},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(CertPathMatcher::match(test.target, test.port), test.expected)
            << "\"" << test.target << "\" on " << test.port;
    }
}

TEST(CertificateExporterTest, ExportsTheAuthoritysForms) {
    TemporaryDataHome home;
    auto authority = std::make_shared<const CertificateAuthority>();
    CertificateExporter exporter(authority);
    EXPECT_EQ(exporter.exportPEM(), authority->caCertificatePEM());
    EXPECT_EQ(exporter.exportDER(), authority->caCertificateDER());

    // What a client downloads parses and passes as a root on its own.
    writeFileAtomically(home.path() / "root.pem", exporter.exportPEM(), 0644);
    writeFileAtomically(home.path() / "root.crt", exporter.exportDER(), 0644);
    auto [status, output] = runCommand("openssl verify -CAfile '" + (home.path() / "root.pem").string() + "' '" +
                                       (home.path() / "root.pem").string() + "' 2>&1");
    EXPECT_EQ(status, 0) << output;
    auto [derStatus, derText] =
        runCommand("openssl x509 -inform DER -noout -subject -in '" + (home.path() / "root.crt").string() + "' 2>&1");
    EXPECT_EQ(derStatus, 0) << derText;
    EXPECT_NE(derText.find("CN = Vyre Development CA, O = Vyre"), std::string::npos) << derText;
}
