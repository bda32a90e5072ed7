// The MCP traffic tools over a capture of 100,000 transactions (1 KiB JSON
// response bodies, redaction on, as AI clients see it): list_transactions for
// the newest page, for a filter that must walk the whole capture, and for a
// contains search; summarize_traffic by host and by path over everything.
// Each figure is the time of one tool call, JSON text included.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VyreMCPServer/Traffic/TrafficTools.hpp"

using namespace vyre;

namespace {

constexpr int kCount = 100'000;

const TrafficSnapshot& capture() {
    static const TrafficSnapshot snapshot = [] {
        TrafficSnapshot s;
        s.status.appVersion = "bench";
        s.redaction = {true, {}};
        std::string body = "[";
        while (body.size() < 1023) body += R"({"id":12345,"name":"item"},)";
        body.resize(1023);
        body += "]";
        const SharedBytes shared(body);
        s.transactions.reserve(kCount);
        for (int i = 0; i < kCount; ++i) {
            TransactionSnapshot t;
            t.id = UUID::random();
            t.sequenceNumber = i + 1;
            t.startTime = Date{1000.0 + i * 0.01};
            t.method = i % 5 == 0 ? "POST" : "GET";
            const std::string host = "api" + std::to_string(i % 40) + ".example.com";
            t.url = *URL::parse("https://" + host + "/v1/users/" + std::to_string(i) + "/orders?page=" +
                                std::to_string(i % 7) + "&access_token=t" + std::to_string(i));
            t.host = host;
            t.isHTTPS = true;
            t.requestHeaders = {{"Accept", "application/json"}, {"Authorization", "Bearer secret-" + std::to_string(i)},
                                {"User-Agent", "App/1.0"}};
            t.statusCode = i % 50 == 0 ? 500 : 200;
            t.statusMessage = "OK";
            t.responseHeaders = HeaderPairs{{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
            t.responseBody = shared;
            t.responseSize = 1024;
            t.requestSentTime = t.startTime.addingSeconds(0.001);
            t.firstByteTime = t.startTime.addingSeconds(0.040 + (i % 13) * 0.003);
            t.completionTime = t.startTime.addingSeconds(0.050 + (i % 17) * 0.004);
            t.connectionState = ConnectionState::completed;
            t.clientAddress = "127.0.0.1";
            if (i % 97 == 0) t.duplicateOf = t.id;
            s.transactions.push_back(std::move(t));
        }
        return s;
    }();
    return snapshot;
}

void tool(benchmark::State& state, const char* name, const char* arguments) {
    const TrafficSnapshot& snapshot = capture();
    const ToolArguments parsed = ToolArguments::of(JSONValue::parse(arguments));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto result = TrafficTools::snapshotTool(name, parsed, snapshot);
        if (!result || result->isError) {
            state.SkipWithError(result ? result->texts.at(0).c_str() : "no such tool");
            break;
        }
        bytes = result->texts.at(0).size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["transactions"] = kCount;
}

}  // namespace

BENCHMARK_CAPTURE(tool, list_newest_page, "list_transactions", "{}")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tool, list_filter_walks_all, "list_transactions", R"({"filter":"status>=500 host~api7."})")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tool, list_url_filter_redacted, "list_transactions", R"({"filter":"url~access_token=t7"})")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tool, list_contains, "list_transactions", R"({"contains":"api3.example.com/v1/users/99"})")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tool, summarize_by_host, "summarize_traffic", "{}")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tool, summarize_by_path, "summarize_traffic", R"({"group_by":"path"})")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
