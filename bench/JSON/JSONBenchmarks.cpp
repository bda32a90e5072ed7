// Parsing and writing a realistic ~100 KiB document: a page of captured
// traffic rows as the traffic tools answer them.

#include <benchmark/benchmark.h>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

using namespace vyre;

namespace {

struct Row {
    UUID id;
    std::string method;
    std::string url;
    std::int64_t statusCode;
    Date startedAt;
    double duration;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> bodyPreview;
};

std::vector<Row> makeRows(std::size_t count) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < count; ++i) {
        Row row{UUID::nameBased(std::to_string(i)),
                i % 3 ? "GET" : "POST",
                "https://api.example.test/v2/users/" + std::to_string(i * 7919) + "/orders?page=" + std::to_string(i % 13),
                i % 17 ? 200 : 404,
                Date{7.5e8 + static_cast<double>(i) * 0.731},
                0.0123 * static_cast<double>(i % 50 + 1),
                {{"content-type", "application/json; charset=utf-8"},
                 {"user-agent", "Vyre/1.0 (Linux) \"bench\""},
                 {"x-request-id", UUID::nameBased("r" + std::to_string(i)).uuidString()}},
                std::nullopt};
        if (i % 2 == 0) row.bodyPreview = "{\"name\":\"Zoë\",\"note\":\"line 1\\nline 2\",\"emoji\":\"😀\",\"n\":" + std::to_string(i) + "}";
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

template <>
struct vyre::JSONCoding<Row> {
    static void write(JSONWriter& w, const Row& r) {
        w.beginObject()
            .member("id", r.id)
            .member("method", r.method)
            .member("url", r.url)
            .member("statusCode", r.statusCode)
            .member("startedAt", r.startedAt)
            .member("duration", r.duration);
        w.key("headers").beginArray();
        for (const auto& [name, value] : r.headers) w.beginObject().member("name", name).member("value", value).endObject();
        w.endArray();
        w.memberIfPresent("bodyPreview", r.bodyPreview);
        w.endObject();
    }
    static Row read(const JSONReader& json) {
        Row row{json.read<UUID>("id"),       json.read<std::string>("method"), json.read<std::string>("url"),
                json.read<std::int64_t>("statusCode"), json.read<Date>("startedAt"), json.read<double>("duration"),
                {},                          json.readIfPresent<std::string>("bodyPreview")};
        for (const auto& header : json.member("headers").elements())
            row.headers.emplace_back(header.read<std::string>("name"), header.read<std::string>("value"));
        return row;
    }
};

namespace {

const std::vector<Row>& rows() {
    static const auto value = makeRows(260);
    return value;
}

const std::string& documentText() {
    static const std::string text = encodeJSON(rows());
    return text;
}

void BM_Parse(benchmark::State& state) {
    const auto& text = documentText();
    for (auto _ : state) benchmark::DoNotOptimize(JSONValue::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["document_KiB"] = static_cast<double>(text.size()) / 1024;
}
BENCHMARK(BM_Parse);

void BM_ParseAndDecodeModel(benchmark::State& state) {
    const auto& text = documentText();
    for (auto _ : state) benchmark::DoNotOptimize(decodeJSON<std::vector<Row>>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndDecodeModel);

void BM_JSONValueString(benchmark::State& state) {
    const JSONValue value = JSONValue::parse(documentText());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = value.jsonString();
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JSONValueString);

void BM_WriterModel(benchmark::State& state) {
    const JSONWriteOptions options{.prettyPrinted = state.range(0) != 0, .sortedKeys = state.range(1) != 0};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = encodeJSON(rows(), options);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriterModel)->ArgNames({"pretty", "sorted"})->Args({0, 0})->Args({1, 0})->Args({0, 1});

}  // namespace

BENCHMARK_MAIN();
