#include <gtest/gtest.h>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Proxy/ClientPipeline.hpp"
#include "ProxyEngine/Proxy/ConnectTarget.hpp"
#include "ProxyEngine/Proxy/InspectedHosts.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Traffic/FirstCaptureProbe.hpp"

using namespace vyre;

TEST(ProxyConfigurationTest, CodingKeepsEveryFieldAndRequiresEveryKey) {
    auto configuration = ProxyConfiguration::coreDefault();
    EXPECT_EQ(encodeJSON(configuration),
              R"({"port":9090,"bindAddress":"0.0.0.0","mitmEnabled":true,"maxBodyCaptureSize":10485760,)"
              R"("inspectedHosts":[],"maxPortRetries":10})");
    configuration.inspectedHosts = {"b.test", "a.test"};
    EXPECT_EQ(decodeJSON<ProxyConfiguration>(encodeJSON(configuration)), configuration);
    auto reordered = configuration;
    reordered.inspectedHosts = {"a.test", "b.test"};
    EXPECT_NE(reordered, configuration);
    for (const std::string text :
         {R"({"port":9090,"bindAddress":"0.0.0.0","mitmEnabled":true,"maxBodyCaptureSize":1,"inspectedHosts":[]})",
          R"({"port":null,"bindAddress":"0.0.0.0","mitmEnabled":true,"maxBodyCaptureSize":1,"inspectedHosts":[],"maxPortRetries":1})",
          R"({"port":"9090","bindAddress":"0.0.0.0","mitmEnabled":true,"maxBodyCaptureSize":1,"inspectedHosts":[],"maxPortRetries":1})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeJSON<ProxyConfiguration>(text), JSONDecodeError);
    }
    EXPECT_EQ(encodeJSON(ProxyEndpoint{"::1", 9090}), R"({"host":"::1","port":9090})");
    EXPECT_EQ(decodeJSON<ProxyEndpoint>(R"({"host":"::1","port":9090})"), (ProxyEndpoint{"::1", 9090}));
}

TEST(ProxyConfigurationTest, EndpointsReadAsPeopleAndURLsWriteThem) {
    struct Case {
        std::string host;
        std::string display;
        std::string authority;
        bool wildcard;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1:9091", "127.0.0.1:9091", false},
        {"::1", "[::1]:9091", "[::1]:9091", false},
        {"fe80::1%en0", "[fe80::1%en0]:9091", "[fe80::1%25en0]:9091", false},
        {"0.0.0.0", "0.0.0.0:9091", "0.0.0.0:9091", true},
        {"::", "[::]:9091", "[::]:9091", true},
        {"0:0:0:0:0:0:0:0", "[0:0:0:0:0:0:0:0]:9091", "[0:0:0:0:0:0:0:0]:9091", true},
        {"::0", "[::0]:9091", "[::0]:9091", false},
    };
    for (const auto& [host, display, authority, wildcard] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(ProxyEndpoint::displayString(host, 9091), display);
        EXPECT_EQ(ProxyEndpoint::urlAuthority(host, 9091), authority);
        EXPECT_EQ(ProxyConfiguration::isWildcardAddress({host, 9091}), wildcard);
    }
}

TEST(ConnectTargetTest, TargetsSplitAsAuthorities) {
    struct Case {
        std::string target;
        std::optional<ConnectTarget> parsed;
        std::string authority;
    };
    const std::vector<Case> cases = {
        {"shop.test:8443", ConnectTarget{"shop.test", 8443}, "shop.test:8443"},
        {"shop.test:443", ConnectTarget{"shop.test", 443}, "shop.test"},
        {"shop.test", ConnectTarget{"shop.test", 443}, "shop.test"},
        {"shop.test:abc", ConnectTarget{"shop.test", 443}, "shop.test"},
        {"shop.test:", ConnectTarget{"shop.test", 443}, "shop.test"},
        {"shop.test:65535", ConnectTarget{"shop.test", 65535}, "shop.test:65535"},
        {"shop.test:70000", std::nullopt, ""},
        {"shop.test:99999", std::nullopt, ""},
        {"shop.test:0", std::nullopt, ""},
        {"shop.test:-1", std::nullopt, ""},
        {"shop.test:99999999999999999999", std::nullopt, ""},
        {"[::1]:65536", std::nullopt, ""},
        {"[::1]:8443", ConnectTarget{"::1", 8443}, "[::1]:8443"},
        {"[fe80::1]", ConnectTarget{"fe80::1", 443}, "[fe80::1]"},
        {"10.0.0.1:+80", ConnectTarget{"10.0.0.1", 80}, "10.0.0.1:80"},
        {":443", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"[::1", std::nullopt, ""},
        {"[::1]x", std::nullopt, ""},
    };
    for (const auto& [target, parsed, authority] : cases) {
        SCOPED_TRACE(target);
        const auto result = ConnectTarget::parse(target);
        EXPECT_EQ(result, parsed);
        if (result) {
            EXPECT_EQ(result->authority(), authority);
        }
    }
}

TEST(LoggableTargetTest, QueriesFragmentsAndUserInformationStayOutOfTheLog) {
    struct Case {
        std::string target;
        std::string loggable;
    };
    const std::vector<Case> cases = {
        {"http://user:PASSWORD@shop.test/a?token=t#f", "http://shop.test/a"},
        {"https://PASSWORD@[::1]:8443/a", "https://[::1]:8443/a"},
        {"http://u:p@ss@shop.test", "http://shop.test"},
        {"user:PASSWORD@shop.test:8080/a?b", "shop.test:8080/a"},  // a rule's match URL
        {"user:PASSWORD@shop.test:443", "shop.test:443"},          // a CONNECT target
        {"/a@b/c?d@e", "/a@b/c"},
        {"http://shop.test/a@b", "http://shop.test/a@b"},
        {"shop.test/x:y@z", "shop.test/x:y@z"},
        {"", ""},
    };
    for (const auto& [target, loggable] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(loggableTarget(target), loggable);
    }
}

TEST(InspectedHostsTest, EntriesNormaliseToOneForm) {
    struct Case {
        std::vector<std::string> raw;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {{" API.Shop.TEST ", "https://api.shop.test/path?x=1", "api.shop.test:8443", "user@api.shop.test", "api.shop.test"},
         {"api.shop.test"}},
        {{"*.shop.test", "shop.test"}, {"*.shop.test", "shop.test"}},
        {{"bücher.test"}, {"xn--bcher-kva.test"}},
        {{"[::1]:443", "shop.test.", "host:*", "", "   "}, {"[::1]:443", "shop.test.", "host"}},
    };
    for (const auto& [raw, entries] : cases) {
        SCOPED_TRACE(raw.front());
        EXPECT_EQ(InspectedHosts::normalizedHosts(raw), entries);
    }
}

TEST(InspectedHostsTest, HostsMatchExactNamesAndWildcardDomains) {
    InspectedHosts hosts({"*.shop.test", "api.example.test", "bücher.test", "[::1]:443", "shop.test.",
                          std::string(300, 'x') + ".long.test"});
    struct Case {
        std::string host;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"shop.test", true},           {"a.shop.test", true},         {"a.b.SHOP.test", true},
        {"badshop.test", false},       {"API.example.test", true},    {"example.test", false},
        {"BÜCHER.test", true},         {"::1", false},                {"shop.test.", true},
        {std::string(FirstCaptureProbe::probeHost), true},
        {std::string(300, 'a') + ".shop.test", false},  // too long for a wildcard
        {std::string(300, 'x') + ".long.test", true},   // listed exactly
    };
    for (const auto& [host, matches] : cases) {
        SCOPED_TRACE(host.substr(0, 40));
        EXPECT_EQ(hosts.matches(host), matches);
    }
    InspectedHosts empty({});
    EXPECT_TRUE(empty.matches(FirstCaptureProbe::probeHost));
    EXPECT_FALSE(empty.matches("shop.test"));
    empty.update({"shop.test"});
    EXPECT_TRUE(empty.matches("shop.test"));
    EXPECT_EQ(empty.hosts(), std::vector<std::string>{"shop.test"});
}

TEST(InspectedHostsTest, PatternsNameTheirHostAndEnteredHostsAreChecked) {
    struct PatternCase {
        std::string pattern;
        bool regex;
        std::optional<std::string> host;
    };
    const std::vector<PatternCase> patterns = {
        {R"(^https://api\.shop\.test/items)", true, "api.shop.test"},
        {"^http://localhost:8080/", true, "localhost"},
        {R"(^https?:\/\/api\.shop\.test$)", true, "api.shop.test"},
        {R"(^https://(www\.)?shop\.test)", true, std::nullopt},
        {"^api.shop.test", true, std::nullopt},
        {"api.shop.test", true, std::nullopt},
        {"https://*.shop.test/*", false, "*.shop.test"},
        {"https://API.shop.test:8443/x", false, "api.shop.test"},
        {"*", false, std::nullopt},
    };
    for (const auto& [pattern, regex, host] : patterns) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(InspectedHosts::host(pattern, regex), host);
    }
    for (const std::string valid : {"localhost", "10.0.0.1", "*.shop.test", "bücher.test", "a_b.test"}) {
        EXPECT_TRUE(InspectedHosts::isValidHost(valid)) << valid;
    }
    for (const std::string invalid : {"a..b", "shop.test.", "*", "::1", "a b.test", ""}) {
        EXPECT_FALSE(InspectedHosts::isValidHost(invalid)) << invalid;
    }
    EXPECT_TRUE(InspectedHosts::matches("A.SHOP.test", {"*.shop.test"}));
    EXPECT_EQ(InspectedHosts::asciiHost("*.bücher.test"), "*.xn--bcher-kva.test");
    EXPECT_EQ(InspectedHosts::unicodeHost("*.xn--bcher-kva.test"), "*.bücher.test");
}

TEST(ClientPipelineTargetTest, TheAuthorityAndOriginOfAConnectionFollowItsSchemeAndPort) {
    struct Case {
        bool intercepted;
        std::string host;
        std::int64_t port;
        std::string targetHost;
        std::string origin;
        std::string upstreamHost;
    };
    const std::vector<Case> cases = {
        {true, "api.example", 443, "api.example", "https://api.example", "api.example"},
        {true, "api.example", 8443, "api.example:8443", "https://api.example:8443", "api.example"},
        {true, "::1", 8443, "::1:8443", "https://[::1]:8443", "::1"},
        {true, "[::1]", 443, "[::1]", "https://[::1]", "::1"},
        {false, "shop.example", 80, "shop.example", "http://shop.example", "shop.example"},
        {false, "shop.example", 443, "shop.example:443", "http://shop.example:443", "shop.example"},
        {false, "fe80::1", 8080, "fe80::1:8080", "http://[fe80::1]:8080", "fe80::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + std::to_string(c.port));
        const auto target =
            c.intercepted ? ClientPipelineTarget::intercepted(c.host, c.port) : ClientPipelineTarget::plain(c.host, c.port);
        EXPECT_EQ(target.isHTTPS, c.intercepted);
        EXPECT_EQ(target.targetHost, c.targetHost);
        EXPECT_EQ(target.origin, c.origin);
        EXPECT_EQ(target.host, c.upstreamHost);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.defaultAuthority, c.intercepted ? std::optional<std::string>(c.origin) : std::nullopt);
    }
}
