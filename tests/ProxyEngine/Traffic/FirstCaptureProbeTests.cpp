#include <gtest/gtest.h>

#include "ProxyEngine/Traffic/FirstCaptureProbe.hpp"

using namespace vyre;

namespace {

const UUID kToken = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
const std::string kLower = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

}  // namespace

TEST(FirstCaptureProbe, BuildsProbeAndVerifyURLs) {
    const FirstCaptureProbe probe{kToken};
    EXPECT_EQ(probe.url(FirstCaptureProbe::Leg::https).absoluteString(),
              "https://" + std::string(FirstCaptureProbe::probeHost) + "/vyre-first-capture/" + kLower + "/https");
    EXPECT_EQ(probe.verificationURL("192.168.1.20", 9090)->absoluteString(), "http://192.168.1.20:9090/vyre/verify/" + kLower);
    EXPECT_EQ(probe.verificationURL("fe80::1%en0", 9090)->absoluteString(), "http://[fe80::1%25en0]:9090/vyre/verify/" + kLower);
    EXPECT_EQ(fromRawValue<FirstCaptureProbe::Leg>("https"), FirstCaptureProbe::Leg::https);
    EXPECT_EQ(fromRawValue<FirstCaptureProbe::Leg>("HTTP"), std::nullopt);
}

TEST(FirstCaptureProbe, RecognisesItsOwnProbeURLsOnly) {
    const FirstCaptureProbe probe{kToken};
    using Leg = FirstCaptureProbe::Leg;
    const std::string host(FirstCaptureProbe::probeHost);
    const std::string path = "/vyre-first-capture/" + kLower;
    EXPECT_TRUE(probe.matches(probe.url(Leg::http), Leg::http));
    EXPECT_TRUE(probe.matches(*URL::parse("HTTPS://" + host + path + "/https"), Leg::https));
    const struct {
        std::string url;
        Leg leg;
    } misses[] = {
        {"https://" + host + ":443" + path + "/https", Leg::https},
        {"http://" + host + path + "/http", Leg::https},
        {"http://" + host + path + "/http?x=1", Leg::http},
        {"http://" + host + path + "/http#f", Leg::http},
        {"http://u@" + host + path + "/http", Leg::http},
        {"http://other.test" + path + "/http", Leg::http},
        {"http://" + host + "/vyre-first-capture/" + UUID::random().lowercaseString() + "/http", Leg::http},
        {path + "/http", Leg::http},
    };
    for (const auto& miss : misses) EXPECT_FALSE(probe.matches(*URL::parse(miss.url), miss.leg)) << miss.url;
}

TEST(FirstCaptureProbe, RecognisesVerifyRequestsForThisListener) {
    const std::string upper = "/vyre/verify/" + kToken.uuidString();
    const struct {
        std::string target;
        std::optional<std::string> host;
        std::string localHost;
        bool recognised;
    } cases[] = {
        {upper, "127.0.0.1:9090", "127.0.0.1", true},
        {upper, "10.0.2.2:9090", "127.0.0.1", true},
        {upper, "127.0.0.1:9091", "127.0.0.1", false},
        {upper, "localhost:9090", "127.0.0.1", false},
        {upper, std::nullopt, "127.0.0.1", false},
        {upper, "127.0.0.1", "127.0.0.1", false},
        {upper + "/", "127.0.0.1:9090", "127.0.0.1", false},
        {upper + "?x", "127.0.0.1:9090", "127.0.0.1", false},
        {upper + "#x", "127.0.0.1:9090", "127.0.0.1", false},
        {"/vyre/verify/not-a-token", "127.0.0.1:9090", "127.0.0.1", false},
        {"/VYRE/verify/" + kLower, "127.0.0.1:9090", "127.0.0.1", false},
        {"http://192.168.1.20:9090/vyre/verify/" + kLower, "192.168.1.20:9090", "192.168.1.20", true},
        {"https://192.168.1.20:9090/vyre/verify/" + kLower, "192.168.1.20:9090", "192.168.1.20", false},
        {"http://me@192.168.1.20:9090/vyre/verify/" + kLower, "192.168.1.20:9090", "192.168.1.20", false},
        {"http://192.168.1.21:9090/vyre/verify/" + kLower, "192.168.1.20:9090", "192.168.1.20", false},
        {"/vyre/verify/" + kLower, "[::1]:9090", "::1", true},
    };
    for (const auto& c : cases) {
        const auto probe = FirstCaptureProbe::fromVerifyRequest(c.target, c.host, c.localHost, 9090);
        EXPECT_EQ(probe.has_value(), c.recognised) << c.target << " host " << c.host.value_or("-");
        if (probe) {
            EXPECT_EQ(probe->tokenText(), kLower);
        }
    }
}
