// The decision a rule engine makes for every request: one URL against 1,000
// rules of one mode, of which only the last matches. Regex rules are the
// kind users write (unanchored, scanning the target: hosts, path pieces,
// alternations, query parameters); the same expressions go through raw ICU
// in the same run, and "vs_raw_icu" is the engine's time over ICU's.

#include <benchmark/benchmark.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"
#include "ProxyEngine/Rules/RewriteEngine.hpp"

using namespace vyre;

namespace {

constexpr int kRuleCount = 1000;
const std::string kTarget = "api.shop.test/v2/users/42/orders?page=3&sort=desc&token=9f8e7d6c5b4a";

std::vector<std::string> regexPatterns() {
    std::vector<std::string> result;
    for (int i = 0; i < kRuleCount - 1; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 6) {
            case 0: result.push_back("service" + n + "\\.test/.*\\.json"); break;
            case 1: result.push_back("/v\\d+/(users|accounts)/\\d+/items" + n); break;
            case 2: result.push_back("(cdn|static|img)\\d*\\.site" + n + "\\."); break;
            case 3: result.push_back("[?&]session" + n + "=[0-9a-f]+"); break;
            case 4: result.push_back("graphql.*operationName=Query" + n); break;
            default: result.push_back("\\.shop" + n + "\\.test/"); break;
        }
    }
    result.push_back("/users/\\d+/orders\\?");
    return result;
}

std::vector<std::string> globPatterns() {
    std::vector<std::string> result;
    for (int i = 0; i < kRuleCount - 1; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 3) {
            case 0: result.push_back("https://api" + n + ".example.test/*"); break;
            case 1: result.push_back("*/v" + n + "/orders*"); break;
            default: result.push_back("*.shop" + n + ".test*"); break;
        }
    }
    result.push_back("api.shop.test/v2/users/*/orders*");
    return result;
}

std::vector<RewriteRule> rulesOf(const std::vector<std::string>& patterns, MatchMode mode) {
    std::vector<RewriteRule> rules;
    for (const auto& pattern : patterns) {
        RewriteRule rule;
        rule.id = UUID::random();
        rule.isEnabled = true;
        rule.matchPattern = pattern;
        rule.matchMode = mode;
        rules.push_back(std::move(rule));
    }
    return rules;
}

// The same expressions through ICU directly: compiled once, the target made
// UTF-16 once per walk, one search per expression.
class RawICU {
public:
    explicit RawICU(const std::vector<std::string>& patterns) {
        for (const auto& pattern : patterns) {
            const std::string source = "(?i)" + pattern;
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            URegularExpression* re = uregex_openC(source.c_str(), 0, &where, &status);
            if (U_FAILURE(status)) std::abort();
            expressions_.emplace_back(re);
        }
    }

    int walk(const std::string& target) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8(units_, kUnits, &length, target.data(), static_cast<int32_t>(target.size()), &status);
        int matched = 0;
        for (const auto& re : expressions_) {
            uregex_setText(re.get(), units_, length, &status);
            matched += uregex_find(re.get(), 0, &status);
        }
        return matched;
    }

private:
    struct Closer {
        void operator()(URegularExpression* re) const { uregex_close(re); }
    };
    static constexpr int32_t kUnits = 512;
    std::vector<std::unique_ptr<URegularExpression, Closer>> expressions_;
    UChar units_[kUnits];
};

double secondsPerWalk(const std::function<int()>& walk, int expected, benchmark::State& state) {
    constexpr int kWalks = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWalks; ++i) {
        if (walk() != expected) state.SkipWithError("the reference found another number of matches");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kWalks;
}

void BM_Regex1000Rules(benchmark::State& state) {
    MainExecutor::shared().adoptCurrentThread();
    const auto patterns = regexPatterns();
    RewriteEngine engine;
    engine.setRules(rulesOf(patterns, MatchMode::regex));
    engine.matchingRules(kTarget, "GET");  // compiled by now
    RawICU icu(patterns);
    const auto walkEngine = [&] { return static_cast<int>(engine.matchingRules(kTarget, "GET").size()); };
    const auto walkICU = [&] { return icu.walk(kTarget); };
    double engineSeconds = 0;
    double icuSeconds = 0;
    for (auto _ : state) {
        // Alternating the two keeps a change of machine load out of the ratio.
        engineSeconds += secondsPerWalk(walkEngine, 1, state);
        icuSeconds += secondsPerWalk(walkICU, 1, state);
    }
    state.counters["engine_us"] = engineSeconds * 1e6 / static_cast<double>(state.iterations());
    state.counters["raw_icu_us"] = icuSeconds * 1e6 / static_cast<double>(state.iterations());
    state.counters["vs_raw_icu"] = engineSeconds / icuSeconds;
}

void BM_Glob1000Rules(benchmark::State& state) {
    MainExecutor::shared().adoptCurrentThread();
    RewriteEngine engine;
    engine.setRules(rulesOf(globPatterns(), MatchMode::glob));
    for (auto _ : state) {
        const auto matched = engine.matchingRules(kTarget, "GET");
        if (matched.size() != 1) state.SkipWithError("expected one match");
        benchmark::DoNotOptimize(matched.data());
    }
    state.SetItemsProcessed(state.iterations() * kRuleCount);
}

// Non-ASCII globs retry a failed match on the host's display form.
void BM_GlobIDN1000Rules(benchmark::State& state) {
    MainExecutor::shared().adoptCurrentThread();
    std::vector<std::string> patterns;
    for (int i = 0; i < kRuleCount; ++i) patterns.push_back("*.bücher" + std::to_string(i) + ".test/*");
    RewriteEngine engine;
    engine.setRules(rulesOf(patterns, MatchMode::glob));
    const std::string target = "shop.xn--bcher-kva.test/index.html";
    for (auto _ : state) {
        const auto matched = engine.matchingRules(target, "GET");
        benchmark::DoNotOptimize(matched.data());
    }
    state.SetItemsProcessed(state.iterations() * kRuleCount);
}

}  // namespace

BENCHMARK(BM_Regex1000Rules)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Glob1000Rules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlobIDN1000Rules)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
