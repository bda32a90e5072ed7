// Filtering 100,000 stored transactions with 10 KiB JSON response bodies:
// a query on summary fields only (method, host, status), a query on response
// headers, and a body "contains" search through the batch content search on
// one worker and on every worker of the shared pool. The physical reference
// is `grep -F -c` over the same bodies written to one file, one body a line,
// in the same run; the summary at the end gives our MB/s as a ratio to it.
//
// One body in a hundred holds the needle; every search must count exactly
// those (grep counts lines, and each body is one line).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/WorkerPool.hpp"
#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"
#include "ProxyEngine/Filter/TrafficSearch.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"

using namespace vyre;

namespace {

constexpr int kCount = 100'000;
constexpr std::size_t kBodySize = 10 * 1024;
constexpr const char* kNeedle = "order-failed";

struct Dataset {
    std::vector<std::shared_ptr<HttpTransaction>> transactions;
    std::size_t bodyBytes = 0;
    int needles = 0;
    std::filesystem::path file;

    ~Dataset() {
        std::error_code ignored;
        if (!file.empty()) std::filesystem::remove(file, ignored);
    }
};

// A minified JSON array of records, about 10 KiB, made distinct per index.
std::string body(int index) {
    static const std::string base = [] {
        std::string out = "[";
        for (int i = 0; out.size() < kBodySize; ++i) {
            out += "{\"id\":" + std::to_string(100000 + i) + ",\"sku\":\"item-" + std::to_string(i * 7919 % 100000) +
                   "\",\"title\":\"wireless keyboard with backlight\",\"price\":" + std::to_string(i % 500) +
                   ".99,\"status\":\"shipped\",\"tags\":[\"office\",\"usb-c\"]},";
        }
        out.resize(kBodySize - 1);
        out += "]";
        return out;
    }();
    std::string out = base;
    const std::string stamp = std::to_string(index);
    out.replace(7, stamp.size(), stamp);
    if (index % 100 == 42) {
        const std::size_t at = 64 + static_cast<std::size_t>(index) * 37 % (kBodySize - 128);
        out.replace(at, std::string_view(kNeedle).size(), kNeedle);
    }
    return out;
}

Dataset& dataset() {
    static Dataset data = [] {
        Dataset d;
        d.transactions.reserve(kCount);
        d.file = std::filesystem::temp_directory_path() / ("vyre-filter-bench-" + std::to_string(getpid()) + ".txt");
        std::ofstream out(d.file, std::ios::binary);
        for (int i = 0; i < kCount; ++i) {
            const std::string host = (i % 4 == 0 ? "api" : "cdn") + std::to_string(i % 8) + ".example.com";
            auto url = *URL::parse("https://" + host + "/v1/items/" + std::to_string(i) + "?page=" + std::to_string(i % 10));
            HeaderPairs request = {{"Host", host},
                                   {"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15"},
                                   {"Accept", "application/json"},
                                   {"Accept-Language", "en-GB,en;q=0.9"},
                                   {"Cookie", "session=" + std::to_string(i * 31)}};
            auto t = std::make_shared<HttpTransaction>(UUID::random(), i, Date{1000.0 + i}, i % 5 == 0 ? "POST" : "GET",
                                                       std::move(url), host, std::move(request), std::nullopt, 0, true,
                                                       ConnectionState::completed, std::string("127.0.0.1"), std::nullopt);
            std::string text = body(i);
            out << text << '\n';
            d.bodyBytes += text.size();
            if (text.find(kNeedle) != std::string::npos) ++d.needles;
            t->setStatusCode(i % 10 == 0 ? 500 : 200);
            t->setResponseHeaders(HeaderPairs{{"Content-Type", "application/json; charset=utf-8"},
                                              {"Cache-Control", "no-store"},
                                              {"X-Trace-Id", "trace-" + std::to_string(i)},
                                              {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}});
            t->setResponseSize(static_cast<std::int64_t>(text.size()));
            t->setResponseBody(SharedBytes(std::move(text)));
            t->setCompletionTime(Date{1000.0 + i + 0.05});
            d.transactions.push_back(std::move(t));
        }
        return d;
    }();
    return data;
}

// Best seconds per pass, for the summary.
std::map<std::string, double> best;

void note(const std::string& name, double seconds) {
    auto [it, inserted] = best.emplace(name, seconds);
    if (!inserted && seconds < it->second) it->second = seconds;
}

// Every transaction through the rule evaluation, as the traffic tools do.
void ruleQuery(benchmark::State& state, const char* query, const char* name, int expected) {
    const auto rules = FilterQueryLanguage::parseStrict(query);
    const auto& transactions = dataset().transactions;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int matched = 0;
        for (const auto& t : transactions) matched += vyre::passes(*t, rules);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        note(name, elapsed.count());
        if (matched != expected) state.SkipWithError("wrong count");
    }
    state.counters["transactions"] = kCount;
}

std::vector<TrafficSearchMatch> runBatch(std::vector<TrafficSearchCondition> conditions, TrafficSearch::Subjects subjects,
                                         std::size_t workers) {
    asio::io_context caller;
    std::vector<TrafficSearchMatch> result;
    asio::co_spawn(caller, TrafficSearch::matches(std::move(conditions), std::move(subjects), workers),
                   [&](std::exception_ptr error, std::vector<TrafficSearchMatch> matches) {
                       if (error) std::rethrow_exception(error);
                       result = std::move(matches);
                   });
    caller.run();
    return result;
}

void bodyContains(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    const std::vector<TrafficSearchCondition> conditions = {{FilterProperty::responseBody, FilterOperator::contains, kNeedle}};
    auto& data = dataset();
    // Built on the main thread by the core before the search; timed apart.
    const auto buildStart = std::chrono::steady_clock::now();
    TrafficSearch::Subjects subjects;
    subjects.reserve(kCount);
    for (const auto& t : data.transactions) subjects.emplace_back(t->id(), t->searchSubject());
    note("subjects", std::chrono::duration<double>(std::chrono::steady_clock::now() - buildStart).count());
    for (auto _ : state) {
        auto copy = subjects;
        const auto start = std::chrono::steady_clock::now();
        const auto matches = runBatch(conditions, std::move(copy), workers);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        note("body/" + std::to_string(workers), elapsed.count());
        int met = 0;
        for (const auto& match : matches) met += match.answers[0] == TrafficSearchAnswer::met;
        if (met != data.needles) state.SkipWithError("wrong count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.bodyBytes));
    state.counters["workers"] = static_cast<double>(std::min<std::size_t>(workers, kCount / 32));
}

void grepReference(benchmark::State& state) {
    auto& data = dataset();
    const std::string command = std::string("grep -F -c ") + kNeedle + " " + data.file.string();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        FILE* pipe = popen(command.c_str(), "r");
        int count = -1;
        if (pipe) {
            if (std::fscanf(pipe, "%d", &count) != 1) count = -1;
            pclose(pipe);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        note("grep", elapsed.count());
        if (count != data.needles) state.SkipWithError("grep counted otherwise");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (data.bodyBytes + kCount)));
}

}  // namespace

// One in four hosts is an API host, one in ten answers 500, one in five is a POST.
BENCHMARK_CAPTURE(ruleQuery, summary, "host~api status>=500 method:POST", "summary", kCount / 20)
    ->Name("query/summary (host, status, method)")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
// trace-4242 and trace-42420 to trace-42429.
BENCHMARK_CAPTURE(ruleQuery, headers, "resp-header~trace-4242 OR req-header:x-none", "header", 11)
    ->Name("query/headers")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(grepReference)->Name("reference/grep -F -c")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(bodyContains)
    ->Name("search/body contains")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(static_cast<std::int64_t>(activeProcessorCount()))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double megabytes = static_cast<double>(dataset().bodyBytes) / 1e6;
    const auto mbps = [&](const std::string& name) { return best.contains(name) ? megabytes / best[name] : 0.0; };
    const std::string all = "body/" + std::to_string(activeProcessorCount());
    std::printf("\nbest of each, %d transactions, %.0f MB of bodies:\n", kCount, megabytes);
    if (best.contains("summary")) std::printf("  summary query          %8.1f ms\n", best["summary"] * 1e3);
    if (best.contains("header")) std::printf("  header query           %8.1f ms\n", best["header"] * 1e3);
    if (best.contains("subjects")) std::printf("  building subjects      %8.1f ms (main thread, before a batch)\n", best["subjects"] * 1e3);
    if (best.contains("grep")) std::printf("  grep -F -c             %8.0f MB/s\n", mbps("grep"));
    if (best.contains("body/1")) {
        std::printf("  body contains, 1 worker %7.0f MB/s = %.2fx grep\n", mbps("body/1"), mbps("body/1") / mbps("grep"));
    }
    if (best.contains(all)) {
        std::printf("  body contains, %zu workers %5.0f MB/s = %.2fx grep, %.1fx speed-up over 1 worker\n",
                    activeProcessorCount(), mbps(all), mbps(all) / mbps("grep"), best["body/1"] / best[all]);
    }
    return 0;
}
