#include <gtest/gtest.h>

#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Proxy/ChildProcess.hpp"
#include "ProxyEngine/Proxy/HeadlessChromium.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"
#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"
#include "ProxyEngine/Proxy/TestSite.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// vyre-devproxy as a child process with its standard output on a pipe.
class DevProxyProcess : public ChildProcess {
public:
    explicit DevProxyProcess(std::vector<std::string> arguments, std::vector<std::string> environment = {})
        : ChildProcess(VYRE_DEVPROXY, std::move(arguments), Options{std::move(environment)}) {}
};

}  // namespace

TEST(DevProxyTest, PrintsItsEndpointAndEachTransactionAndStopsOnSignals) {
    TemporaryDataFolder dataFolder;  // the child inherits it
    Origin origin;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        DevProxyProcess proxy({"--port", "0", "--inspect=127.0.0.1,other.test"});
        const auto endpoint = proxy.readLine();
        ASSERT_TRUE(endpoint);
        ASSERT_TRUE(endpoint->starts_with("127.0.0.1:")) << *endpoint;
        const auto port = endpoint->substr(10);
        const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/hello?secret=1";
        const auto result = runCommand(curl("-x 127.0.0.1:" + port + " " + url));
        EXPECT_EQ(result.output, "GET /hello?secret=1 0");
        const auto line = proxy.readLine();
        ASSERT_TRUE(line);
        // Method, URL without its query, status, state, sizes, client, app, timing.
        EXPECT_TRUE(line->starts_with("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                      "/hello 200 completed request=") )
            << *line;
        EXPECT_NE(line->find(" client=127.0.0.1 app=/usr/bin/curl first="), std::string::npos) << *line;
        EXPECT_EQ(proxy.terminate(signal), 0);
    }
    // The certificate authority was made in the data folder, nowhere else.
    EXPECT_TRUE(std::filesystem::exists(dataFolder.path() / "Vyre" / "ca_cert.der"));
}

TEST(DevProxyTest, UsageAndStartErrorsEndWithAStatus) {
    TemporaryDataFolder dataFolder;
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"--frobnicate", 2, "unknown option --frobnicate"},
        {"--resume-after soon", 2, "bad value for --resume-after: soon"},
        {"--port 0 --rules /nonexistent/rules.json", 1, "vyre-devproxy: cannot read rules from /nonexistent/rules.json"},
        {"--port", 2, "--port needs N"},
        {"--port 70000", 2, "bad value for --port: 70000"},
        {"--no-mitm --port 0 --bind 192.0.2.1", 1, "vyre-devproxy: "},  // not an address of this machine
    };
    for (const auto& [arguments, status, message] : cases) {
        SCOPED_TRACE(arguments);
        const auto result =
            runCommand("timeout --preserve-status -s INT 20 " + std::string(VYRE_DEVPROXY) + " " + arguments + " 2>&1");
        EXPECT_EQ(result.exitCode, status) << result.output;
        EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
    }
}

namespace {

// vyre-devproxy intercepting the hosts given, its origins trusted through
// SSL_CERT_FILE, and the root it made, as a file a client can trust.
struct InterceptingDevProxy {
    TemporaryDataFolder dataFolder;  // the child inherits it
    TestCertificateAuthority originAuthority;
    TestCertificateAuthority::Leaf originLeaf = originAuthority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    TemporaryPEMFile originRoot{originAuthority.root().pem()};
    std::shared_ptr<TLSContext> originTLS = TLSContext::makeServer(originAuthority.serverConfiguration(originLeaf));
    std::optional<DevProxyProcess> process;
    std::string port;
    std::optional<TemporaryPEMFile> vyreRoot;

    explicit InterceptingDevProxy(const std::string& inspected) {
        process.emplace(std::vector<std::string>{"--port", "0", "--inspect", inspected},
                        std::vector<std::string>{"SSL_CERT_FILE=" + originRoot.path().string()});
        const auto endpoint = process->readLine();
        if (!endpoint || !endpoint->starts_with("127.0.0.1:")) throw std::runtime_error("vyre-devproxy did not start");
        port = endpoint->substr(10);
        const auto root = runCommand(curl("--noproxy '*' http://127.0.0.1:" + port + "/ca.pem"));
        vyreRoot.emplace(root.output);
    }
    // Lines until one holds every text of `wanted` (each once), or time runs out.
    std::vector<std::string> linesUntil(std::vector<std::string> wanted, std::chrono::seconds timeout) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!wanted.empty() && std::chrono::steady_clock::now() < deadline) {
            const auto line = process->readLine(std::chrono::seconds(5));
            if (!line) continue;
            lines.push_back(*line);
            std::erase_if(wanted, [&](const std::string& text) { return line->find(text) != std::string::npos; });
        }
        return lines;
    }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace

TEST(DevProxyTest, InspectedHostsAreDecryptedForCurlAndSClient) {
    InterceptingDevProxy proxy("localhost");
    Origin origin(proxy.originTLS);
    const auto base = "https://localhost:" + std::to_string(origin.port());
    const auto options = "-x 127.0.0.1:" + proxy.port + " --cacert " + proxy.vyreRoot->path().string() + " ";
    const auto keptAlive = runCommand(curl(options + "-w '[%{num_connects}]' " + base + "/a " + base + "/b?c=d"));
    EXPECT_EQ(keptAlive.output, "GET /a 0[1]GET /b?c=d 0[0]");
    const std::size_t size = 100 * 1024 * 1024;
    const auto download = runCommand(curl(options + base + "/bytes/" + std::to_string(size)) + " | sha256sum");
    EXPECT_EQ(download.output, runCommand("head -c " + std::to_string(size) + " /dev/zero | sha256sum").output);
    const auto sClient = runCommand(
        "printf 'GET /s HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | timeout 30 openssl s_client "
        "-quiet -ign_eof -verify_return_error -proxy 127.0.0.1:" + proxy.port + " -connect localhost:" +
        std::to_string(origin.port()) + " -servername localhost -CAfile " + proxy.vyreRoot->path().string() + " 2>&1");
    EXPECT_NE(sClient.output.find("GET /s 0"), std::string::npos) << sClient.output;
    const auto lines = proxy.linesUntil({base + "/a 200 completed", base + "/b 200 completed",
                                         base + "/bytes/" + std::to_string(size) + " 200 completed",
                                         base + "/s 200 completed"},
                                        std::chrono::seconds(60));
    const auto text = joined(lines);
    for (const auto& expected : {"GET " + base + "/a 200 completed", "GET " + base + "/b 200 completed",
                                 "GET " + base + "/s 200 completed"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
    EXPECT_NE(text.find("app=/usr/bin/curl"), std::string::npos) << text;
    EXPECT_NE(text.find("openssl"), std::string::npos) << text;
    EXPECT_EQ(text.find("CONNECT"), std::string::npos) << text;  // intercepted tunnels are not recorded themselves
    EXPECT_EQ(proxy.process->terminate(SIGTERM), 0);
}

namespace {

// A 1x1 PNG.
const std::string kPixel = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae" "B`\x82",
    70);

const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Vyre test page</title><link rel="icon" href="data:,">
<script src="/app.js"></script></head>
<body><img src="/a.png"><img src="/b.png?v=2"></body></html>)";

// Sends each message of `sent` over a WebSocket (scheme `scheme`) to the
// page's own host, expects each back unchanged, and reports the outcome.
const std::string kEchoOverSocket = R"(
const echoOverSocket = (scheme, sent, report) => {
  const received = [];
  let reported = false;
  const once = result => {
    if (!reported) report(result);
    reported = true;
  };
  const same = (a, b) => {
    if (typeof a === 'string') return a === b;
    const x = new Uint8Array(a), y = new Uint8Array(b);
    return x.length === y.length && x.every((v, i) => v === y[i]);
  };
  const ws = new WebSocket(scheme + '://' + location.host + '/ws');
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => sent.forEach(m => ws.send(m));
  ws.onerror = () => once('error');
  // A socket closed before every message came back says so at once.
  ws.onclose = event => once('closed-' + event.code);
  ws.onmessage = event => {
    received.push(event.data);
    if (received.length < sent.length) return;
    const ok = sent.every((m, i) => same(m, received[i]));
    once(ok ? 'ok' : 'mismatch');
    ws.close();
  };
};
)";

// Waits for the images, then sends a text, a long (compressible) text and a
// binary message over a wss:// WebSocket.
const std::string kScript = kEchoOverSocket + R"(
window.addEventListener('load', () => {
  const images = [...document.images].every(i => i.complete && i.naturalWidth === 1);
  echoOverSocket('wss', ['hello', 'vyre '.repeat(2000), new Uint8Array([0, 1, 2, 254, 255]).buffer],
                 result => fetch('/done?result=' + result + '&images=' + images));
});
)";

// What vyre-devproxy must print: a line for every request the site saw
// ("GET " origin path " "), and messages of each kind both ways.
std::vector<std::string> wantedCaptureLines(TestSite& site, const std::string& origin) {
    std::vector<std::string> wanted;
    {
        std::lock_guard lock(site.log->mutex());
        for (const auto& request : site.log->requests) {
            const auto target = request.substr(request.find(' ') + 1);
            wanted.push_back("GET " + origin + target.substr(0, target.find('?')) + " ");
        }
    }
    for (const auto* message : {"WS sent text", "WS sent binary", "WS received text", "WS received binary"}) {
        wanted.push_back(message);
    }
    return wanted;
}

}  // namespace

TEST(DevProxyTest, HeadlessChromiumLoadsAnInterceptedPageWithItsScriptImagesAndWebSocketAndAllIsCaptured) {
    if (!installed("chromium") || !installed("certutil")) {
        GTEST_SKIP() << "needs chromium and certutil (Debian packages chromium and libnss3-tools; scripts/setup)";
    }
    InterceptingDevProxy proxy("localhost");
    TestSite site(proxy.originTLS, {{"/page.html", {"text/html; charset=utf-8", kPage}},
                                    {"/app.js", {"text/javascript", kScript}},
                                    {"/a.png", {"image/png", kPixel}},
                                    {"/b.png", {"image/png", kPixel}},
                                    {"/done", {"text/plain", "thanks"}}});
    // A fresh profile and NSS database that trusts the proxy's root, as a
    // user adds it.
    TemporaryDataFolder home;
    const auto added = trustRootInBrowserProfile(home.path(), proxy.vyreRoot->path());
    ASSERT_EQ(added.exitCode, 0) << added.output;
    const auto page = "https://localhost:" + std::to_string(site.port()) + "/page.html";
    // Loopback goes through the proxy too. The browser's own calls home go
    // direct instead and resolve to nothing, so the test never leaves this
    // machine.
    auto browser = startChromium(
        home.path(), headlessChromiumArguments(home.path(), "http://127.0.0.1:" + proxy.port,
                                               "<-loopback>;*.google.com;*.googleapis.com;*.gstatic.com;*.gvt1.com",
                                               page));
    EXPECT_EQ(pageReport(site), "GET /done?result=ok&images=true") << browserLog(home.path());
    browser.terminate(SIGTERM);

    // Every request the site saw was captured, and every WebSocket frame.
    const auto wanted = wantedCaptureLines(site, "https://localhost:" + std::to_string(site.port()));
    {
        // The long text went compressed, and came back so.
        std::lock_guard lock(site.log->mutex());
        EXPECT_TRUE(std::any_of(site.log->frames.begin(), site.log->frames.end(),
                                [](const TestFrame& frame) { return frame.rsv1; }));
    }
    const auto lines = proxy.linesUntil(wanted, std::chrono::seconds(30));
    const auto text = joined(lines);
    for (const auto& expected : wanted) EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_NE(text.find("/ws 101 webSocket"), std::string::npos) << text;
    EXPECT_NE(text.find("app=/usr/lib/chromium/chromium"), std::string::npos) << text;
    EXPECT_EQ(proxy.process->terminate(SIGTERM), 0);
}

namespace {

const char* kPlainPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Vyre ws test</title><link rel="icon" href="data:,">
<script src="/ws.js"></script></head><body></body></html>)";

// A text and a binary message over a ws:// WebSocket.
const std::string kPlainScript = kEchoOverSocket + R"(
echoOverSocket('ws', ['hello over ws', new Uint8Array([7, 0, 255]).buffer], result => fetch('/done?result=' + result));
)";

}  // namespace

// Browsers tunnel ws:// through an HTTP proxy with a CONNECT; inside an
// inspected host's tunnel they speak plain HTTP, which is captured.
TEST(DevProxyTest, HeadlessChromiumOpensAPlainWebSocketToAnInspectedHostAndAllIsCaptured) {
    if (!installed("chromium")) GTEST_SKIP() << "needs chromium (Debian package chromium; scripts/setup)";
    InterceptingDevProxy proxy("127.0.0.1");
    TestSite site(nullptr, {{"/page.html", {"text/html; charset=utf-8", kPlainPage}},
                            {"/ws.js", {"text/javascript", kPlainScript}},
                            {"/done", {"text/plain", "thanks"}}});
    const auto origin = "http://127.0.0.1:" + std::to_string(site.port());
    TemporaryDataFolder home;
    LoopbackFront front(std::stoi(proxy.port));
    auto browser = startHeadlessChromium(front, home.path(), origin + "/page.html");
    EXPECT_EQ(pageReport(site), "GET /done?result=ok") << browserLog(home.path());
    browser.terminate(SIGTERM);

    // Every request the site saw was captured (the socket's own among them),
    // and every message both ways.
    const auto wanted = wantedCaptureLines(site, origin);
    EXPECT_NE(std::find(wanted.begin(), wanted.end(), "GET " + origin + "/ws "), wanted.end());
    const auto lines = proxy.linesUntil(wanted, std::chrono::seconds(30));
    const auto text = joined(lines);
    for (const auto& expected : wanted) EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_NE(text.find(origin + "/ws 101 webSocket"), std::string::npos) << text;
    EXPECT_EQ(text.find("CONNECT"), std::string::npos) << text;  // the tunnel itself is not recorded
    EXPECT_EQ(proxy.process->terminate(SIGTERM), 0);
}

TEST(DevProxyTest, LoadsRulesOfEveryKindFromAFile) {
    TemporaryDataFolder dataFolder;
    Origin origin;
    JSONWriter rules;
    rules.beginObject()
        .member("mapLocal", std::vector<MapLocalRule>{inlineRule("*/mapped", "from the rule", 203)})
        .member("rewrite", std::vector<RewriteRule>{rewriteRule(
                               "*/rewritten", {headerAction(RewriteActionType::addHeader, RewritePhase::request,
                                                            "X-Echo", "added by a rule")})})
        .member("breakpoints", std::vector<BreakpointRule>{breakpointRule("*/held*", true, true)})
        .endObject();
    const auto rulesFile = dataFolder.path() / "rules.json";
    writeFileAtomically(rulesFile, rules.finish());
    DevProxyProcess proxy({"--port", "0", "--inspect", "127.0.0.1", "--rules", rulesFile.string(), "--resume-after", "300"});
    const auto endpoint = proxy.readLine();
    ASSERT_TRUE(endpoint);
    const auto through = "-x " + *endpoint + " http://127.0.0.1:" + std::to_string(origin.port());
    EXPECT_EQ(runCommand(curl("-i " + through + "/mapped")).output,
              "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
              "Connection: close\r\n\r\nfrom the rule");
    EXPECT_NE(runCommand(curl("-i " + through + "/rewritten")).output.find("X-Echoed: added by a rule\r\n"),
              std::string::npos);
    // Paused twice (request and response), each resumed after 300 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runCommand(curl(through + "/held?secret=1")).output, "GET /held?secret=1 0");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) {
        if (auto line = proxy.readLine()) lines.push_back(line->substr(0, line->find(" request=")));
    }
    const auto held = "http://127.0.0.1:" + std::to_string(origin.port()) + "/held";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/mapped 203 completed",
                         "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/rewritten 200 completed",
                         "paused request GET " + held, "GET " + held + " 200 completed", "paused response GET " + held}));
    EXPECT_EQ(proxy.terminate(SIGTERM), 0);
}
