#include <gtest/gtest.h>

#include "FoundationTestSupport.hpp"
#include "ProxyEngine/TrafficTestSupport.hpp"
#include "VyreFoundation/Capture/CaptureClientDigest.hpp"
#include "VyreFoundation/Capture/CaptureProbeMatcher.hpp"
#include "VyreFoundation/Capture/TrafficOrigin.hpp"

namespace vyre {
namespace {

using testing::decodeFailure;
using testing::roundTrip;
using Client = CaptureClientDigest::Client;
using O = TrafficOrigin;

const std::string kIPhoneSafari =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Mobile/15E148 Safari/604.1";
const std::string kMacSafari =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15";
const std::string kMacChrome =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";
const std::string kGooglebotIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 14_7_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/14.1.2 "
    "Mobile/15E148 Safari/604.1 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

TEST(TrafficOrigin, ClassifiesRequests) {
    const std::optional<std::string> device = "192.168.1.20", loopback = "127.0.0.1", none;
    const struct {
        const char* name;
        HeaderPairs headers;
        std::optional<std::string> address;
        TrafficOrigin expected;
    } cases[] = {
        {"iPhone Safari from a device", {{"User-Agent", kIPhoneSafari}}, device, O::iOSSafari},
        {"iPhone Safari from loopback is the simulator", {{"User-Agent", kIPhoneSafari}}, loopback, O::iOSSimulator},
        {"IPv4-mapped loopback", {{"User-Agent", kIPhoneSafari}}, "::ffff:127.0.0.1", O::iOSSimulator},
        {"iPhone app", {{"user-agent", "Shop/3.2 (iPhone; iOS 17.4; Scale/3.00)"}}, device, O::iOSDevice},
        {"iPad", {{"User-Agent", "Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) Safari/604.1"}}, none, O::iOSSafari},
        {"mac Safari", {{"User-Agent", kMacSafari}}, loopback, O::macOSSafari},
        {"mac Chrome names Safari too", {{"User-Agent", kMacChrome}}, loopback, O::macOSApp},
        {"a bot claiming to be an iPhone", {{"User-Agent", kGooglebotIPhone}}, device, O::bot},
        {"crawler", {{"User-Agent", "SiteCrawler 1.0"}}, device, O::bot},
        {"Apple networking client", {{"User-Agent", "Shop/1.0 CFNetwork/1494.0.7 Darwin/23.4.0"}}, device, O::nativeApp},
        {"okhttp from a device", {{"User-Agent", "okhttp/4.12.0"}}, device, O::androidDevice},
        {"okhttp from loopback", {{"User-Agent", "okhttp/4.12.0"}}, loopback, O::androidEmulator},
        {"windows", {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/124.0 Safari/537.36"}}, device, O::unknown},
        {"linux curl", {{"User-Agent", "curl/8.5.0 (x86_64-pc-linux-gnu)"}}, device, O::unknown},
        {"hint header decides before the user agent", {{"User-Agent", kMacSafari}, {"Sec-CH-UA-Platform", "\"Android\""}},
         loopback, O::androidEmulator},
        {"a hint naming mac", {{"X-Platform", "macOS"}}, device, O::macOSApp},
        {"a hint naming Windows falls back to the user agent", {{"x-os", "windows"}, {"User-Agent", kMacSafari}}, device,
         O::macOSSafari},
        {"the first user-agent header counts", {{"USER-AGENT", kIPhoneSafari}, {"User-Agent", kMacSafari}}, device, O::iOSSafari},
        {"nothing to go by", {{"Accept", "*/*"}}, device, O::unknown},
        {"an empty user agent", {{"User-Agent", ""}}, device, O::unknown},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(trafficorigin::classify(test.headers, test.address), test.expected);
    }
    EXPECT_EQ(trafficorigin::platformHinted({{"Accept", "*/*"}}, device), std::nullopt);
    EXPECT_EQ(trafficorigin::platformHinted({{"x-client-os", "iOS"}}, loopback), O::iOSSimulator);
    EXPECT_EQ(trafficorigin::platformHinted({{"User-Agent", kIPhoneSafari}}, device), std::nullopt);
    EXPECT_EQ(trafficorigin::fromUserAgent(std::nullopt, device), O::unknown);
    EXPECT_EQ(trafficorigin::platformHintHeaderNames().size(), 8u);

    testing::RequestSpec spec;
    spec.headers = {{"User-Agent", kIPhoneSafari}};
    spec.isSentByVyre = true;
    EXPECT_EQ(trafficorigin::of(*testing::makeTransaction(spec)), O::vyre);
    spec.isSentByVyre = false;
    spec.clientAddress = "10.0.0.8";
    EXPECT_EQ(trafficorigin::of(*testing::makeTransaction(spec)), O::iOSSafari);
}

TEST(TrafficOrigin, NamesAndRawValues) {
    std::vector<std::string> raw, display, symbols;
    for (TrafficOrigin origin : kAllTrafficOrigins) {
        raw.emplace_back(rawValue(origin));
        display.emplace_back(displayName(origin));
        symbols.emplace_back(symbolName(origin));
        EXPECT_EQ(fromRawValue<TrafficOrigin>(rawValue(origin)), origin);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"vyre", "macOSSafari", "macOSApp", "iOSSafari", "iOSDevice", "iOSSimulator",
                                             "androidDevice", "androidEmulator", "nativeApp", "bot", "unknown"}));
    EXPECT_EQ(display, (std::vector<std::string>{"Vyre", "macOS Safari", "macOS App", "iOS Safari", "iOS Device", "iOS Sim",
                                                 "Android", "Android Emulator", "Native App", "Bot", "\u2014"}));
    EXPECT_EQ(symbols, (std::vector<std::string>{"paperplane", "macbook", "macbook", "iphone", "iphone",
                                                 "iphone.gen3.badge.play", "smartphone", "smartphone", "app.dashed", "ant",
                                                 "questionmark.circle"}));
    EXPECT_EQ(fromRawValue<TrafficOrigin>("Bot"), std::nullopt);
}

std::shared_ptr<HttpTransaction> from(std::optional<std::string> address, const std::string& userAgent, bool sentByVyre = false) {
    testing::RequestSpec spec;
    spec.clientAddress = std::move(address);
    spec.headers = {{"User-Agent", userAgent}};
    spec.isSentByVyre = sentByVyre;
    return testing::makeTransaction(spec);
}

TEST(CaptureClientDigest, CondensesTransactionsByAddress) {
    const std::string unknownAgent = "curl/8.5.0";
    const std::vector<std::shared_ptr<HttpTransaction>> transactions = {
        // 10.0.0.1: two mac Safari and one sent by the program.
        from("10.0.0.1", kMacSafari), from("10.0.0.1", kMacSafari), from("10.0.0.1", kMacSafari, true),
        // 10.0.0.2: a tie between the program and a mac app goes to the program.
        from("10.0.0.2", kMacChrome), from("10.0.0.2", kMacChrome, true),
        from(std::nullopt, unknownAgent),
    };
    const auto clients = CaptureClientDigest::clients(transactions);
    EXPECT_EQ(clients, (std::vector<Client>{{"10.0.0.1", O::macOSSafari, 3}, {"10.0.0.2", O::vyre, 2}, {std::nullopt, O::unknown, 1}}));
    EXPECT_EQ(CaptureClientDigest::summary(transactions), "macOS Safari, Vyre +1");
    EXPECT_TRUE(CaptureClientDigest::clients({}).empty());
    EXPECT_EQ(CaptureClientDigest::summary(std::span<const std::shared_ptr<HttpTransaction>>()), std::nullopt);

    // Equal counts order by address text; larger counts first.
    std::vector<std::shared_ptr<HttpTransaction>> many;
    for (int i = 0; i < 4; ++i) many.push_back(from("10.0.0.3", kIPhoneSafari));
    for (int i = 0; i < 5; ++i) many.push_back(from("10.0.0.9", kIPhoneSafari));
    for (int i = 0; i < 5; ++i) many.push_back(from("10.0.0.10", kIPhoneSafari));
    const auto ordered = CaptureClientDigest::clients(many);
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].address, "10.0.0.10");
    EXPECT_EQ(ordered[1].address, "10.0.0.9");
    EXPECT_EQ(ordered[2].address, "10.0.0.3");
}

TEST(CaptureClientDigest, SummaryNames) {
    const struct {
        std::vector<Client> clients;
        std::optional<std::string> expected;
    } cases[] = {
        {{}, std::nullopt},
        {{{"a", O::macOSSafari, 1}}, "macOS Safari"},
        {{{"a", O::macOSSafari, 3}, {"b", O::iOSDevice, 2}}, "macOS Safari, iOS Device"},
        {{{"a", O::macOSSafari, 3}, {"b", O::iOSDevice, 2}, {"c", O::bot, 1}}, "macOS Safari, iOS Device +1"},
        {{{"a", O::iOSDevice, 3}, {"b", O::iOSDevice, 2}}, "iOS Device"},
        {{{"10.0.0.5", O::unknown, 3}, {std::nullopt, O::unknown, 2}, {"c", O::iOSSimulator, 1}, {"d", O::bot, 1}, {"e", O::vyre, 1}},
         "10.0.0.5, Unknown client +3"},
    };
    for (const auto& test : cases) EXPECT_EQ(CaptureClientDigest::summary(test.clients), test.expected);

    const Client device{"192.168.1.20", O::iOSDevice, 4}, stranger{std::nullopt, O::unknown, 1}, unknownAt{"10.0.0.5", O::unknown, 1};
    EXPECT_EQ(device.id(), "iOSDevice|192.168.1.20");
    EXPECT_EQ(stranger.id(), "unknown|");
    EXPECT_EQ(device.displayName(), "iOS Device");
    EXPECT_EQ(stranger.displayName(), "Unknown client");
    EXPECT_EQ(unknownAt.displayName(), "10.0.0.5");
    EXPECT_EQ(device.addressDetail(), "192.168.1.20");
    EXPECT_EQ(unknownAt.addressDetail(), std::nullopt);
    EXPECT_EQ(device.symbolName(), "iphone");
}

TEST(CaptureClientDigest, NamesInTheReadersLanguage) {
    const Locale german("de_DE");
    EXPECT_EQ(CaptureClientDigest::localizedSummary("macOS App, 10.0.0.5 +2", german), "macOS-App, 10.0.0.5 +2");
    EXPECT_EQ(CaptureClientDigest::localizedSummary("Unknown client, iOS Device", german), "Unbekannter Client, iOS-Gerät");
    EXPECT_EQ(CaptureClientDigest::localizedSummary("macOS Safari, Android +12", german), "macOS Safari, Android +12");
    EXPECT_EQ(CaptureClientDigest::localizedSummary("iOS Sim +x", Locale::english()), "iOS Sim +x");
    EXPECT_EQ(CaptureClientDigest::localizedSummary("", german), "");
    for (const auto& locale : {german, Locale::english(), Locale("fr")}) {
        EXPECT_EQ(CaptureClientDigest::localizedOriginName(O::vyre, locale), "Vyre");
        EXPECT_EQ(CaptureClientDigest::localizedOriginName(O::unknown, locale), "\u2014");
    }
    EXPECT_EQ(CaptureClientDigest::localizedOriginName(O::iOSSimulator, german), "iOS-Sim");
    EXPECT_EQ(CaptureClientDigest::localizedOriginName(O::iOSSimulator, Locale("fr")), "iOS Sim");
    EXPECT_EQ((Client{std::nullopt, O::unknown, 1}).localizedDisplayName(german), "Unbekannter Client");
    EXPECT_EQ((Client{"10.0.0.5", O::unknown, 1}).localizedDisplayName(german), "10.0.0.5");
}

CaptureProbeMatcher matcher(bool remote, std::string_view endpointHost = "192.168.1.10") {
    return CaptureProbeMatcher(Date{1000}, *URL::parse("http://probe.example.com/vyre-first-capture/abc/http"),
                               *URL::parse("https://probe.example.com/vyre-first-capture/abc/https"), remote, endpointHost);
}

TEST(CaptureProbeMatcher, MatchesTheRunsProbeRequests) {
    const std::optional<std::string> device = "192.168.1.20";
    const struct {
        const char* url;
        bool https;
        double start;
        std::optional<std::string> address;
        bool remote;
        bool expected;
    } cases[] = {
        {"http://probe.example.com/vyre-first-capture/abc/http", false, 1000, device, true, true},
        {"http://probe.example.com/vyre-first-capture/abc/http", false, 999.999, device, true, false},
        {"HTTP://PROBE.Example.COM/vyre-first-capture/abc/http", false, 1000, device, true, true},
        {"http://probe.example.com/vyre-first-capture/abc/http?x", false, 1000, device, true, false},
        {"http://probe.example.com/vyre-first-capture/abc/http#x", false, 1000, device, true, false},
        {"http://u:p@probe.example.com/vyre-first-capture/abc/http", false, 1000, device, true, false},
        {"http://probe.example.com/VYRE-first-capture/abc/http", false, 1000, device, true, false},
        {"http://probe.example.com:80/vyre-first-capture/abc/http", false, 1000, device, true, false},
        {"http://probe.example.com/vyre-first-capture/ab%63/http", false, 1000, device, true, true},
        {"https://probe.example.com/vyre-first-capture/abc/https", true, 1000, device, true, true},
        {"https://probe.example.com/vyre-first-capture/abc/https", false, 1000, device, true, false},
        {"http://probe.example.com/vyre-first-capture/abc/http", true, 1000, device, true, false},
        {"http://probe.example.com/vyre-first-capture/abc/http", false, 1000, "127.0.0.1", true, false},
        {"http://probe.example.com/vyre-first-capture/abc/http", false, 1000, "::1", true, false},
        {"http://probe.example.com/vyre-first-capture/abc/http", false, 1000, std::nullopt, true, false},
        {"http://probe.example.com/vyre-first-capture/abc/http", false, 1000, "192.168.1.10", true, false},
        {"http://probe.example.com/vyre-first-capture/abc/http", false, 1000, "::ffff:192.168.1.10", true, true},
        {"http://probe.example.com/vyre-first-capture/abc/http", false, 1000, "127.0.0.1", false, true},
        {"http://probe.example.com/vyre-first-capture/abc/http", false, 1000, std::nullopt, false, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.url) + " from " + test.address.value_or("nowhere"));
        const auto url = URL::parse(test.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(matcher(test.remote).matches(TrafficVerificationRequest{*url, test.https, Date{test.start}, test.address}),
                  test.expected);
    }
}

TEST(CaptureProbeMatcher, EndpointHostIsNormalised) {
    EXPECT_EQ(CaptureProbeMatcher::normalizedHost("FE80::1%en0"), "fe80::1");
    EXPECT_EQ(CaptureProbeMatcher::normalizedHost("%%Host%x"), "host");
    EXPECT_EQ(CaptureProbeMatcher::normalizedHost("%%"), "%%");
    EXPECT_EQ(CaptureProbeMatcher::normalizedHost(""), "");
    EXPECT_EQ(CaptureProbeMatcher::normalizedHost("[FD00::1]"), "[fd00::1]");

    const auto ipv6 = matcher(true, "FD00::A%en0");
    EXPECT_EQ(ipv6, matcher(true, "fd00::a"));
    const URL probe = ipv6.httpURL();
    for (const char* self : {"fd00::a", "FD00::A", "fd00::a%en1"})
        EXPECT_FALSE(ipv6.matches(probe, false, Date{1000}, std::string(self))) << self;

    // Decoding keeps the host as sent; capitals then no longer equal a client's address.
    const auto decoded = decodeJSON<CaptureProbeMatcher>(
        R"({"startedAt":1000,"httpURL":"http:\/\/probe.example.com\/vyre-first-capture\/abc\/http",)"
        R"("httpsURL":"https://probe.example.com/vyre-first-capture/abc/https","requiresRemoteClient":true,"endpointHost":"FD00::A"})");
    EXPECT_EQ(decoded.endpointHost(), "FD00::A");
    EXPECT_TRUE(decoded.matches(probe, false, Date{1000}, std::string("fd00::a")));
}

TEST(CaptureProbeMatcher, JSONForm) {
    const auto value = matcher(false);
    EXPECT_EQ(encodeJSON(value),
              R"({"startedAt":1000,"httpURL":"http:\/\/probe.example.com\/vyre-first-capture\/abc\/http",)"
              R"("httpsURL":"https:\/\/probe.example.com\/vyre-first-capture\/abc\/https","requiresRemoteClient":false,)"
              R"("endpointHost":"192.168.1.10"})");
    EXPECT_EQ(roundTrip(value), value);
    const std::string text = encodeJSON(value);
    for (const char* key : {"\"startedAt\"", "\"httpURL\"", "\"httpsURL\"", "\"requiresRemoteClient\"", "\"endpointHost\""}) {
        std::string without = text;
        without.replace(without.find(key), 1, "\"x");  // renames the key
        EXPECT_EQ(decodeFailure<CaptureProbeMatcher>(without).kind(), JSONDecodeError::Kind::keyNotFound) << key;
    }
    std::string badURL = text;
    badURL.replace(badURL.find("http:"), 5, "http://[");
    EXPECT_EQ(decodeFailure<CaptureProbeMatcher>(badURL).kind(), JSONDecodeError::Kind::dataCorrupted);
}

}  // namespace
}  // namespace vyre
