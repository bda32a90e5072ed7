// Three rows.
//
// SendAndFetch10000Rules: sends 10,000 breakpoint rules of one Space from one
// data folder's engine to a container folder and fetches them into a second
// data folder's database (both engines over real migrated databases with the
// real metadatabase, the same account imported in both), the road the core's
// sync takes; then fetches again with nothing new. The reference, measured
// in the same rounds and taking turns with the engine: the same rules' JSON
// written to one file (synced and renamed into place) and read back and
// decoded into records.
// Each round is fresh folders; rounds alternate which side goes first.
// Reported (min / median / max over the rounds): send, fetch and the second
// fetch in ms, the reference's write and read, and the ratios of send and of
// fetch to the reference's write and read.
//
// SharedZone100Editors: a Space its owner shared with 100 editors, each
// editor's journal holding its acceptance (one editor's written by its own
// engine, the others' by hand) and 100 of the Space's 10,000 rules, then 20
// of them renamed in a second batch (2,000 superseded versions). Measured
// passes, each alone: the owner's device's first fetch of the whole zone and
// an editor's device's first fetch of it ("first"); both fetching again after
// another editor wrote one batch renaming one rule and adding one ("steady");
// and the editor's device sending one renamed rule ("send", judged against
// the zone before it is written). Per pass: wall time, the process's CPU time
// (getrusage, user + system, every thread), the growth of its peak resident
// memory over the pass (VmHWM, reset through /proc/self/clear_refs after
// malloc_trim) and the high-water mark of its C++ heap over the pass
// (operator new, counted by usable size; SQLite's own allocations are not in
// it). Each round is fresh folders in a fresh set-up; min / median / max over
// the rounds are printed as a table. VYRE_BENCH_ROUNDS sets the rounds (3);
// VYRE_BENCH_SAMPLES names a file each round's figures are appended to, which
// run-shared-zone-benchmark reads to compare two builds.
//
// JunkBesideASteadyZone: a device that fetched an account's zone of 10,000
// rules, and its copy over a copy of the container folder into which 1,000
// junk journals of made-up devices of the account were put: 500 holding a
// sparse 16 MiB file at their first batch's name (zeros, a real batch's
// first KiB, or a header of its place claiming another size), 500 empty.
// Five times a round the account's other device renames a rule (one small
// batch, in both folders) and both fetch it, taking turns (which goes first
// alternates): the first fetch after the junk came (its files judged from
// their heads) and the later ones (known by their identities). Per fetch the
// figures of the shared-zone row; printed, the min / median / max over the
// rounds of each row and of the junk row's ratio to the clean one in wall
// and CPU time and heap high-water mark (the target: within 1.5 times).

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudShare.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreSync/Engine/FolderSyncEngine.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"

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

template <class T>
T runOnMain(Task<T> task) {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    spawnOnMain([&, task = std::move(task)]() mutable -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                result = co_await std::move(task);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    if (!main.runUntil([&] { return done; }, std::chrono::minutes(5))) throw std::runtime_error("timed out");
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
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

// --- a Space shared with 100 editors ----------------------------------------------

constexpr int kEditors = 100;
constexpr std::size_t kRulesPerEditor = kRules / kEditors;
constexpr std::size_t kRenamedPerEditor = 20;

// The C++ heap in use and its high-water mark, in usable bytes (operator new below).
std::atomic<std::int64_t> heapInUse{0};
std::atomic<std::int64_t> heapPeak{0};

// A kB figure of /proc/self/status ("VmRSS:", "VmHWM:").
std::int64_t statusKiB(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
    }
    throw std::runtime_error("no " + std::string(key) + " in /proc/self/status");
}

double cpuMilliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Usage {
    double wall = 0, cpu = 0, rss = 0, heap = 0;  // ms, ms, MiB, MiB
};

// One pass, measured alone: freed memory goes back first, so the peak's growth is what the pass needs.
template <class F>
Usage measure(F&& pass) {
    malloc_trim(0);
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        if (!reset.flush()) throw std::runtime_error("cannot reset the peak resident memory");
    }
    const auto residentBefore = statusKiB("VmRSS:");
    const auto heapBefore = heapInUse.load();
    heapPeak.store(heapBefore);
    const double cpuBefore = cpuMilliseconds();
    const auto start = Clock::now();
    pass();
    Usage usage;
    usage.wall = milliseconds(start);
    usage.cpu = cpuMilliseconds() - cpuBefore;
    usage.rss = static_cast<double>(statusKiB("VmHWM:") - residentBefore) / 1024;
    usage.heap = static_cast<double>(heapPeak.load() - heapBefore) / (1 << 20);
    return usage;
}

std::int64_t ruleCount(Device& device) {
    return device.pool->read([](Database& db) { return Query<BreakpointRuleRecord>().fetchCount(db); });
}

void expectRules(Device& device, std::int64_t expected, std::string_view who) {
    const auto count = ruleCount(device);
    if (count != expected) {
        throw std::runtime_error(std::string(who) + " holds " + std::to_string(count) + " rules, not " +
                                 std::to_string(expected));
    }
}

std::string ruleName(Device& device, const UUID& id) {
    const auto rule = device.pool->read([&](Database& db) { return findRecord<BreakpointRuleRecord>(db, id); });
    return rule ? rule->name : std::string();
}

// An editor writing into the shared zone by hand, as its own device would.
struct Editor {
    CloudIdentity identity;
    CloudJournalID journal;
    CloudJournalCursor last;

    void write(const CloudContainer& container, const std::vector<CloudRecordEntry>& entries) {
        const auto written = container.append(journal, last, entries, identity);
        last = {written.back().header.sequence, written.back().hash, false};
    }
};

CloudRecordEntry ruleEntry(const BreakpointRuleRecord& rule, std::int64_t stamp) {
    return {CloudRecordEntry::Kind::save,
            "breakpointRuleRecords",
            SyncedTables::recordName("breakpointRuleRecords", rule.id),
            SyncedTables::recordName("spaceRecords", kSpace),
            stamp,
            encodeJSON(rule)};
}

constexpr const char* kPasses[] = {"owner first", "editor first", "owner steady", "editor steady", "editor send"};
constexpr std::size_t kPassCount = std::size(kPasses);
using SharedRound = std::array<Usage, kPassCount>;

SharedRound sharedRound() {
    const auto root =
        std::filesystem::temp_directory_path() / ("vyre-bench-shared-" + UUID::random().lowercaseString());
    const std::string identifier(VyreDatabase::cloudKitContainerIdentifier);
    const auto containerFolder = root / "Container";
    CloudContainer container(containerFolder, identifier);
    container.create();
    const auto owner = CloudIdentity::create(identifier, containerFolder);
    container.registerAccount(owner);
    std::vector<CloudIdentity> editors;
    for (int i = 0; i < kEditors; ++i) {
        editors.push_back(CloudIdentity::create(identifier, containerFolder));
        container.registerAccount(editors.back());
    }
    SharedRound usage;
    {
        Device ownerDevice(root / "owner", owner);
        Device editorDevice(root / "editor", editors.front());
        const SpaceRecord space{kSpace, "Checkout", "#FF9500", 1, 700000000.0, false};
        ownerDevice.pool->write([&](Database& db) { insertRecord(db, space); });
        runOnMain(ownerDevice.engine->sendChanges());
        const auto made = runOnMain(ownerDevice.engine->share(space, [&](CloudShare& share) {
                              for (const auto& editor : editors) {
                                  share.setParticipant(editor.keys(), CloudSharePermission::readWrite, {});
                              }
                          })).share;
        const CloudZoneID zone = made.zone();
        for (const auto& editor : editors) container.shareZoneKeys(zone, editor.keys(), owner);
        // The first editor accepts on its own device, as the app would, with the invitation `vyre-cloud` opens.
        const auto invitation = root / "invitation";
        std::ostringstream out, err;
        const CloudAccountCommand::Environment environment{editorDevice.folder, identifier};
        if (CloudAccountCommand::run({"share", "open", made.url(identifier), "--out", invitation.string()}, environment,
                                     out, err) != 0) {
            throw std::runtime_error("vyre-cloud share open: " + err.str());
        }
        runOnMain(editorDevice.engine->acceptShare(CloudShareArchive::shareMetadata(readFile(invitation))));
        // Every editor's share of the rules from a device of its own, then a fifth of them renamed.
        std::int64_t stamp = 1000;
        std::vector<Editor> journals;
        for (std::size_t i = 0; i < editors.size(); ++i) {
            const auto& identity = editors[i];
            Editor editor{identity, {zone, identity.userRecordName(), UUID::random().lowercaseString()}, {}};
            std::vector<CloudRecordEntry> entries;
            if (i > 0) {
                entries.push_back(CloudShare::acceptanceEntry(made.shareName, identity.userRecordName(), ++stamp));
            }
            for (std::size_t r = 0; r < kRulesPerEditor; ++r) {
                entries.push_back(ruleEntry(rules()[i * kRulesPerEditor + r], ++stamp));
            }
            editor.write(container, entries);
            journals.push_back(std::move(editor));
        }
        for (std::size_t i = 0; i < journals.size(); ++i) {
            std::vector<CloudRecordEntry> entries;
            for (std::size_t r = 0; r < kRenamedPerEditor; ++r) {
                auto rule = rules()[i * kRulesPerEditor + r];
                rule.name += " (renamed)";
                entries.push_back(ruleEntry(rule, ++stamp));
            }
            journals[i].write(container, entries);
        }
        usage[0] = measure([&] { runOnMain(ownerDevice.engine->fetchChanges()); });
        usage[1] = measure([&] { runOnMain(editorDevice.engine->fetchChanges()); });
        expectRules(ownerDevice, kRules, "the owner");
        expectRules(editorDevice, kRules, "the editor");
        // Another editor renames one rule and adds one.
        auto renamed = rules()[kRulesPerEditor + kRenamedPerEditor];
        renamed.name += " (renamed later)";
        auto added = rules()[kRulesPerEditor];
        added.id = UUID::random();
        added.name = "Added later";
        journals[1].write(container, {ruleEntry(renamed, ++stamp), ruleEntry(added, ++stamp)});
        usage[2] = measure([&] { runOnMain(ownerDevice.engine->fetchChanges()); });
        usage[3] = measure([&] { runOnMain(editorDevice.engine->fetchChanges()); });
        expectRules(ownerDevice, kRules + 1, "the owner");
        expectRules(editorDevice, kRules + 1, "the editor");
        if (ruleName(ownerDevice, renamed.id) != renamed.name || ruleName(editorDevice, renamed.id) != renamed.name) {
            throw std::runtime_error("the later rename did not arrive");
        }
        // The editor's device renames a rule another editor wrote.
        const auto& sent = rules()[2 * kRulesPerEditor + kRenamedPerEditor];
        editorDevice.pool->write([&](Database& db) {
            db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = ? WHERE \"id\" = ?", "Sent from the editor",
                       sent.id);
        });
        usage[4] = measure([&] { runOnMain(editorDevice.engine->sendChanges()); });
        runOnMain(ownerDevice.engine->fetchChanges());
        if (ruleName(ownerDevice, sent.id) != "Sent from the editor") {
            throw std::runtime_error("the editor's send did not arrive");
        }
    }
    std::filesystem::remove_all(root);
    return usage;
}

int roundsFromEnvironment() {
    const char* text = std::getenv("VYRE_BENCH_ROUNDS");
    return text ? std::max(1, std::atoi(text)) : 3;
}

void BM_SharedZone100Editors(benchmark::State& state) {
    rules();
    std::vector<SharedRound> rounds;
    for (auto _ : state) {
        rounds.push_back(sharedRound());
        state.SetIterationTime(rounds.back()[0].wall / 1000);
    }
    if (const char* samples = std::getenv("VYRE_BENCH_SAMPLES")) {
        std::ofstream file(samples, std::ios::app);
        for (const auto& each : rounds) {
            for (std::size_t pass = 0; pass < kPassCount; ++pass) {
                file << kPasses[pass] << '\t' << each[pass].wall << '\t' << each[pass].cpu << '\t' << each[pass].rss
                     << '\t' << each[pass].heap << '\n';
            }
        }
        if (!file.flush()) throw std::runtime_error(std::string("cannot write ") + samples);
    }
    const auto spread = [&](std::size_t pass, double Usage::*field) {
        std::vector<double> values;
        for (const auto& each : rounds) values.push_back(each[pass].*field);
        std::sort(values.begin(), values.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.1f/%.1f/%.1f", values.front(), values[values.size() / 2], values.back());
        return std::string(text);
    };
    std::printf("%-14s %22s %22s %22s %22s   (min/median/max over %zu rounds)\n", "pass", "wall ms", "cpu ms",
                "peak rss growth MiB", "heap high-water MiB", rounds.size());
    for (std::size_t pass = 0; pass < kPassCount; ++pass) {
        std::printf("%-14s %22s %22s %22s %22s\n", kPasses[pass], spread(pass, &Usage::wall).c_str(),
                    spread(pass, &Usage::cpu).c_str(), spread(pass, &Usage::rss).c_str(),
                    spread(pass, &Usage::heap).c_str());
        std::string name(kPasses[pass]);
        std::replace(name.begin(), name.end(), ' ', '_');
        std::vector<double> cpu;
        for (const auto& each : rounds) cpu.push_back(each[pass].cpu);
        report(state, name + "_cpu_ms", cpu);
    }
    std::fflush(stdout);
}

// --- junk journals beside a steady zone --------------------------------------------

constexpr int kJunkJournals = 1000;  // half of them holding a sparse file, half empty
constexpr int kJunkFetches = 5;

// One fetch; junk the account's devices stopped at makes it fail, as it should, from the second on.
void fetchQuietly(Device& device) {
    try {
        runOnMain(device.engine->fetchChanges());
    } catch (const CloudError&) {
    }
}

// The junk: journals of made-up devices of `account` in its own zone, half of them holding a file of a batch's
// largest size (sparse) at their first batch's name: zeros, the head of a real batch, or a batch of its place
// claiming another size; the other half empty.
void plantJunk(const std::filesystem::path& containerFolder, const CloudIdentity& account, const std::string& realHead) {
    const CloudContainer container(containerFolder, std::string(VyreDatabase::cloudKitContainerIdentifier));
    const CloudZoneID zone{account.userRecordName(), std::string(PersonalSyncEngine::defaultZoneName)};
    for (int i = 0; i < kJunkJournals; ++i) {
        char device[40];
        std::snprintf(device, sizeof device, "00000000-0000-4000-8000-%012d", i);
        const CloudJournalID journal{zone, account.userRecordName(), device};
        const auto folder = container.journalFolder(journal);
        std::filesystem::create_directories(folder);
        if (i % 2) continue;
        std::string head;
        if (i % 3 == 1) head = realHead;
        if (i % 3 == 2) {
            CloudBatchHeader header;
            header.container = std::string(VyreDatabase::cloudKitContainerIdentifier);
            header.journal = journal;
            header.sequence = 1;
            header.keyID = "0123456789abcdef0123456789abcdef";
            head = CloudBatchFile::seal(header, {}, std::string(32, '\1'), account).bytes;
        }
        const auto file = folder / CloudBatchFile::fileName(1);
        CloudFileSystem::posix()->write(file, head, 0644, false);
        std::filesystem::resize_file(file, CloudBatchFile::maximumSize);
    }
}

constexpr std::size_t kJunkRows = 2;  // clean, junk
using JunkRound = std::array<std::array<Usage, kJunkFetches>, kJunkRows>;

JunkRound junkRound(bool cleanFirst) {
    const auto root = std::filesystem::temp_directory_path() / ("vyre-bench-junk-" + UUID::random().lowercaseString());
    const std::string identifier(VyreDatabase::cloudKitContainerIdentifier);
    const auto clean = root / "Container";
    const auto junk = root / "Junk";
    const auto account = CloudIdentity::create(identifier, clean);
    {
        CloudContainer container(clean, identifier);
        container.create();
        container.registerAccount(account);
    }
    JunkRound usage;
    {
        Device writer(root / "writer", account);
        writer.pool->write([](Database& db) {
            insertRecord(db, SpaceRecord{kSpace, "Checkout", "#FF9500", 1, 700000000.0, false});
            for (const auto& rule : rules()) insertRecord(db, rule);
        });
        runOnMain(writer.engine->sendChanges());
        {
            Device reader(root / "clean", CloudIdentity::importText(account.exportText(), clean));
            runOnMain(reader.engine->fetchChanges());
            expectRules(reader, kRules, "the reader");
        }
        // The same zone and the same device, over a copy of the folder that gets the junk.
        std::filesystem::copy(clean, junk, std::filesystem::copy_options::recursive);
        std::filesystem::copy(root / "clean", root / "junk", std::filesystem::copy_options::recursive);
        const CloudJournalID writes{{account.userRecordName(), std::string(PersonalSyncEngine::defaultZoneName)},
                                    account.userRecordName(), CloudDevice::loadOrCreate(root / "writer")};
        const auto cleanJournal = CloudContainer(clean, identifier).journalFolder(writes);
        const auto junkJournal = CloudContainer(junk, identifier).journalFolder(writes);
        plantJunk(junk, account, readFile(cleanJournal / CloudBatchFile::fileName(1)).substr(0, 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the junk's change times settle
        Device cleanReader(root / "clean", CloudIdentity::importText(account.exportText(), clean));
        Device junkReader(root / "junk", CloudIdentity::importText(account.exportText(), junk));
        for (int fetch = 0; fetch < kJunkFetches; ++fetch) {
            // One more small batch, in both folders: a rule renamed.
            writer.pool->write([&](Database& db) {
                db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = ? WHERE \"id\" = ?",
                           "Renamed " + std::to_string(fetch), rules()[static_cast<std::size_t>(fetch)].id);
            });
            runOnMain(writer.engine->sendChanges());
            std::filesystem::copy(cleanJournal, junkJournal,
                                  std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
            const bool cleanNow = cleanFirst == (fetch % 2 == 0);
            for (int turn = 0; turn < 2; ++turn) {
                const bool isClean = cleanNow == (turn == 0);
                usage[isClean ? 0 : 1][static_cast<std::size_t>(fetch)] =
                    measure([&] { fetchQuietly(isClean ? cleanReader : junkReader); });
            }
        }
        for (Device* reader : {&cleanReader, &junkReader}) {
            if (ruleName(*reader, rules()[kJunkFetches - 1].id) != "Renamed " + std::to_string(kJunkFetches - 1)) {
                throw std::runtime_error("the last rename did not arrive");
            }
        }
    }
    std::filesystem::remove_all(root);
    return usage;
}

void BM_JunkBesideASteadyZone(benchmark::State& state) {
    rules();
    std::vector<JunkRound> rounds;
    for (auto _ : state) {
        rounds.push_back(junkRound(rounds.size() % 2 == 0));
        state.SetIterationTime(rounds.back()[1][0].wall / 1000);
    }
    // Of each round, the first fetch and the median of the later ones.
    const auto figure = [&](const JunkRound& round, std::size_t row, bool first, double Usage::*field) {
        if (first) return round[row][0].*field;
        std::vector<double> later;
        for (int fetch = 1; fetch < kJunkFetches; ++fetch) later.push_back(round[row][static_cast<std::size_t>(fetch)].*field);
        std::sort(later.begin(), later.end());
        return later[later.size() / 2];
    };
    const auto spread = [](std::vector<double> values, const char* format) {
        std::sort(values.begin(), values.end());
        char text[96];
        std::snprintf(text, sizeof text, format, values.front(), values[values.size() / 2], values.back());
        return std::string(text);
    };
    std::printf("%-14s %24s %24s %24s %24s   (min/median/max over %zu rounds; later: the median of fetches 2-%d)\n",
                "fetch", "wall ms", "cpu ms", "peak rss growth MiB", "heap high-water MiB", rounds.size(), kJunkFetches);
    const std::pair<const char*, bool> passes[] = {{"first", true}, {"later", false}};
    for (const auto& [pass, first] : passes) {
        for (std::size_t row = 0; row < kJunkRows; ++row) {
            std::string line = std::string(row == 0 ? "clean " : "junk ") + pass;
            std::printf("%-14s", line.c_str());
            for (double Usage::*field : {&Usage::wall, &Usage::cpu, &Usage::rss, &Usage::heap}) {
                std::vector<double> values;
                for (const auto& round : rounds) values.push_back(figure(round, row, first, field));
                std::printf(" %24s", spread(values, "%.1f/%.1f/%.1f").c_str());
            }
            std::printf("\n");
        }
        std::string line = std::string("junk/clean ") + pass;
        std::printf("%-14s", line.c_str());
        for (double Usage::*field : {&Usage::wall, &Usage::cpu, &Usage::rss, &Usage::heap}) {
            // The resident peak often does not grow at all in a fetch: no ratio of it.
            if (field == &Usage::rss) {
                std::printf(" %24s", "-");
                continue;
            }
            std::vector<double> ratios;
            for (const auto& round : rounds) ratios.push_back(figure(round, 1, first, field) / figure(round, 0, first, field));
            std::printf(" %24s", spread(ratios, "%.2fx/%.2fx/%.2fx").c_str());
            if (field == &Usage::cpu) report(state, std::string("cpu_x_") + pass, ratios);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

}  // namespace

// Every C++ allocation of the process counts toward the heap figures of the shared-zone and junk rows.
namespace {
void* counted(void* pointer) {
    if (!pointer) return nullptr;
    const auto now = heapInUse.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                                         std::memory_order_relaxed) +
                     static_cast<std::int64_t>(malloc_usable_size(pointer));
    auto peak = heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return pointer;
}
void release(void* pointer) noexcept {
    if (!pointer) return;
    heapInUse.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
    std::free(pointer);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* pointer = counted(std::malloc(size ? size : 1))) return pointer;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(std::malloc(size ? size : 1)); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(std::malloc(size ? size : 1)); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }

BENCHMARK(BM_SendAndFetch10000Rules)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SharedZone100Editors)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(roundsFromEnvironment());
BENCHMARK(BM_JunkBesideASteadyZone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(roundsFromEnvironment());

BENCHMARK_MAIN();
