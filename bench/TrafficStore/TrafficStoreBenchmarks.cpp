// Ingest of captured exchanges (1 KiB request and response bodies) through
// the traffic store, with the detectors on and one recording subscriber
// reading every event on the main thread, as a capture run does: capturing
// threads hand each request and its response over as the proxy's handlers
// do while the main thread applies them.
//
// Each size runs with one capturing thread and with four (the proxy's event
// loops capture side by side). One thread cannot keep the main thread busy,
// so that row also counts the main thread waking for each few steps; with
// four the main thread is saturated and the figure is the cost of applying.
//
// Reported per store size (10k, 100k and 300k transactions):
// - main_us_per_capture: the main thread's CPU time per exchange (request
//   and response) over the whole run;
// - main_us_at_size: the same over the last 5,000 exchanges, when the store
//   already holds about the given number (flat means it does not grow);
// - rss_bytes_per_transaction: resident memory per stored transaction
//   without its bodies (every exchange shares one immutable body buffer, as
//   the proxy shares the bytes it captured; the bodies are left out);
// - reference_us_per_job: the main thread's CPU time per empty job posted
//   from the capture thread in the same run, the floor of any hand-over.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Traffic/RecordingFeed.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

using namespace vyre;

namespace {

constexpr int kTailExchanges = 5000;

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
void handOver(const TrafficStore::Ingest& ingest, int i, const SharedBytes& body, const TrafficClientApp& app) {
    const UUID id = UUID::random();
    std::string host = "api" + std::to_string(i % 8) + ".example.com";
    auto url = *URL::parse("https://" + host + "/v1/items/" + std::to_string(i) + "?page=" + std::to_string(i % 10));
    HeaderPairs request = {{"Host", host},
                           {"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15"},
                           {"Accept", "application/json"},
                           {"Accept-Encoding", "gzip, deflate, br"},
                           {"Content-Type", "application/json"},
                           {"Authorization", "Bearer abcdefghijklmnopqrstuvwxyz0123456789"}};
    ingest.recordRequest(CapturedRequest{.id = id,
                                         .method = "POST",
                                         .url = std::move(url),
                                         .host = std::move(host),
                                         .headers = std::move(request),
                                         .body = body,
                                         .isHTTPS = true,
                                         .startTime = Date::now(),
                                         .clientAddress = std::string("127.0.0.1"),
                                         .clientApp = app});
    HeaderPairs response = {{"Content-Type", "application/json; charset=utf-8"},
                            {"Content-Length", "1024"},
                            {"Cache-Control", "no-store"},
                            {"Date", "Tue, 01 Oct 2024 10:00:00 GMT"},
                            {"Server", "origin"}};
    ingest.recordResponse(id, 200, "OK", std::move(response), body, Date::now(), true);
}

// Main-thread CPU per empty job handed over from another thread.
double referenceMicrosecondsPerJob(int jobs) {
    auto& main = MainExecutor::shared();
    std::atomic<int> ran{0};
    std::thread producer([&] {
        for (int i = 0; i < jobs; ++i) main.post([&ran, jobs] {
            if (ran.fetch_add(1, std::memory_order_relaxed) + 1 == jobs) MainExecutor::shared().stop();
        });
    });
    const double before = threadCPUSeconds();
    main.run();
    const double seconds = threadCPUSeconds() - before;
    producer.join();
    return seconds * 1e6 / jobs;
}

void BM_IngestCapturedExchanges(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    const TrafficClientApp app("Browser", "com.example.browser", "/Applications/Browser.app");
    const SharedBytes body(std::string(1024, 'x'));

    for (auto _ : state) {
        const double residentBefore = residentBytes();
        auto store = std::make_unique<TrafficStore>();
        auto feed = std::make_shared<RecordingFeed>();
        store->setRecordingObserver(feed);
        store->setUsageObserver([](const TrafficUsage&) {});

        // The main thread runs its production loop and stops itself once the
        // last exchange is applied and read.
        std::int64_t events = 0;
        std::int64_t applied = 0;
        const std::int64_t total = 2 * static_cast<std::int64_t>(count);  // a request and its response each
        const auto stopWhenDone = [&] {
            if (applied == total && events >= total) main.stop();
        };
        // The subscriber: reads every event on the main thread (two per
        // exchange, and one per earlier call an N+1 mark reaches).
        auto subscription = feed->subscribe();
        auto reader = spawnOnMain([&events, &stopWhenDone, stream = std::move(subscription.events)]() mutable -> Task<void> {
            for (;;) {
                auto event = co_await stream.next();
                if (!event) break;
                ++events;
                stopWhenDone();
            }
        });

        const std::int64_t tailStart = total - 2 * kTailExchanges;
        double cpuTail = 0;
        auto token = store->observe(TrafficStore::Property::listVersion, [&](int) {
            if (++applied == tailStart) cpuTail = threadCPUSeconds();
            stopWhenDone();
        });

        const auto ingest = store->ingest();
        const int threads = static_cast<int>(state.range(1));
        std::vector<std::thread> capture;
        for (int k = 0; k < threads; ++k) {
            capture.emplace_back([&, k] {
                for (int i = k; i < count; i += threads) handOver(ingest, i, body, app);
            });
        }
        // Stops a run that never finishes.
        std::mutex watchMutex;
        std::condition_variable watchWake;
        bool finished = false;
        std::thread watchdog([&] {
            std::unique_lock lock(watchMutex);
            if (!watchWake.wait_for(lock, std::chrono::minutes(10), [&] { return finished; })) main.stop();
        });
        const double cpuBefore = threadCPUSeconds();
        main.run();
        main.drain();  // N+1 marks add events of their own
        const double cpuEnd = threadCPUSeconds();
        {
            std::lock_guard lock(watchMutex);
            finished = true;
        }
        watchWake.notify_one();
        watchdog.join();
        for (auto& thread : capture) thread.join();
        if (applied != total || events < total) state.SkipWithError("the main thread did not apply every capture");

        state.counters["main_us_per_capture"] = (cpuEnd - cpuBefore) * 1e6 / count;
        state.counters["main_us_at_size"] = (cpuEnd - cpuTail) * 1e6 / kTailExchanges;
        state.counters["rss_bytes_per_transaction"] = (residentBytes() - residentBefore) / count;
        state.counters["transactions"] = static_cast<double>(store->transactions().size());
        state.counters["reference_us_per_job"] = referenceMicrosecondsPerJob(2 * count);
        token.cancel();
        reader.cancel();
        main.drain();
    }
}

}  // namespace

BENCHMARK(BM_IngestCapturedExchanges)
    ->ArgNames({"stored", "capturing_threads"})
    ->ArgsProduct({{10'000, 100'000, 300'000}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
