// Decoding throughput of each content coding, through Vyre's decoders and
// through the bare library call on the same bodies, so the two can be
// compared within one run. Throughput counts decoded bytes ("MB/s", 10^6).

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"
#include "ProxyEngine/Body/StreamingContentDecoder.hpp"

using namespace vyre;

namespace {

enum class Coding : int { gzip, deflate, br, zstd };
constexpr const char* kNames[] = {"gzip", "deflate", "br", "zstd"};

// An API response of the usual kind: JSON records, compressing about 5:1.
std::string jsonBody(std::size_t size) {
    std::mt19937 random(1);
    std::string out = "[";
    while (out.size() < size) {
        out += "{\"id\":\"" + std::to_string(random()) + "\",\"title\":\"Item " + std::to_string(random() % 100000) +
               "\",\"tags\":[\"t" + std::to_string(random() % 50) + "\",\"t" + std::to_string(random() % 50) +
               "\"],\"price\":" + std::to_string(random() % 10000) + ".99,\"active\":" +
               (random() % 2 ? "true" : "false") + "},";
    }
    out.resize(size - 1);
    out += "]";
    return out;
}

std::string compress(Coding coding, const std::string& plain) {
    std::string out;
    switch (coding) {
        case Coding::gzip:
        case Coding::deflate: {
            z_stream stream{};
            deflateInit2(&stream, 6, Z_DEFLATED, coding == Coding::gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
            out.resize(deflateBound(&stream, plain.size()));
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
            stream.avail_in = static_cast<uInt>(plain.size());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
            out.resize(stream.total_out);
            deflateEnd(&stream);
            return out;
        }
        case Coding::br: {
            std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
            out.resize(size);
            BrotliEncoderCompress(6, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                                  reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
            out.resize(size);
            return out;
        }
        case Coding::zstd: {
            out.resize(ZSTD_compressBound(plain.size()));
            out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
            return out;
        }
    }
    return out;
}

struct Fixture {
    std::string plain;
    std::string encoded;
};

const Fixture& fixture(Coding coding, std::size_t size) {
    static std::map<std::pair<Coding, std::size_t>, Fixture> fixtures;
    auto& made = fixtures[{coding, size}];
    if (made.plain.empty()) {
        made.plain = jsonBody(size);
        made.encoded = compress(coding, made.plain);
    }
    return made;
}

// Bytes asked of operator new, to tell fresh output memory from reused.
std::atomic<std::int64_t> allocatedBytes{0};

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Page faults per decoded body: memory freshly mapped for the output.
class FaultCounter {
public:
    explicit FaultCounter(benchmark::State& state)
        : state_(state), start_(minorFaults()), allocatedStart_(allocatedBytes.load()) {}
    ~FaultCounter() {
        const auto bodies = static_cast<double>(std::max<std::int64_t>(state_.iterations(), 1));
        state_.counters["faults_per_body"] = static_cast<double>(minorFaults() - start_) / bodies;
        state_.counters["allocated_MiB_per_body"] =
            static_cast<double>(allocatedBytes.load() - allocatedStart_) / bodies / (1 << 20);
    }

private:
    benchmark::State& state_;
    long start_;
    std::int64_t allocatedStart_;
};

void report(benchmark::State& state, std::size_t decodedBytes) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(decodedBytes) * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
    state.SetLabel(kNames[state.range(0)]);
}

// Vyre's whole-body decoder: allocates and sizes its own output.
void BM_Decode(benchmark::State& state) {
    const auto coding = static_cast<Coding>(state.range(0));
    const Fixture& body = fixture(coding, static_cast<std::size_t>(state.range(1)));
    const FaultCounter faults(state);
    for (auto _ : state) {
        std::string decoded = ContentEncodingDecoder::decode(body.encoded, kNames[static_cast<int>(coding)], 256 << 20);
        benchmark::DoNotOptimize(decoded.data());
    }
    report(state, body.plain.size());
}

// The bare library call with the decoded size known in advance: one output
// buffer of exactly that size per body, never zero-filled. The fastest the
// library can go.
void BM_LibraryCall(benchmark::State& state) {
    const auto coding = static_cast<Coding>(state.range(0));
    const Fixture& body = fixture(coding, static_cast<std::size_t>(state.range(1)));
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    const FaultCounter faults(state);
    for (auto _ : state) {
        const std::size_t size = body.plain.size();
        const auto out = std::make_unique_for_overwrite<char[]>(size);
        std::size_t produced = 0;
        switch (coding) {
            case Coding::gzip:
            case Coding::deflate: {
                z_stream stream{};
                inflateInit2(&stream, 47);
                stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.encoded.data()));
                stream.avail_in = static_cast<uInt>(body.encoded.size());
                stream.next_out = reinterpret_cast<Bytef*>(out.get());
                stream.avail_out = static_cast<uInt>(size);
                if (inflate(&stream, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate");
                produced = stream.total_out;
                inflateEnd(&stream);
                break;
            }
            case Coding::br: {
                produced = size;
                const auto* encoded = reinterpret_cast<const std::uint8_t*>(body.encoded.data());
                if (BrotliDecoderDecompress(body.encoded.size(), encoded, &produced,
                                            reinterpret_cast<std::uint8_t*>(out.get())) !=
                    BROTLI_DECODER_RESULT_SUCCESS) {
                    state.SkipWithError("brotli");
                }
                break;
            }
            case Coding::zstd:
                produced = ZSTD_decompressDCtx(context.get(), out.get(), size, body.encoded.data(),
                                               body.encoded.size());
                break;
        }
        benchmark::DoNotOptimize(produced);
        benchmark::DoNotOptimize(out.get());
    }
    report(state, body.plain.size());
}

// The streaming decoder fed network-sized chunks of 16 KiB.
void BM_StreamingDecode(benchmark::State& state) {
    const auto coding = static_cast<Coding>(state.range(0));
    const Fixture& body = fixture(coding, static_cast<std::size_t>(state.range(1)));
    const std::string_view encoded = body.encoded;
    for (auto _ : state) {
        StreamingContentDecoder decoder({std::string_view(kNames[static_cast<int>(coding)])});
        std::size_t produced = 0;
        for (std::size_t offset = 0; offset < encoded.size(); offset += 16384) {
            decoder.decode(encoded.substr(offset, 16384), [&](std::string_view piece) {
                benchmark::DoNotOptimize(piece.data());
                produced += piece.size();
            });
        }
        decoder.finish();
        benchmark::DoNotOptimize(produced);
    }
    report(state, body.plain.size());
}

void codingsAndSizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"coding", "bytes"});
    for (int coding = 0; coding < 4; ++coding) {
        for (int size : {4 << 10, 1 << 20, 16 << 20}) benchmark->Args({coding, size});
    }
}

BENCHMARK(BM_Decode)->Apply(codingsAndSizes);
BENCHMARK(BM_LibraryCall)->Apply(codingsAndSizes);
BENCHMARK(BM_StreamingDecode)->Apply(codingsAndSizes);

}  // namespace

// Not inlined: the compiler would otherwise pair each inlined free with a
// new-expression and warn.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocatedBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    if (void* memory = std::malloc(size)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

BENCHMARK_MAIN();
