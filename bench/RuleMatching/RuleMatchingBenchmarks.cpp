// Time to match one URL against 1,000 rules of one mode, none of which match
// until the last: the walk a rule engine makes for every request.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ProxyEngine/Rules/PatternMatcher.hpp"

using namespace vyre;

namespace {

constexpr int kRuleCount = 1000;
const std::string kTarget = "api.shop.test/v2/users/42/orders?page=3&sort=desc";

std::vector<std::string> patterns(MatchMode mode) {
    std::vector<std::string> result;
    for (int i = 0; i < kRuleCount - 1; ++i) {
        const std::string n = std::to_string(i);
        result.push_back(mode == MatchMode::glob ? "*.service" + n + ".test/v2/*"
                                                 : "^api\\.service" + n + "\\.test/v\\d+/users/\\d+");
    }
    result.push_back(mode == MatchMode::glob ? "api.shop.test/v2/users/*/orders*" : "/users/\\d+/orders\\?");
    return result;
}

void matchAll(benchmark::State& state, MatchMode mode, const std::string& target) {
    const auto rules = patterns(mode);
    for (const auto& pattern : rules) PatternMatcher::matches(target, pattern, mode);  // warm the cache
    for (auto _ : state) {
        const PatternMatcher::Subject subject(target);
        int matched = 0;
        for (const auto& pattern : rules) matched += PatternMatcher::matches(subject, pattern, mode);
        benchmark::DoNotOptimize(matched);
        if (matched != 1 && target == kTarget) state.SkipWithError("expected one match");
    }
    state.SetItemsProcessed(state.iterations() * kRuleCount);
}

void BM_Glob1000Rules(benchmark::State& state) { matchAll(state, MatchMode::glob, kTarget); }
void BM_Regex1000Rules(benchmark::State& state) { matchAll(state, MatchMode::regex, kTarget); }
// Non-ASCII patterns retry a failed match on the host's display form.
void BM_GlobIDN1000Rules(benchmark::State& state) {
    std::vector<std::string> rules;
    for (int i = 0; i < kRuleCount; ++i) rules.push_back("*.bücher" + std::to_string(i) + ".test/*");
    const std::string target = "shop.xn--bcher-kva.test/index.html";
    for (const auto& pattern : rules) PatternMatcher::matches(target, pattern, MatchMode::glob);
    for (auto _ : state) {
        const PatternMatcher::Subject subject(target);
        int matched = 0;
        for (const auto& pattern : rules) matched += PatternMatcher::matches(subject, pattern, MatchMode::glob);
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations() * kRuleCount);
}

}  // namespace

BENCHMARK(BM_Glob1000Rules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Regex1000Rules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlobIDN1000Rules)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
