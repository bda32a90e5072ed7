// Ingest of 100,000 captured exchanges (1 KiB request and response bodies)
// through the traffic store: a capture thread hands each request and its
// response over as the proxy's handlers do, and the main thread applies them.
// Reports the main thread's CPU time per capture and the resident memory each
// stored transaction costs (bodies, headers, the record and the detectors'
// windows, which hold every request of the last ten seconds).
//
// "concurrent": the main thread applies captures while they are handed over.
// "queued": everything is handed over first, then the main thread drains it,
// which leaves out the contention with the capture thread.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Traffic/RecordingFeed.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

using namespace vyre;

namespace {

double threadCPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Resident set size in bytes, after handing freed pages back.
double residentBytes() {
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// One exchange as a capture handler reports it: a JSON POST with typical
// browser headers to one of eight API hosts, answered with 200.
void handOver(TrafficStore& store, int i, const std::string& body, const TrafficClientApp& app) {
    const UUID id = UUID::random();
    std::string host = "api" + std::to_string(i % 8) + ".example.com";
    auto url = *URL::parse("https://" + host + "/v1/items/" + std::to_string(i) + "?page=" + std::to_string(i % 10));
    HeaderPairs request = {{"Host", host},
                           {"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15"},
                           {"Accept", "application/json"},
                           {"Accept-Encoding", "gzip, deflate, br"},
                           {"Content-Type", "application/json"},
                           {"Authorization", "Bearer abcdefghijklmnopqrstuvwxyz0123456789"}};
    store.recordRequest(id, "POST", std::move(url), std::move(host), std::move(request), SharedBytes(body), true, Date::now(),
                        std::string("127.0.0.1"), app, false);
    HeaderPairs response = {{"Content-Type", "application/json; charset=utf-8"},
                            {"Content-Length", "1024"},
                            {"Cache-Control", "no-store"},
                            {"Date", "Tue, 01 Oct 2024 10:00:00 GMT"},
                            {"Server", "origin"}};
    store.recordResponse(id, 200, "OK", std::move(response), SharedBytes(body), Date::now(), true);
}

void BM_IngestCapturedExchanges(benchmark::State& state, bool queued) {
    const int count = 100'000;
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    const TrafficClientApp app("Browser", "com.example.browser", "/Applications/Browser.app");

    for (auto _ : state) {
        const double residentBefore = residentBytes();
        auto store = std::make_unique<TrafficStore>();
        auto feed = std::make_shared<RecordingFeed>();  // the core always has one
        store->setRecordingObserver(feed);
        store->setUsageObserver([](const TrafficUsage&) {});
        int applied = 0;
        auto token = store->observe(TrafficStore::Property::listVersion, [&](int) { ++applied; });

        std::thread capture([&] {
            const std::string body(1024, 'x');
            for (int i = 0; i < count; ++i) handOver(*store, i, body, app);
        });
        if (queued) capture.join();
        const double cpuBefore = threadCPUSeconds();
        // Each exchange is two list changes: the request and its response.
        const bool done = main.runUntil([&] { return applied == 2 * count; }, std::chrono::minutes(10));
        const double mainSeconds = threadCPUSeconds() - cpuBefore;
        if (capture.joinable()) capture.join();
        if (!done) state.SkipWithError("the main thread did not apply every capture");

        state.counters["main_us_per_capture"] = mainSeconds * 1e6 / count;
        state.counters["rss_bytes_per_transaction"] = (residentBytes() - residentBefore) / count;
        state.counters["transactions"] = static_cast<double>(store->transactions().size());
        token.cancel();
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_IngestCapturedExchanges, concurrent, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_IngestCapturedExchanges, queued, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
