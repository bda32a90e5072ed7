#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
