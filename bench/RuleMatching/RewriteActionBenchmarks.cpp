// Time to apply one regex body rewrite to a small JSON response: the work a
// matching rewrite rule adds to every response it touches.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ProxyEngine/Rules/RewriteEngine.hpp"

using namespace vyre;

namespace {

void BM_RegexBodyRewrite(benchmark::State& state) {
    RewriteAction action;
    action.type = RewriteActionType::modifyBody;
    action.phase = RewritePhase::response;
    action.findPattern = "\"price\"\\s*:\\s*(\\d+)";
    action.replaceString = "\"price\": 0";
    action.useRegex = true;
    const std::vector<RewriteAction> actions{action};
    std::string body = "{\"items\":[";
    for (int i = 0; i < 20; ++i) body += "{\"id\":" + std::to_string(i) + ",\"price\": 12},";
    body += "{}]}";
    for (auto _ : state) {
        RewriteEngine::Response response{HTTPResponseHead{}, ByteBuffer(std::string_view(body))};
        auto rewritten = RewriteEngine::applyResponseActions(actions, std::move(response));
        benchmark::DoNotOptimize(rewritten);
    }
}

}  // namespace

BENCHMARK(BM_RegexBodyRewrite)->Unit(benchmark::kMicrosecond);
