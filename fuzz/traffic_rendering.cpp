// Captured traffic, which any client or origin writes, through the MCP
// traffic tools' rendering: rows, the contains search and the filter,
// summaries, body rendering, curl export and HAR export. Each input is
// rendered twice, with a marked credential of one header holding two secrets
// of the same length; while redaction is on every text must come out the
// same, so no tool shows the secret or answers a probe for it.
//
// Input: a byte of switches (bit 0: redaction off; bits 1-3: which
// credential header; bit 4: its name in capitals; bit 5: a rule's modified
// response; bits 6-7: the needle: fuzzed, the secret, a piece of it, none),
// a byte for the status code, a byte choosing the filter (fuzzed, or one on
// the credential) and the page size; then length-prefixed fields:
// method, URL, needle, filter (one length byte each), request headers,
// response headers, request body and response body (two length bytes
// each). Header fields hold "name: value" lines.

#include <asio/io_context.hpp>

#include <array>
#include <cctype>

#include "../tests/VyreMCPServer/SendingControl.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Support/FuzzSupport.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"

// libFuzzer options: -max_len=8192

using namespace vyre;
using namespace vyre::testing;

namespace {

constexpr std::string_view kSecrets[2] = {"Zq7-alpha-Secret-93", "Zq7-bravo-Secret-93"};

struct Credential {
    std::string_view name;
    bool inResponse;
};
// The ways a client or an origin carries a credential; the extra name is one
// the redaction policy adds.
constexpr std::array<Credential, 8> kCredentials = {{
    {"Authorization", false},
    {"Proxy-Authorization", false},
    {"Cookie", false},
    {"Set-Cookie", true},
    {"X-Api-Key", false},
    {"X-Upstream-Token", false},
    {"X-Team-Secret", false},
    {"Set-Cookie", true},
}};

std::string field(fuzz::FuzzInput& input, bool wide) {
    std::size_t length = input.byte();
    if (wide) length = length << 8 | input.byte();
    return std::string(input.bytes(length));
}

HeaderPairs headersOf(std::string_view text) {
    HeaderPairs headers;
    while (!text.empty() && headers.size() < 16) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return headers;
}

// The credential's value around the secret, as its header carries it.
std::string credentialValue(std::string_view name, std::string_view secret) {
    if (name == "Authorization" || name == "Proxy-Authorization") return "Bearer " + std::string(secret);
    if (name == "Cookie") return "theme=dark; sid=" + std::string(secret);
    if (name == "Set-Cookie") return "sid=" + std::string(secret) + "; Path=/; HttpOnly";
    return std::string(secret);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct Exchange {
    std::uint8_t switches;
    int status;
    std::string method;
    std::string url;
    HeaderPairs requestHeaders;
    HeaderPairs responseHeaders;
    std::string requestBody;
    std::string responseBody;
};

TransactionSnapshot captured(const Exchange& e, std::string_view secret) {
    TransactionSnapshot t = exchange(1);
    if (const auto url = URL::parse(e.url)) {
        t.url = *url;
        t.host = std::string(url->host().value_or(""));
        t.isHTTPS = lowercased(url->scheme().value_or("")) == "https";
    }
    t.method = e.method.empty() ? "GET" : e.method;
    HeaderPairs requestHeaders = e.requestHeaders;
    HeaderPairs responseHeaders = e.responseHeaders;
    t.statusCode = e.status;
    if (!e.requestBody.empty()) t.requestBody = bytes(e.requestBody);
    t.requestSize = static_cast<std::int64_t>(e.requestBody.size());
    t.responseBody = e.responseBody.empty() ? std::nullopt : std::optional(bytes(e.responseBody));
    t.responseSize = static_cast<std::int64_t>(e.responseBody.size());

    const Credential& credential = kCredentials[(e.switches >> 1) & 7];
    const std::string name = (e.switches & 16) ? upper(credential.name) : std::string(credential.name);
    HeaderPairs& carrier = credential.inResponse ? responseHeaders : requestHeaders;
    const std::size_t at = carrier.empty() ? 0 : e.status % (carrier.size() + 1);
    carrier.insert(carrier.begin() + static_cast<std::ptrdiff_t>(at), {name, credentialValue(credential.name, secret)});
    t.requestHeaders = std::move(requestHeaders);
    t.responseHeaders = std::optional<HeaderPairs>(std::move(responseHeaders));
    if (e.switches & 32) {
        HeaderPairs headers = e.responseHeaders;
        if (credential.inResponse) headers.push_back({name, credentialValue(credential.name, secret)});
        t.modifiedResponse = ModifiedResponse{200, "OK", std::move(headers), t.responseBody};
    }
    return t;
}

ToolResult run(const MCPToolbox& toolbox, const std::string& tool, const JSONValue& arguments) {
    asio::io_context context;
    auto result = std::make_shared<std::optional<ToolResult>>();
    const ToolClient client = ClientIdentity{"fuzz", "1"};
    spawn(context.get_executor(), [&toolbox, &client, tool, arguments, result]() -> Task<void> {
        *result = co_await MCPToolbox::call(toolbox, tool, arguments, client);
    });
    context.run();
    FUZZ_CHECK(result->has_value());
    return std::move(**result);
}

// Every text that the traffic tools answer for the snapshot, in order.
std::vector<std::string> rendered(TrafficSnapshot snapshot, const std::vector<std::pair<std::string, JSONValue>>& calls) {
    auto snapshots = std::make_shared<ScriptedProvider>();
    snapshots->set(std::move(snapshot));
    const MCPToolbox toolbox{snapshots, std::make_shared<SendingControl>(), std::chrono::milliseconds(1)};
    std::vector<std::string> texts;
    for (const auto& [tool, arguments] : calls) {
        ToolResult result = run(toolbox, tool, arguments);
        FUZZ_CHECK(!result.texts.empty());
        for (auto& text : result.texts) texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    Exchange e;
    e.switches = input.byte();
    e.status = 100 + input.byte() * 2;
    const std::uint8_t choices = input.byte();
    e.method = field(input, false);
    e.url = field(input, false);
    std::string needle = field(input, false);
    std::string filter = field(input, false);
    e.requestHeaders = headersOf(field(input, true));
    e.responseHeaders = headersOf(field(input, true));
    e.requestBody = field(input, true);
    e.responseBody = field(input, true);

    const bool redacted = (e.switches & 1) == 0;
    const Credential& credential = kCredentials[(e.switches >> 1) & 7];
    switch (e.switches >> 6) {
        case 1: needle = kSecrets[0]; break;
        case 2: needle = kSecrets[0].substr(4, 5); break;
        case 3: needle.clear(); break;
        default: break;
    }
    if (choices & 1) {
        // A header condition that looks for a piece of the secret.
        const std::string side = (choices & 2) ? "header" : credential.inResponse ? "resp-header" : "req-header";
        filter = side + ((choices & 2) ? "~" : "=~") + std::string(kSecrets[0].substr(4, 5));
    }
    const std::int64_t pageSize = 1 + (choices >> 2) * 97;

    JSONObject search;
    if (!needle.empty()) search.set("contains", needle);
    if (!filter.empty()) search.set("filter", filter);
    const std::string id = idText(1);
    const std::vector<std::pair<std::string, JSONValue>> calls = {
        {"list_transactions", JSONObject{}},
        {"list_transactions", search},
        {"summarize_traffic", search},
        {"get_transaction", JSONObject{{"id", id}, {"max_body_bytes", pageSize}}},
        {"export_curl", JSONObject{{"id", id}}},
        {"export_session_har", JSONObject{{"max_body_bytes", pageSize}}},
    };

    const auto snapshot = [&](std::string_view secret) {
        TrafficSnapshot s = snapshotOf({captured(e, secret), exchange(2, "http://shop.test/cart?id=1", 500)}, redacted);
        s.redaction.extraHeaderNames = {"x-team-secret"};
        return s;
    };
    const std::vector<std::string> first = rendered(snapshot(kSecrets[0]), calls);
    if (!redacted) return 0;
    const std::vector<std::string> second = rendered(snapshot(kSecrets[1]), calls);
    FUZZ_CHECK(first == second);
    return 0;
}
