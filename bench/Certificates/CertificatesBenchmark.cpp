#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProxyEngine/Certificates/CertificateStore.hpp"

using namespace vyre;

namespace {

// The authority lives in a throw-away data folder, never the user's.
std::shared_ptr<const CertificateAuthority> benchmarkAuthority() {
    static std::shared_ptr<const CertificateAuthority> authority = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "vyre-bench-XXXXXX").string();
        if (!::mkdtemp(folder.data())) std::abort();
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        auto made = std::make_shared<const CertificateAuthority>();
        std::filesystem::remove_all(folder);
        return made;
    }();
    return authority;
}

// Minting alone: key generation, encoding and signing.
void BM_GenerateLeafCertificate(benchmark::State& state) {
    auto authority = benchmarkAuthority();
    for (auto _ : state) benchmark::DoNotOptimize(authority->generateLeafCertificate("bench.example.com"));
}
BENCHMARK(BM_GenerateLeafCertificate);

// A store miss: mint plus conversion to the TLS forms and insertion (with
// eviction once the cache is full).
void BM_StoreMiss(benchmark::State& state) {
    auto store = std::make_shared<CertificateStore>(benchmarkAuthority(), 200);
    long long counter = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store->certificate("host" + std::to_string(counter++) + ".example"));
}
BENCHMARK(BM_StoreMiss);

// A store hit in a full cache of 200 leaves.
void BM_StoreHit(benchmark::State& state) {
    auto store = std::make_shared<CertificateStore>(benchmarkAuthority(), 200);
    for (int i = 0; i < 200; ++i) store->certificate("host" + std::to_string(i) + ".example");
    const std::string host = "host17.example";
    for (auto _ : state) benchmark::DoNotOptimize(store->certificate(host));
}
BENCHMARK(BM_StoreHit);

// 1,000 hosts never seen before, asked for at once from eight event loops
// (one io_context and thread each, as the proxy runs them) through the
// asynchronous path interception takes, against the same 1,000 mints one
// after another on one thread and against 1,000 bare mints on eight plain
// threads, all in the same run. "vs_serial" is how many times faster the
// store got through them; "ceiling_vs_serial" is what bare minting reaches
// on this machine at this moment, the most the store could show.
void BM_Mint1000NewHostsInParallel(benchmark::State& state) {
    constexpr int kHosts = 1000;
    constexpr int kLoops = 8;
    auto authority = benchmarkAuthority();
    long long round = 0;
    double parallelSeconds = 0;
    double serialSeconds = 0;
    double ceilingSeconds = 0;
    for (auto _ : state) {
        ++round;
        const auto prefix = "r" + std::to_string(round) + "-host";
        {
            auto store = std::make_shared<CertificateStore>(authority, 200);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kHosts; ++i) benchmark::DoNotOptimize(store->certificate(prefix + std::to_string(i) + ".serial"));
            serialSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            for (int t = 0; t < kLoops; ++t) {
                threads.emplace_back([&] {
                    for (int i = 0; i < kHosts / kLoops; ++i) {
                        benchmark::DoNotOptimize(authority->generateLeafCertificate("bench.example.com"));
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            ceilingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        auto store = std::make_shared<CertificateStore>(authority, 200);
        std::vector<std::unique_ptr<asio::io_context>> loops;
        for (int t = 0; t < kLoops; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
        std::atomic<int> done{0};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kHosts; ++i) {
            asio::co_spawn(*loops[i % kLoops], store->certificateAsync(prefix + std::to_string(i) + ".parallel"),
                           [&done](std::exception_ptr error, LeafCredentials) {
                               if (error) std::abort();
                               done.fetch_add(1);
                           });
        }
        std::vector<std::thread> threads;
        for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
        for (auto& thread : threads) thread.join();
        parallelSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (done.load() != kHosts) state.SkipWithError("not every mint finished");
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["parallel_mints_per_s"] = kHosts * iterations / parallelSeconds;
    state.counters["serial_mints_per_s"] = kHosts * iterations / serialSeconds;
    state.counters["vs_serial"] = serialSeconds / parallelSeconds;
    state.counters["ceiling_vs_serial"] = serialSeconds / ceilingSeconds;
}
// Minting alone on eight threads: what parallel minting can reach here.
void BM_GenerateLeafOnEightThreads(benchmark::State& state) {
    auto authority = benchmarkAuthority();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 125; ++i) benchmark::DoNotOptimize(authority->generateLeafCertificate("bench.example.com"));
            });
        }
        for (auto& thread : threads) thread.join();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GenerateLeafOnEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Mint1000NewHostsInParallel)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
