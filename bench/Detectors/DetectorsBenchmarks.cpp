// The duplicate and N+1 detectors per captured request, as the traffic store
// calls them on the main thread: API requests with a new URL each (so every
// request is a new duplicate signature, and each host's requests form one
// N+1 run), 20 us apart, so the duplicate window holds up to 500,000.
//
// Reported per request, beside a reference in the same run: a bare
// `std::unordered_set` of the URL texts (insert, and erase once the request
// leaves the ten-second window), the least a table of recent calls costs.
// - duplicate_ns / reference_ns and `vs_reference`;
// - nplusone_ns (no reference: its table holds one entry per kind).
//
// BM_RepeatedCall: one call repeated every 20 us (a polling loop through the
// proxy), each answered at once (with 200, or with 503 when `failing`: a
// client retrying a failing call), so its signature holds up to 500,000
// calls. Reference: the same window kept as a bare queue with one look-up of
// the previous call per request.

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <unordered_map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ProxyEngine/Filter/DuplicateCallDetector.hpp"
#include "ProxyEngine/Filter/NPlusOneDetector.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"

using namespace vyre;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSpacing = 20e-6;  // seconds between requests

std::vector<std::shared_ptr<HttpTransaction>> requests(int count) {
    const TrafficClientApp app("Browser", "com.example.browser", "/Applications/Browser.app");
    const SharedBytes body(std::string(1024, 'x'));
    const Shared<std::optional<TrafficClientApp>> sharedApp{std::optional<TrafficClientApp>(app)};
    std::vector<std::shared_ptr<HttpTransaction>> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string host = "api" + std::to_string(i % 8) + ".example.com";
        auto url = *URL::parse("https://" + host + "/v1/items/" + std::to_string(i) + "?page=" + std::to_string(i % 10));
        HeaderPairs headers = {{"Host", host},
                               {"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15"},
                               {"Accept", "application/json"},
                               {"Content-Type", "application/json"}};
        result.push_back(std::make_shared<HttpTransaction>(UUID::random(), i + 1, Date{1000 + i * kSpacing}, "POST",
                                                           std::move(url), std::move(host), std::move(headers), body,
                                                           1024, true, ConnectionState::requestSent,
                                                           std::string("127.0.0.1"), sharedApp));
    }
    return result;
}

double nanosecondsPerRequest(Clock::duration elapsed, std::size_t count) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
}

void BM_Detectors(benchmark::State& state) {
    const auto all = requests(static_cast<int>(state.range(0)));
    const auto lookup = [](const UUID&) -> const HttpTransaction* { return nullptr; };
    double reference = 0, duplicate = 0, nPlusOne = 0;
    for (auto _ : state) {
        {
            auto urls = std::make_unique<std::unordered_set<std::string_view>>();
            std::deque<std::pair<std::string_view, Date>> arrivals;
            const auto start = Clock::now();
            for (const auto& t : all) {
                const Date now = t->startTime();
                urls->insert(t->url().absoluteString());
                arrivals.emplace_back(t->url().absoluteString(), now);
                while (now.secondsSince(arrivals.front().second) > DuplicateCallDetector::freshnessWindow) {
                    urls->erase(arrivals.front().first);
                    arrivals.pop_front();
                }
            }
            reference += nanosecondsPerRequest(Clock::now() - start, all.size());
            benchmark::DoNotOptimize(urls->size());
        }
        {
            auto detector = std::make_unique<DuplicateCallDetector>();
            const auto start = Clock::now();
            for (const auto& t : all) benchmark::DoNotOptimize(detector->check(*t, lookup));
            duplicate += nanosecondsPerRequest(Clock::now() - start, all.size());
        }
        {
            auto detector = std::make_unique<NPlusOneDetector>();
            const auto start = Clock::now();
            for (const auto& t : all) benchmark::DoNotOptimize(detector->observe(*t));
            nPlusOne += nanosecondsPerRequest(Clock::now() - start, all.size());
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["reference_ns"] = reference / n;
    state.counters["duplicate_ns"] = duplicate / n;
    state.counters["vs_reference"] = duplicate / reference;
    state.counters["nplusone_ns"] = nPlusOne / n;
}

void BM_RepeatedCall(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::int64_t status = state.range(1) ? 503 : 200;
    std::vector<std::shared_ptr<HttpTransaction>> all;
    std::unordered_map<UUID, const HttpTransaction*> byID;
    for (int i = 0; i < count; ++i) {
        const Date start{1000 + i * kSpacing};
        auto t = std::make_shared<HttpTransaction>(UUID::random(), i + 1, start, "GET", *URL::parse("http://127.0.0.1:8080/small"),
                                                   "127.0.0.1", HeaderPairs{{"Host", "127.0.0.1:8080"}}, std::nullopt, 0,
                                                   false, ConnectionState::requestSent, std::string("127.0.0.1"),
                                                   Shared<std::optional<TrafficClientApp>>{});
        t->setStatusCode(status);
        t->setCompletionTime(Date{start.timeIntervalSinceReferenceDate + kSpacing / 2});
        t->setConnectionState(ConnectionState::completed);
        byID.emplace(t->id(), t.get());
        all.push_back(std::move(t));
    }
    const auto lookup = [&byID](const UUID& id) -> const HttpTransaction* {
        const auto found = byID.find(id);
        return found == byID.end() ? nullptr : found->second;
    };
    double reference = 0, duplicate = 0;
    for (auto _ : state) {
        {
            std::deque<std::pair<UUID, Date>> window;
            const auto start = Clock::now();
            for (const auto& t : all) {
                const Date now = t->startTime();
                while (!window.empty() && now.secondsSince(window.front().second) > DuplicateCallDetector::freshnessWindow) {
                    window.pop_front();
                }
                if (!window.empty()) benchmark::DoNotOptimize(lookup(window.back().first));
                window.emplace_back(t->id(), now);
            }
            reference += nanosecondsPerRequest(Clock::now() - start, all.size());
        }
        {
            auto detector = std::make_unique<DuplicateCallDetector>();
            const auto start = Clock::now();
            for (const auto& t : all) benchmark::DoNotOptimize(detector->check(*t, lookup));
            duplicate += nanosecondsPerRequest(Clock::now() - start, all.size());
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["reference_ns"] = reference / n;
    state.counters["duplicate_ns"] = duplicate / n;
    state.counters["vs_reference"] = duplicate / reference;
}

}  // namespace

BENCHMARK(BM_RepeatedCall)
    ->ArgNames({"requests", "failing"})
    ->ArgsProduct({{20'000, 100'000, 1'000'000}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detectors)->ArgName("requests")->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
