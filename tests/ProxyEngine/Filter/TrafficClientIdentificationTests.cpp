#include <gtest/gtest.h>

#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"

using namespace vyre;

namespace {
std::optional<std::string> optionalText(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }
}  // namespace

TEST(TrafficClientID, AddressRules) {
    const struct {
        bool sentByVyre;
        const char* address;
        TrafficClientID expected;
    } cases[] = {
        {false, "::ffff:192.168.1.20", TrafficClientID::device("192.168.1.20")},
        {false, "::FFFF:127.0.0.1", TrafficClientID::thisMac()},
        {false, "::ffff:", TrafficClientID::device("::ffff:")},
        {false, "FE80::1", TrafficClientID::device("fe80::1")},
        {false, "::1", TrafficClientID::thisMac()},
        {false, "0:0:0:0:0:0:0:1", TrafficClientID::thisMac()},
        {false, "localhost", TrafficClientID::device("localhost")},
        {false, "", TrafficClientID::unknown()},
        {false, nullptr, TrafficClientID::unknown()},
        {true, "127.0.0.1", TrafficClientID::vyre()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrafficClientID(c.sentByVyre, optionalText(c.address)), c.expected) << (c.address ? c.address : "(none)");
    }
    EXPECT_EQ(TrafficClientID::device("10.0.0.2").rawValue(), "10.0.0.2");
    EXPECT_EQ(TrafficClientID::thisMac().rawValue(), "this-mac");
    EXPECT_EQ(TrafficClientID::device("10.0.0.2").deviceAddress(), "10.0.0.2");
    EXPECT_EQ(TrafficClientID::vyre().deviceAddress(), std::nullopt);

    EXPECT_TRUE(TrafficClientID::isThisMac(optionalText("192.168.1.5"), optionalText("::ffff:192.168.1.5")));
    EXPECT_FALSE(TrafficClientID::isThisMac(optionalText("192.168.1.5"), std::nullopt));
    EXPECT_FALSE(TrafficClientID::isThisMac(optionalText(""), optionalText("")));
    EXPECT_FALSE(TrafficClientID::isLoopbackAddress(std::nullopt));

    EXPECT_EQ(TrafficClientID::normalizedClientAddress(optionalText("192.168.1.5"), optionalText("192.168.1.5")), "127.0.0.1");
    EXPECT_EQ(TrafficClientID::normalizedClientAddress(optionalText("127.0.0.1"), optionalText("192.168.1.5")), "127.0.0.1");
    EXPECT_EQ(TrafficClientID::normalizedClientAddress(optionalText("10.0.0.7"), optionalText("192.168.1.5")), "10.0.0.7");
    EXPECT_EQ(TrafficClientID::normalizedClientAddress(optionalText("::FFFF:10.0.0.7"), std::nullopt), "::FFFF:10.0.0.7");
    EXPECT_EQ(TrafficClientID::normalizedClientAddress(std::nullopt, optionalText("1.2.3.4")), std::nullopt);
}

TEST(ClientPlatform, HintHeadersThenUserAgent) {
    const struct {
        HeaderPairs headers;
        std::optional<ClientPlatform> fromHints;
        std::optional<ClientPlatform> detected;
    } cases[] = {
        {{{"X-OS", "Chrome OS"}, {"X-Platform", "iOS"}, {"User-Agent", "Mozilla/5.0 (Linux; Android 14)"}},
         std::nullopt,
         ClientPlatform::android},
        {{{"sec-ch-ua-platform", "\"macOS\""}}, ClientPlatform::mac, ClientPlatform::mac},
        {{{"x-platform", "iPadOS"}}, ClientPlatform::iPad, ClientPlatform::iPad},
        {{{"x-platform", "ios-iphone"}}, ClientPlatform::iPhone, ClientPlatform::iPhone},
        {{{"x-platform", "iPad; iOS 17"}}, ClientPlatform::iPad, ClientPlatform::iPad},
        {{{"X-Client-OS", "Windows 11"}}, ClientPlatform::windows, ClientPlatform::windows},
        {{{"user-agent", "Mozilla/5.0 (iPhone; CPU OS 17_0 like Mac OS X)"}}, std::nullopt, ClientPlatform::iPad},
        {{{"User-Agent", "bios/1.0"}}, std::nullopt, std::nullopt},
        {{{"User-Agent", "MyApp (iOS 17)"}}, std::nullopt, ClientPlatform::iPhone},
        {{{"User-Agent", "CFNetwork/1490 Darwin/23"}}, std::nullopt, ClientPlatform::apple},
        {{{"User-Agent", "okhttp/4.12"}}, std::nullopt, ClientPlatform::android},
        {{{"User-Agent", "curl/8.5"}}, std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientPlatformFromHintHeaders(c.headers), c.fromHints) << c.headers.front().value;
        EXPECT_EQ(detectClientPlatform(c.headers), c.detected) << (c.headers.empty() ? "" : c.headers.front().value);
    }
    EXPECT_EQ(clientPlatformFromUserAgent("IPHONE"), std::nullopt);
    EXPECT_TRUE(containsWord("ios", "xios ios"));
    EXPECT_FALSE(containsWord("ios", "biosé iosé"));
    EXPECT_EQ(displayName(ClientPlatform::windows), "Windows PC");
    EXPECT_EQ(fromRawValue<ClientPlatform>("iPhone"), ClientPlatform::iPhone);
    EXPECT_EQ(fromRawValue<ClientPlatform>("iphone"), std::nullopt);
}

TEST(TrafficClientApp, BundlePaths) {
    const struct {
        const char* executable;
        const char* bundle;
    } cases[] = {
        {"/usr/bin/curl", nullptr},
        {"/Applications/Editor.app", nullptr},
        {"Editor.app/Contents/MacOS/Editor", "/Editor.app"},
        {"/Users/me/EDITOR.APP/Contents/MacOS/e", nullptr},
        {"/Applications/Editor.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper", "/Applications/Editor.app"},
        {"/Applications/Studio.app/Contents/Developer/Applications/Preview.app/Contents/MacOS/Preview",
         "/Applications/Studio.app/Contents/Developer/Applications/Preview.app"},
        {"//Applications//Editor.app//Contents/MacOS/Editor", "/Applications/Editor.app"},
    };
    for (const auto& c : cases) EXPECT_EQ(TrafficClientApp::bundlePath(c.executable), optionalText(c.bundle)) << c.executable;

    EXPECT_TRUE(TrafficClientApp::isEmbeddedHelper("/System/Library/Frameworks/Web.framework/XPCServices/Net.xpc/Contents/MacOS/Net"));
    EXPECT_FALSE(TrafficClientApp::isEmbeddedHelper("/Applications/Editor.app/Contents/XPCServices/Helper.xpc/Contents/MacOS/Helper"));
    EXPECT_FALSE(TrafficClientApp::isEmbeddedHelper("/usr/bin/curl"));
}

TEST(TrafficClientApp, NamesFromInfoDictionaries) {
    const auto info = [](TrafficClientApp::InfoDictionary dictionary) {
        return [dictionary](const std::string&) { return std::optional(dictionary); };
    };
    const std::string exe = "/Applications/Editor.app/Contents/MacOS/Editor";
    auto app = TrafficClientApp::fromExecutablePath(exe, info({{"CFBundleDisplayName", std::string()},
                                                               {"CFBundleName", std::string("Editor Pro")},
                                                               {"CFBundleIdentifier", std::int64_t{7}}}));
    EXPECT_EQ(app, TrafficClientApp("Editor Pro", std::nullopt, "/Applications/Editor.app"));
    app = TrafficClientApp::fromExecutablePath(exe, [](const std::string&) { return std::nullopt; });
    EXPECT_EQ(app, TrafficClientApp("Editor", std::nullopt, "/Applications/Editor.app"));
    app = TrafficClientApp::fromExecutablePath(exe, info({{"CFBundleIdentifier", std::string("com.example.editor")}}));
    EXPECT_EQ(app.id(), "com.example.editor");
    app = TrafficClientApp::fromExecutablePath("/usr/local/bin/tool", nullptr);
    EXPECT_EQ(app, TrafficClientApp("tool", std::nullopt, "/usr/local/bin/tool"));

    EXPECT_EQ(TrafficClientApp::displayName("com.example.editor"), "com.example.editor");
    EXPECT_EQ(TrafficClientApp::displayName("/Applications/Editor.app"), "Editor");
    EXPECT_EQ(TrafficClientApp::displayName("/usr/local/bin/tool"), "tool");

    const TrafficClientApp withID("Editor", "com.example.editor", "/Applications/Editor.app");
    const TrafficClientApp without("Editor", std::nullopt, "/Applications/Editor.app");
    EXPECT_NE(withID, without);
    EXPECT_NE(withID.id(), without.id());
}

TEST(TrafficClientApp, JSONForm) {
    const TrafficClientApp app("Editor", std::nullopt, "/Applications/Editor.app");
    EXPECT_EQ(encodeJSON(app), R"({"name":"Editor","path":"\/Applications\/Editor.app"})");
    EXPECT_EQ(decodeJSON<TrafficClientApp>(R"({"name":"E","bundleIdentifier":null,"path":"/p","extra":1})"),
              TrafficClientApp("E", std::nullopt, "/p"));
    const TrafficClientApp full("E", "com.e", "/p");
    EXPECT_EQ(decodeJSON<TrafficClientApp>(encodeJSON(full)), full);
    EXPECT_THROW(decodeJSON<TrafficClientApp>(R"({"name":"E"})"), JSONDecodeError);
    EXPECT_THROW(decodeJSON<TrafficClientApp>(R"({"name":1,"path":"/p"})"), JSONDecodeError);
}
