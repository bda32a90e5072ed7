#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Foundation/Base64.hpp"
#include "TrafficTestSupport.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "VyreMCPServer/Traffic/BodyRenderer.hpp"
#include "VyreMCPServer/Traffic/HARExport.hpp"
#include "VyreMCPServer/Traffic/HARImport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

std::string readHARFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path fixture(const char* name) { return std::filesystem::path(VYRE_TEST_DATA) / "Fixtures" / name; }

// A few exchanges of every shape the writer knows.
std::vector<TransactionSnapshot> variedTraffic() {
    std::vector<TransactionSnapshot> all;
    TransactionSnapshot api = exchange(1, "https://api.example.com/v1/items?access_token=abc&page=2");
    api.method = "POST";
    api.requestHeaders = HeaderPairs{{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}};
    api.requestBody = bytes(R"({"q":"kettle"})");
    api.requestSize = 14;
    api.completionTime = api.startTime.addingSeconds(1.2345678);
    all.push_back(api);

    TransactionSnapshot big = exchange(2);
    std::string json = "[ ";
    while (json.size() < 39999) json += "\"\u00E9\",";  // two-byte characters everywhere; byte 16384 splits one
    json.resize(39999);
    json += "]";
    big.responseBody = bytes(json);
    big.responseSize = 40000;
    all.push_back(big);

    TransactionSnapshot image = exchange(3, "https://cdn.example.com/logo.png");
    image.responseHeaders = HeaderPairs{{"Content-Type", "image/png"}};
    image.responseBody = bytes(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(10000 - 8, '\x01'));
    all.push_back(image);

    TransactionSnapshot upload = exchange(4, "https://api.example.com/upload");
    upload.method = "PUT";
    upload.requestHeaders = HeaderPairs{{"Content-Type", "application/octet-stream"}};
    upload.requestBody = bytes(std::string(100, '\x02'));
    upload.responseHeaders = HeaderPairs{{"Location", "/next"}};
    upload.responseBody = bytes("");
    upload.requestSentTime = std::nullopt;
    all.push_back(upload);

    TransactionSnapshot connecting = exchange(5, "http://slow.example.com/");
    connecting.statusCode = std::nullopt;
    connecting.responseHeaders = std::nullopt;
    connecting.responseBody = std::nullopt;
    connecting.firstByteTime = connecting.completionTime = std::nullopt;
    connecting.connectionState = ConnectionState::connecting;
    all.push_back(connecting);

    TransactionSnapshot ruled = exchange(6);
    ruled.modifiedResponse = ModifiedResponse{418, "I'm a teapot", {{"Content-Type", "text/plain"}}, bytes("short and stout")};
    all.push_back(ruled);
    return all;
}

JSONValue exported(const std::vector<TransactionSnapshot>& all, bool redact, bool fullBodies = false) {
    return parsed(HARExport::document(all, "1.4.0", 16384, fullBodies, {redact, {}}));
}

const JSONValue& entry(const JSONValue& document, std::int64_t index) {
    return *(*(*document["log"])["entries"])[index];
}

HARImport::Result imported(std::string_view text) { return HARImport::parse(text); }

std::string harFailureOf(std::string_view text) {
    try {
        HARImport::parse(text);
    } catch (const HARImport::Failure& failure) {
        return failure.what();
    }
    return "read";
}

}  // namespace

TEST(HARExport, EntriesOfEveryShape) {
    const JSONValue document = exported(variedTraffic(), true);
    EXPECT_EQ((*document["log"])["creator"]->jsonString(), R"({"name":"Vyre","version":"1.4.0"})");
    const JSONValue& api = entry(document, 0);
    EXPECT_EQ((*api["request"])["url"]->jsonString(), R"("https://api.example.com/v1/items?access_token=[REDACTED]&page=2")");
    EXPECT_EQ((*api["request"])["queryString"]->jsonString(),
              R"([{"name":"access_token","value":"[REDACTED]"},{"name":"page","value":"2"}])");
    EXPECT_EQ((*api["request"])["headers"]->jsonString(),
              R"([{"name":"Authorization","value":"Bearer [REDACTED len=3]"},{"name":"Content-Type","value":"application/json"}])");
    EXPECT_EQ((*api["request"])["postData"]->jsonString(), R"({"mimeType":"application/json","text":"{\"q\":\"kettle\"}"})");
    EXPECT_EQ(api["time"]->jsonString(), "1234.568");
    EXPECT_EQ(api["timings"]->jsonString(),
              R"({"blocked":-1,"connect":-1,"dns":-1,"receive":1134.568,"send":10,"ssl":-1,"wait":90})");
    EXPECT_EQ(api["startedDateTime"]->jsonString(), R"("2024-05-01T10:00:01.000Z")");

    // Cut at 16,384 bytes, back to a character boundary: still UTF-8, never re-read as Latin-1.
    const JSONValue& content = *(*entry(document, 1)["response"])["content"];
    EXPECT_EQ(content["size"]->jsonString(), "40000");
    EXPECT_EQ(content["comment"]->jsonString(), R"("Cut by Vyre to the first 16384 of 40000 bytes")");
    EXPECT_EQ(content["text"]->stringValue()->size(), 16383u);
    EXPECT_EQ(content["text"]->stringValue()->find("\u00C3"), std::string::npos);

    EXPECT_EQ((*(*entry(document, 2)["response"])["content"])["encoding"]->jsonString(), R"("base64")");
    auto bigger = variedTraffic();
    bigger[2].responseBody = bytes(std::string(20000, '\x01'));
    EXPECT_EQ((*(*entry(exported(bigger, true), 2)["response"])["content"]).jsonString(),
              R"x({"comment":"Binary body (20000 bytes) left out: over Vyre's 16384-byte limit","mimeType":"image/png","size":20000})x");

    const JSONValue& upload = entry(document, 3);
    EXPECT_EQ((*upload["request"])["postData"]->jsonString(),
              R"x({"comment":"Binary body (100 bytes) left out","mimeType":"application/octet-stream","text":""})x");
    EXPECT_EQ((*upload["response"])["redirectURL"]->jsonString(), R"("/next")");
    EXPECT_EQ((*(*upload["response"])["content"]).jsonString(), R"({"encoding":"base64","mimeType":"","size":0,"text":""})");
    EXPECT_EQ((*upload["timings"])["send"]->jsonString(), "0");
    EXPECT_EQ((*upload["timings"])["wait"]->jsonString(), "100");

    EXPECT_EQ(entry(document, 4)["response"]->jsonString(),
              R"x({"bodySize":-1,"comment":"No response (connecting)","content":{"mimeType":"","size":0},"cookies":[],)x"
              R"("headers":[],"headersSize":-1,"httpVersion":"","redirectURL":"","status":0,"statusText":""})");
    const JSONValue& ruled = *entry(document, 5)["response"];
    EXPECT_EQ(ruled["status"]->jsonString(), "418");
    EXPECT_EQ(ruled["comment"]->jsonString(), R"x("Response from a Vyre rule (Map Local or Rewrite), as the client received it")x");
    EXPECT_EQ((*ruled["content"])["text"]->jsonString(), R"("short and stout")");

    const JSONValue plain = exported(variedTraffic(), false);
    EXPECT_EQ((*entry(plain, 0)["request"])["url"]->jsonString(), R"("https://api.example.com/v1/items?access_token=abc&page=2")");

    const ToolResult tool = HARExport::exportSessionHAR(ToolArguments::of(parsed(R"({"max_body_bytes":100})")),
                                                        snapshotOf(variedTraffic()));
    ASSERT_EQ(tool.texts.size(), 2u);
    EXPECT_EQ(tool.texts[0], R"({"entries":6,"file_extension":"har","max_body_bytes":100,"redacted":true,)"
                             R"("source":"live capture"})");
    EXPECT_EQ(HARExport::summary(6, 100, RedactionPolicy{}, id(77)),
              R"({"entries":6,"file_extension":"har","max_body_bytes":100,"redacted":true,)"
              R"("source":"session 00000000-0000-0000-0000-00000000004D"})");
    EXPECT_THROW(HARExport::exportSessionHAR(ToolArguments::of(parsed(R"({"max_body_bytes":0})")), snapshotOf({})),
                 ToolFailure);
}

// A body the capture released is said to be, with its captured size.
TEST(HARExport, ReleasedBodiesAreSaidToBeReleasedWithTheirSizes) {
    TransactionSnapshot t = exchange(1);
    t.method = "POST";
    t.requestHeaders = HeaderPairs{{"Content-Type", "application/json"}};
    t.requestSize = 12 + 16 + 4 + 50;
    t.responseBody = std::nullopt;
    t.responseSize = 12 + 31 + 4 + 2000;
    t.releasedBodies = HttpTransaction::releasedRequest | HttpTransaction::releasedResponse;
    TransactionSnapshot ruled = exchange(2);
    ruled.modifiedResponse = ModifiedResponse{418, "I'm a teapot", {{"Content-Type", "text/plain"}}, std::nullopt};
    ruled.releasedBodies = HttpTransaction::releasedModifiedResponse;
    ruled.releasedModifiedBodyBytes = 15;
    const JSONValue document = exported({t, ruled}, true);
    const std::string note = JSONValue(std::string(kReleasedBodyNote)).jsonString();
    const auto& request = *entry(document, 0)["request"];
    EXPECT_EQ(request["postData"]->jsonString(), R"({"comment":)" + note + R"(,"mimeType":"application/json","text":""})");
    EXPECT_EQ(request["bodySize"]->jsonString(), "50");
    const auto& response = *entry(document, 0)["response"];
    EXPECT_EQ(response["content"]->jsonString(),
              R"({"comment":)" + note + R"(,"mimeType":"application/json; charset=utf-8","size":2000})");
    EXPECT_EQ(response["bodySize"]->jsonString(), "2000");
    const auto& modified = *entry(document, 1)["response"];
    EXPECT_EQ(modified["content"]->jsonString(), R"({"comment":)" + note + R"(,"mimeType":"text/plain","size":15})");
    EXPECT_EQ(modified["bodySize"]->jsonString(), "15");
}

TEST(HARExport, DocumentsPassHarValidator) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("vyre-har-" + std::to_string(getpid()) + ".har");
    {
        std::ofstream out(file, std::ios::binary);
        out << HARExport::document(variedTraffic(), "1.4.0", 16384, false, {true, {}});
    }
    const std::filesystem::path script = std::filesystem::path(VYRE_TEST_DATA) / ".." / ".." / "scripts" / "har-validator";
    const std::string command = script.string() + " " + file.string() + " " + fixture("chromium-shop.har").string();
    const int status = std::system(command.c_str());
    std::filesystem::remove(file);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "har-validator is not available (needs node, npm and the npm registry)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "har-validator refused the document; its errors are above";
}

TEST(HARImport, BrowserRecordingsImportWithTheDocumentedLossesOnly) {
    const auto shop = imported(readHARFile(fixture("chromium-shop.har")));
    EXPECT_EQ(shop.creator, "Chrome HAR Capturer 0.14.4");
    EXPECT_EQ(shop.skippedCount, 0);
    ASSERT_EQ(shop.transactions.size(), 5u);
    std::vector<std::string> urls;
    for (const auto& t : shop.transactions) urls.push_back(t.url->absoluteString());
    EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:18731/index.html", "http://127.0.0.1:18731/style.css",
                                               "http://127.0.0.1:18731/logo.png", "http://127.0.0.1:18731/app.js",
                                               "http://127.0.0.1:18731/api/items.json?page=2&token=abc123"}));
    for (std::size_t i = 0; i < shop.transactions.size(); ++i) {
        const auto& t = shop.transactions[i];
        EXPECT_EQ(t.sequenceNumber, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(t.connectionState, ConnectionState::completed);
        EXPECT_EQ(t.statusCode, 200);
        EXPECT_EQ(*t.host, "127.0.0.1");
        EXPECT_FALSE(t.isHTTPS);
        EXPECT_LE(*t.requestSentTime, *t.firstByteTime);
        EXPECT_LE(*t.firstByteTime, *t.completionTime);
        if (i > 0) {
            EXPECT_LE(shop.transactions[i - 1].startTime, t.startTime);
        }
        // Not carried by a HAR file.
        EXPECT_FALSE(t.clientAddress || *t.clientApp || t.duplicateOf || t.nPlusOneGroup || *t.modifiedResponse);
        EXPECT_TRUE(t.appliedRules->empty() && t.webSocketMessages->empty());
    }
    EXPECT_EQ(shop.transactions[0].contentType.kind(), ContentType::Kind::html);
    EXPECT_TRUE(shop.transactions[0].responseBody->view().starts_with("<!doctype html>"));
    EXPECT_EQ(shop.transactions[2].contentType, ContentType::image("png"));
    EXPECT_TRUE(shop.transactions[2].responseBody->view().starts_with("\x89PNG"));  // base64 undone
    EXPECT_EQ(shop.transactions[2].responseSize, 73);
    EXPECT_NE(shop.transactions[4].responseBody->view().find("19.99 \u20AC"), std::string::npos);
    const HeaderPairs& headers = *shop.transactions[4].requestHeaders;
    EXPECT_TRUE(std::any_of(headers.begin(), headers.end(), [](const HeaderPair& h) {
        return h.name == "Authorization" && h.value == "Bearer abc123";
    }));

    const auto form = imported(readHARFile(fixture("chromium-order-form.har")));
    ASSERT_EQ(form.transactions.size(), 3u);
    EXPECT_EQ(form.transactions[1].method, "POST");
    EXPECT_EQ(form.transactions[1].requestBody->view(), R"({"item":"Kettle","qty":2})");
    EXPECT_EQ(form.transactions[1].requestSize, 25);
    EXPECT_EQ(form.transactions[1].statusCode, 501);
    EXPECT_EQ(form.transactions[2].statusCode, 404);
}

TEST(HARImport, ExportImportExportGivesTheSameEntries) {
    for (const char* name : {"chromium-shop.har", "chromium-order-form.har"}) {
        SCOPED_TRACE(name);
        const auto first = imported(readHARFile(fixture(name)));
        const std::string once = HARExport::document(first.transactions, "1.4.0", 0, true, {false, {}});
        const auto second = imported(once);
        EXPECT_EQ(second.skippedCount, 0);
        EXPECT_EQ(HARExport::document(second.transactions, "1.4.0", 0, true, {false, {}}), once);
    }
    // Vyre's own export of every shape, read back: the failed exchange stays failed,
    // the left-out binary body comes back as its size.
    const auto back = imported(HARExport::document(variedTraffic(), "1.4.0", 16384, false, {false, {}}));
    ASSERT_EQ(back.transactions.size(), 6u);
    EXPECT_EQ(back.creator, "Vyre 1.4.0");
    EXPECT_EQ(back.transactions[4].connectionState, ConnectionState::failed);
    EXPECT_FALSE(back.transactions[4].statusCode);
    EXPECT_FALSE(back.transactions[3].requestBody);
    EXPECT_EQ(back.transactions[3].requestSize, 100);
    EXPECT_EQ(back.transactions[5].statusCode, 418);
    EXPECT_EQ(back.transactions[5].responseBody->view(), "short and stout");
    EXPECT_EQ(back.transactions[2].responseBody->size(), 10000u);
}

TEST(HARImport, DocumentsEntriesAndFields) {
    const auto file = [](const std::string& entries, const std::string& creator = "") {
        return R"({"log":{)" + creator + R"("entries":[)" + entries + "]}}";
    };
    const std::string good = R"({"startedDateTime":"2024-05-01T10:00:00.250Z","request":{"method":"get","url":"https://a.test/x"},"response":{"status":200}})";
    struct Failure {
        std::string text, message;
    };
    const std::string notHAR = "The file isn't a HAR file.";
    const std::string noEntries = "The HAR file has no requests Vyre can read.";
    for (const auto& f : std::vector<Failure>{
             {"not json", notHAR},
             {"[]", notHAR},
             {"{}", notHAR},
             {R"({"log":{}})", notHAR},
             {R"({"log":{"entries":null}})", notHAR},
             {R"({"log":{"creator":"x","entries":[]})", notHAR},
             {R"({"log":{"creator":{"name":1},"entries":[]})", notHAR},
             {R"({"log":{"entries":[]}})", noEntries},
             {file(R"("x",null)"), noEntries},
         }) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(harFailureOf(f.text), f.message);
    }
    EXPECT_EQ(imported(file(good, R"("creator":null,)")).creator, std::nullopt);
    EXPECT_EQ(imported(file(good, R"("creator":{"name":"Browser","version":"1.2"},)")).creator, "Browser 1.2");
    EXPECT_EQ(imported(file(good, R"("creator":{"version":"1.2"},)")).creator, "1.2");
    EXPECT_EQ(imported(file(good, R"("creator":{"name":"","version":"1.2"},)")).creator, " 1.2");

    // Each of these entries is skipped; the good one is read.
    const std::vector<std::string> bad = {
        R"("x")", "null", R"({"startedDateTime":"2024-05-01T10:00:00Z"})",
        R"({"startedDateTime":"2024-05-01T10:00:00Z","request":{"method":"GET"}})",
        R"({"startedDateTime":"2024-05-01T10:00:00Z","request":{"method":"GET","url":"https://a.test/","headers":[{"name":"A"}]}})",
        R"({"startedDateTime":"2024-05-01T10:00:00Z","request":{"method":"GET","url":"https://a.test/"},"response":{}})",
        R"({"startedDateTime":"2024-05-01T10:00:00Z","time":"5","request":{"method":"GET","url":"https://a.test/"}})",
        R"({"startedDateTime":"2024-05-01T10:00:00Z","request":{"method":"GET","url":"/api/items"}})",
        R"({"startedDateTime":"2024-05-01T10:00:00Z","request":{"method":"GET","url":"about:blank"}})",
        R"({"startedDateTime":"2024-05-01T10:00:00","request":{"method":"GET","url":"https://a.test/"}})",
    };
    std::string entries;
    for (const auto& each : bad) entries += each + ",";
    const auto read = imported(file(entries + good));
    EXPECT_EQ(read.skippedCount, static_cast<std::int64_t>(bad.size()));
    ASSERT_EQ(read.transactions.size(), 1u);
    EXPECT_EQ(read.transactions[0].method, "get");
    EXPECT_EQ(read.transactions[0].startTime, HARImport::parseDateTime("2024-05-01T12:00:00.25+02:00"));

    // Order by start time, stable; equal instants written two ways.
    const auto ordered = imported(file(
        R"({"startedDateTime":"2024-05-01T12:00:00+02:00","request":{"method":"A","url":"https://a.test/"}},)"
        R"({"startedDateTime":"2024-05-01T10:00:00Z","request":{"method":"B","url":"https://a.test/"}},)"
        R"({"startedDateTime":"2024-05-01T09:59:59.5Z","request":{"method":"C","url":"https://a.test/"}})"));
    std::string methods;
    for (const auto& t : ordered.transactions) methods += t.method + std::to_string(t.sequenceNumber);
    EXPECT_EQ(methods, "C1A2B3");

    // Timings, bodies, headers and failed entries.
    const auto timed = imported(file(
        R"({"startedDateTime":"2024-05-01T10:00:00Z","request":{"method":"GET","url":"wss://a.test/s","headers":[{"name":":authority","value":"a.test"},{"name":"Set-Cookie","value":"a=1"},{"name":"Set-Cookie","value":"b=2"}]},)"
        R"("response":{"status":200,"headers":[{"name":"Content-Encoding","value":"gzip"},{"name":"content-type","value":"application/problem+json"}],"content":{"size":1234,"text":""}},)"
        R"("timings":{"blocked":-1,"dns":-1,"connect":20,"send":5,"wait":100,"receive":30}},)"
        R"({"startedDateTime":"2024-05-01T10:00:01Z","time":500,"request":{"method":"GET","url":"https://a.test/"},)"
        R"("response":{"status":200,"content":{"size":-1,"text":"aGVsbG8=","encoding":"BASE64"}},"timings":{"wait":100,"receive":-1}},)"
        R"({"startedDateTime":"2024-05-01T10:00:02Z","time":50,"request":{"method":"GET","url":"https://a.test/"},)"
        R"("response":{"status":200,"content":{"text":"aGVsbG8="}},"timings":{"wait":100}},)"
        R"({"startedDateTime":"2024-05-01T10:00:03Z","request":{"method":"GET","url":"https://a.test/","bodySize":7},)"
        R"("response":{"status":0,"content":{"size":3,"text":"abc"}}})"));
    ASSERT_EQ(timed.transactions.size(), 4u);
    const auto& a = timed.transactions[0];
    const Date start = *HARImport::parseDateTime("2024-05-01T10:00:00Z");
    EXPECT_NEAR(a.requestSentTime->secondsSince(start), 0.025, 1e-6);
    EXPECT_NEAR(a.firstByteTime->secondsSince(start), 0.125, 1e-6);
    EXPECT_NEAR(a.completionTime->secondsSince(start), 0.155, 1e-6);
    EXPECT_TRUE(a.isHTTPS);
    EXPECT_FALSE(a.isWebSocket);
    EXPECT_EQ(*a.requestHeaders, (HeaderPairs{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
    EXPECT_EQ(*a.responseHeaders, (HeaderPairs{{"content-type", "application/problem+json"}}));
    EXPECT_EQ(a.contentType.kind(), ContentType::Kind::json);
    EXPECT_FALSE(a.responseBody);
    EXPECT_EQ(a.responseSize, 1234);
    const auto& b = timed.transactions[1];
    EXPECT_EQ(b.responseBody->view(), "hello");
    EXPECT_EQ(b.responseSize, 5);
    EXPECT_NEAR(b.completionTime->secondsSince(b.startTime), 0.5, 1e-6);
    const auto& c = timed.transactions[2];
    EXPECT_EQ(c.responseBody->view(), "aGVsbG8=");  // no encoding: the text's own bytes
    EXPECT_NEAR(c.completionTime->secondsSince(c.startTime), 0.1, 1e-6);
    const auto& failed = timed.transactions[3];
    EXPECT_EQ(failed.connectionState, ConnectionState::failed);
    EXPECT_FALSE(failed.statusCode || *failed.responseHeaders || failed.responseBody || failed.responseSize);
    EXPECT_EQ(failed.contentType.kind(), ContentType::Kind::unknown);
    EXPECT_EQ(failed.requestSize, 7);
}
