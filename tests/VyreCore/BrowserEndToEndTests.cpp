// Headless Chromium against the real core: an AI client inspects a host on a
// core that reads no host yet, then the browser loads an HTTPS page of that
// host whose script opens a ws:// WebSocket to it and sends a text and a
// 32 MiB message there and back, through a loopback-only front before the
// core's listener, so nothing the browser asks for leaves this machine.
// Every request either origin saw must be captured.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreProcessSupport.hpp"
#include "Platform/Channels/TestCertificates.hpp"
#include "ProxyEngine/Proxy/HeadlessChromium.hpp"
#include "ProxyEngine/Proxy/TestSite.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Vyre core page</title><link rel="icon" href="data:,">
<script src="/app.js"></script></head><body>core</body></html>)";

// Opens the plain WebSocket, expects its text back, then a message of
// 32 MiB, and reports.
std::string script(int webSocketPort) {
    return R"(
window.addEventListener('load', () => {
  let reported = false;
  const report = result => {
    if (!reported) fetch('/done?result=' + result);
    reported = true;
  };
  const ws = new WebSocket('ws://localhost:)" +
           std::to_string(webSocketPort) + R"(/ws');
  ws.binaryType = 'arraybuffer';
  const big = new Uint8Array(32 * 1024 * 1024);
  for (let i = 0; i < big.length; ++i) big[i] = (i * 131) >> 7;
  let stage = 0;
  ws.onopen = () => {
    console.log('vyre-test: socket open');
    ws.send('hello through vyre');
  };
  ws.onerror = () => report('error');
  // A socket closed before the big message came back says so at once.
  ws.onclose = event => report('closed-' + event.code);
  ws.onmessage = event => {
    if (stage++ === 0) {
      if (event.data !== 'hello through vyre') return report('mismatch');
      console.log('vyre-test: text back, sending 32 MiB');
      return ws.send(big);
    }
    const back = new Uint8Array(event.data);
    console.log('vyre-test: ' + back.length + ' bytes back');
    let same = back.length === big.length;
    for (let i = 0; same && i < big.length; ++i) same = back[i] === big[i];
    report(same ? 'ok' : 'big-mismatch-' + back.length);
    ws.close();
  };
});
)";
}

// The URL of every request `site` saw, below `origin`.
std::vector<std::string> requestedURLs(testing::TestSite& site, const std::string& origin) {
    std::vector<std::string> urls;
    std::lock_guard lock(site.log->mutex());
    for (const auto& request : site.log->requests) urls.push_back(origin + request.substr(request.find(' ') + 1));
    return urls;
}

class BrowserEndToEnd : public CoreProcessTest {};

TEST_F(BrowserEndToEnd, ChromiumLoadsAnHTTPSPageAndAWebSocketOfAHostInspectedByAnAgentAndAllIsCaptured) {
    if (!testing::installed("chromium") || !testing::installed("certutil")) {
        GTEST_SKIP() << "needs chromium and certutil (Debian packages chromium and libnss3-tools; scripts/setup)";
    }
    // The origins, both "localhost": an HTTPS site whose certificate
    // authority the core trusts through SSL_CERT_FILE, and a plain WebSocket
    // echo.
    testing::TestCertificateAuthority originAuthority;
    const auto leaf = originAuthority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    testing::TemporaryPEMFile originRoot(originAuthority.root().pem());
    testing::TestSite echo(nullptr, {});
    testing::TestSite site(TLSContext::makeServer(originAuthority.serverConfiguration(leaf)),
                           {{"/page.html", {"text/html; charset=utf-8", kPage}},
                            {"/app.js", {"text/javascript", script(echo.port())}},
                            {"/done", {"text/plain", "thanks"}}});

    // The stored configuration inspects no host: until the agent asks, the
    // browser's HTTPS would only be tunnelled.
    allowFullTools();
    storeLoopbackListener({});
    auto entries = environment();
    entries.push_back("SSL_CERT_FILE=" + originRoot.path().string());
    CoreProcess core(entries);
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    Agent agent(socketPath_);
    const std::string endpoint = agent.startProxy();
    const std::string proxyPort = endpoint.substr(endpoint.rfind(':') + 1);
    const JSONValue inspected = agent.call("inspect_host", JSONObject{{"host", "localhost"}});
    ASSERT_EQ(*inspected["inspected_hosts"], JSONValue(JSONArray{"localhost"})) << inspected.jsonString();

    // The browser trusts the core's root, fetched from its listener as a user
    // does.
    ScratchFolder home;
    const auto root = curl({"--noproxy", "*", "http://127.0.0.1:" + proxyPort + "/ca.pem"});
    ASSERT_EQ(root.status, 0);
    std::ofstream(home.path() / "vyre-ca.pem") << root.output;
    const auto trusted = testing::trustRootInBrowserProfile(home.path(), home.path() / "vyre-ca.pem");
    ASSERT_EQ(trusted.exitCode, 0) << trusted.output;

    testing::LoopbackFront front(std::stoi(proxyPort));
    auto browser = testing::startHeadlessChromium(
        front, home.path(), "https://localhost:" + std::to_string(site.port()) + "/page.html");
    const auto report = testing::pageReport(site);
    if (report != "GET /done?result=ok") {
        core.readErrors(100ms);
        std::lock_guard lock(echo.log->mutex());
        ADD_FAILURE() << "the page reported " << report.value_or("nothing") << "\nthe site saw "
                      << ::testing::PrintToString(requestedURLs(site, "")) << ", the echo "
                      << echo.log->frames.size() << " frames\nthe front refused "
                      << ::testing::PrintToString(front.refused()) << "\nthe core said:\n"
                      << core.errorText() << "\nthe browser's log:\n" << testing::browserLog(home.path());
    }
    browser.terminate(SIGTERM);

    // Every request either origin saw is in the core's capture: the page's
    // decrypted, the socket's from inside its tunnel.
    auto wanted = requestedURLs(site, "https://localhost:" + std::to_string(site.port()));
    const std::string socketURL = "http://localhost:" + std::to_string(echo.port()) + "/ws";
    const auto socketRequests = requestedURLs(echo, "http://localhost:" + std::to_string(echo.port()));
    EXPECT_EQ(socketRequests, std::vector<std::string>{socketURL});
    wanted.insert(wanted.end(), socketRequests.begin(), socketRequests.end());
    ASSERT_GE(wanted.size(), 4u);  // page, script, report, socket
    JSONValue rows;
    // The socket's row counts once it is listed as a WebSocket: its request
    // is listed a moment before its upgrade is.
    const auto listed = [](const JSONValue& row, const std::string& url, bool upgraded) {
        const JSONValue* webSocket = row["websocket"];
        return *row["url"] == JSONValue(url) && (!upgraded || (webSocket && *webSocket == JSONValue(true)));
    };
    const auto missing = [&] {
        std::vector<std::string> left;
        for (const auto& url : wanted) {
            bool found = false;
            for (const auto& row : *rows["transactions"]->arrayValue()) found |= listed(row, url, url == socketURL);
            if (!found) left.push_back(url);
        }
        return left;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        rows = agent.call("list_transactions", JSONObject{{"limit", 200}});
        if (missing().empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(missing().empty()) << ::testing::PrintToString(missing()) << "\n" << rows.jsonString();

    // The socket's message both ways.
    std::string socketID;
    for (const auto& row : *rows["transactions"]->arrayValue()) {
        if (listed(row, socketURL, true)) socketID = *row["id"]->stringValue();
    }
    ASSERT_FALSE(socketID.empty()) << rows.jsonString();
    const JSONValue messages = agent.call("get_websocket_messages", JSONObject{{"id", socketID}, {"limit", 500}});
    for (const char* direction : {"sent", "received"}) {
        bool found = false;
        bool big = false;  // kept up to the capture limit
        for (const auto& message : *messages["messages"]->arrayValue()) {
            const auto* text = message["text"];
            found |= *message["direction"] == JSONValue(direction) && text && *text == JSONValue("hello through vyre");
            big |= *message["direction"] == JSONValue(direction) && *message["opcode"] == JSONValue("binary") &&
                   *message["bytes"] == JSONValue(std::int64_t(10 * 1024 * 1024));
        }
        EXPECT_TRUE(found) << direction << "\n" << messages.jsonString();
        EXPECT_TRUE(big) << direction << "\n" << messages.jsonString();
    }

    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

}  // namespace
}  // namespace vyre
