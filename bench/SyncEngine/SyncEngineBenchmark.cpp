// Sends 10,000 breakpoint rules of one Space from one data folder's engine
// to a container folder and fetches them into a second data folder's
// database (both engines over real migrated databases with the real
// metadatabase, the same account imported in both), the road the core's
// sync takes; then fetches again with nothing new. The reference, measured
// in the same rounds and taking turns with the engine: the same rules' JSON
// written to one file (synced and renamed into place) and read back and
// decoded into records.
// Each round is fresh folders; rounds alternate which side goes first.
// Reported (min / median / max over the rounds): send, fetch and the second
// fetch in ms, the reference's write and read, and the ratios of send and of
// fetch to the reference's write and read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreSync/Engine/FolderSyncEngine.hpp"

using namespace vyre;

namespace {

constexpr int kRules = 10'000;
const UUID kSpace = *UUID::parse("5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3");

using Clock = std::chrono::steady_clock;
double milliseconds(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const std::vector<BreakpointRuleRecord>& rules() {
    static const std::vector<BreakpointRuleRecord> built = [] {
        std::vector<BreakpointRuleRecord> all;
        all.reserve(kRules);
        for (int i = 0; i < kRules; ++i) {
            BreakpointRuleRecord rule;
            rule.id = UUID::random();
            rule.spaceId = kSpace;
            rule.isEnabled = i % 3 != 0;
            rule.name = "Hold order " + std::to_string(i) + " at checkout";
            rule.matchPattern = "https://api.shop.test/v2/orders/" + std::to_string(i) + "/*";
            rule.matchMethod = i % 2 ? std::optional<std::string>("POST") : std::nullopt;
            rule.matchModeRawValue = "glob";
            rule.interceptRequest = true;
            rule.interceptResponse = i % 2 == 0;
            rule.sortOrder = i;
            all.push_back(std::move(rule));
        }
        return all;
    }();
    return built;
}

void runOnMain(Task<void> task) {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    bool done = false;
    std::exception_ptr failure;
    spawnOnMain([&, task = std::move(task)]() mutable -> Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    if (!main.runUntil([&] { return done; }, std::chrono::minutes(5))) throw std::runtime_error("timed out");
    if (failure) std::rethrow_exception(failure);
}

struct Device {
    std::filesystem::path folder;
    std::shared_ptr<FileSyncMetadatabase> metadatabase;
    std::shared_ptr<DatabasePool> pool;
    std::shared_ptr<FolderSyncEngine> engine;

    Device(std::filesystem::path dataFolder, const CloudIdentity& identity) : folder(std::move(dataFolder)) {
        std::filesystem::create_directories(folder);
        identity.save(folder / CloudIdentity::fileName, true);
        const auto file = folder / "Vyre.sqlite";
        metadatabase = FileSyncMetadatabase::beside(file);
        pool = VyreDatabase::openDatabase(file, std::nullopt, metadatabase);
        FolderSyncEngine::Configuration configuration;
        configuration.database = pool;
        configuration.metadatabase = metadatabase;
        configuration.dataFolder = folder;
        engine = FolderSyncEngine::make(std::move(configuration));
    }
};

struct Round {
    double send = 0, fetch = 0, refetch = 0, referenceWrite = 0, referenceRead = 0;
};

Round round(bool engineFirst) {
    const auto root = std::filesystem::temp_directory_path() / ("vyre-bench-sync-" + UUID::random().lowercaseString());
    const auto containerFolder = root / "Container";
    const auto account = CloudIdentity::create(std::string(VyreDatabase::cloudKitContainerIdentifier), containerFolder);
    CloudContainer container(containerFolder, std::string(VyreDatabase::cloudKitContainerIdentifier));
    container.create();
    container.registerAccount(account);
    Round timing;
    {
        Device a(root / "a", account);
        Device b(root / "b", CloudIdentity::importText(account.exportText(), containerFolder));
        a.pool->write([](Database& db) {
            insertRecord(db, SpaceRecord{kSpace, "Checkout", "#FF9500", 1, 700000000.0, false});
            for (const auto& rule : rules()) insertRecord(db, rule);
        });
        const auto viaEngine = [&] {
            auto start = Clock::now();
            runOnMain(a.engine->sendChanges());
            timing.send = milliseconds(start);
            start = Clock::now();
            runOnMain(b.engine->fetchChanges());
            timing.fetch = milliseconds(start);
            start = Clock::now();
            runOnMain(b.engine->fetchChanges());
            timing.refetch = milliseconds(start);
            const auto fetched = b.pool->read([](Database& db) { return Query<BreakpointRuleRecord>().fetchCount(db); });
            if (fetched != kRules) throw std::runtime_error("fetched " + std::to_string(fetched) + " rules");
        };
        const auto reference = [&] {
            const auto file = root / "reference.json";
            auto start = Clock::now();
            std::string text = "[";
            for (const auto& rule : rules()) {
                if (text.size() > 1) text += ',';
                text += encodeJSON(rule);
            }
            text += "]";
            CloudFileSystem::posix()->write(file, text, 0644, true);
            timing.referenceWrite = milliseconds(start);
            start = Clock::now();
            const JSONValue document = JSONValue::parse(readFile(file));
            std::size_t decoded = 0;
            for (const auto& element : *document.arrayValue()) {
                decoded += JSONReader(element).read<BreakpointRuleRecord>().name.size() > 0;
            }
            timing.referenceRead = milliseconds(start);
            if (decoded != rules().size()) throw std::runtime_error("reference decoded too few");
        };
        if (engineFirst) {
            viaEngine();
            reference();
        } else {
            reference();
            viaEngine();
        }
    }
    std::filesystem::remove_all(root);
    return timing;
}

void report(benchmark::State& state, const std::string& name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_med"] = values[values.size() / 2];
    state.counters[name + "_max"] = values.back();
}

void BM_SendAndFetch10000Rules(benchmark::State& state) {
    rules();
    std::vector<Round> rounds;
    for (auto _ : state) {
        rounds.push_back(round(rounds.size() % 2 == 0));
        state.SetIterationTime((rounds.back().send + rounds.back().fetch) / 1000);
    }
    const auto column = [&](double Round::*field) {
        std::vector<double> values;
        for (const auto& r : rounds) values.push_back(r.*field);
        return values;
    };
    const auto ratio = [&](double Round::*field, double Round::*base) {
        std::vector<double> values;
        for (const auto& r : rounds) values.push_back(r.*field / r.*base);
        return values;
    };
    report(state, "send_ms", column(&Round::send));
    report(state, "fetch_ms", column(&Round::fetch));
    report(state, "refetch_ms", column(&Round::refetch));
    report(state, "ref_write_ms", column(&Round::referenceWrite));
    report(state, "ref_read_ms", column(&Round::referenceRead));
    report(state, "send_x", ratio(&Round::send, &Round::referenceWrite));
    report(state, "fetch_x", ratio(&Round::fetch, &Round::referenceRead));
}

}  // namespace

BENCHMARK(BM_SendAndFetch10000Rules)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
