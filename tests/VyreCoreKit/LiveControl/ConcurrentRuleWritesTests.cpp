// Two machines of one account over one container folder, in one process:
// machine A's AI client changes rules through the live control while A's
// engine applies the rules machine B keeps sending. Every rule write of the
// live control races an apply, started a little later each round, so the
// apply lands before, inside and after the write; no row of either machine
// may be lost, here or on the other machine.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "Coordinator/CoordinatorTestSupport.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreCoreKit/LiveControl/CoreLiveControl.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Stores/RuleReads.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"
#include "VyrePersistence/Spaces/SpaceStore.hpp"
#include "VyreSync/FolderEngineDevices.hpp"

namespace vyre::testing {
namespace {

using namespace std::chrono_literals;

MapLocalRule namedMapLocalRule(std::string name) {
    MapLocalRule rule;
    rule.id = UUID::random();
    rule.isEnabled = true;
    rule.name = std::move(name);
    rule.matchPattern = "*/" + rule.id.lowercaseString();
    rule.responseSource = ResponseSource::inlineBody;
    rule.responseBody = "mocked";
    rule.statusCode = 200;
    return rule;
}

std::set<std::string> ruleNames(test::Device& device) {
    const auto rules = device.workspace.pool->read(
        [](Database& db) { return RuleReads::mapLocalRules(Space::defaultID, db); });
    std::set<std::string> names;
    for (const auto& rule : rules) names.insert(rule.name);
    return names;
}

class ConcurrentRuleWritesTest : public ::testing::Test {
protected:
    ConcurrentRuleWritesTest() {
        mainExecutor();
        CloudContainer container(folder, PersonalSyncEngine::containerIdentifier());
        container.create();
        container.registerAccount(account);
        a.signIn(account);
        b.signIn(CloudIdentity::importText(account.exportText(), folder));
        for (auto* device : {&a, &b}) device->workspace.write([](Database& db) { SpaceStore::ensureDefaultSpace(db); });

        coordinator = ProxyCoordinator::make(loopbackConfiguration(0));
        coordinator->setRuleDatabase(a.workspace.pool);
        auto persistence = std::make_shared<PersistenceManager>(a.workspace.pool, a.workspace.metadatabase);
        CoreLiveControl::Accessors accessors;
        accessors.configuration = []() -> Task<ProxyConfiguration> { co_return loopbackConfiguration(0); };
        accessors.database = [db = a.workspace.pool] { return db; };
        accessors.writes = [persistence]() -> Task<std::shared_ptr<PersistenceManager>> { co_return persistence; };
        control = std::make_shared<CoreLiveControl>(coordinator, std::make_shared<MCPActivityLog>(), MCPSwitches{},
                                                    nullptr, std::move(accessors), std::nullopt);
    }
    ~ConcurrentRuleWritesTest() override {
        control.reset();
        coordinator.reset();
        mainExecutor().drain();
    }

    // B makes a rule and sends it.
    std::string sendFromB(int round) {
        const MapLocalRule rule = namedMapLocalRule("B " + std::to_string(round));
        b.workspace.write([&](Database& db) {
            insertRecord(db, MapLocalRuleRecord::fromRule(rule, 1000 + round, Space::defaultID));
        });
        b.send();
        return rule.name;
    }

    // Runs the write and A's fetch at once, the fetch started `delay` after the write.
    void race(std::function<Task<void>()> write, std::chrono::microseconds delay) {
        bool wrote = false, fetched = false;
        std::exception_ptr failure;
        spawnOnMain([&]() -> Task<void> {
            try {
                co_await write();
            } catch (...) {
                failure = std::current_exception();
            }
            wrote = true;
        });
        spawnOnMain([&]() -> Task<void> {
            const auto clock = SleepClock::continuous();
            co_await clock->sleep(clock->now() + delay);
            co_await a.engine->fetchChanges();
            fetched = true;
        });
        ASSERT_TRUE(mainExecutor().runUntil([&] { return wrote && fetched; }, 30s));
        if (failure) std::rethrow_exception(failure);
    }

    test::ScratchFolder shared;
    std::filesystem::path folder = shared.path() / "Container";
    CloudIdentity account = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder);
    test::Device a, b;
    std::shared_ptr<ProxyCoordinator> coordinator;
    std::shared_ptr<CoreLiveControl> control;
};

// A write that read its lists in one transaction and replaced them in a
// later one left a window of a few milliseconds for an apply. The fetch
// starts 0 to 4.75 ms after the write, in 0.25 ms steps, and each of the
// five writes meets each delay once: 100 rounds. (Lists read and replaced in
// two transactions lost rows in about a third of such rounds: the creates,
// switches, deletes and imports.)
TEST_F(ConcurrentRuleWritesTest, RuleWritesAndSyncAppliesLoseNoRowInAnyInterleaving) {
    constexpr int kDelays = 20;
    constexpr int kRounds = 5 * kDelays;
    const ClientIdentity client{"Claude Code", "2.1"};
    std::set<std::string> expected;  // every rule both machines must end with
    std::vector<UUID> kept;          // A's rules that stay
    UUID dropped;

    struct Write {
        const char* name;
        std::function<Task<void>(int round)> run;
    };
    const std::vector<Write> writes = {
        {"create", [&](int round) -> Task<void> {
             const MapLocalRule keep = namedMapLocalRule("A keeps " + std::to_string(round));
             const MapLocalRule drop = namedMapLocalRule("A drops " + std::to_string(round));
             kept.push_back(keep.id);
             dropped = drop.id;
             expected.insert(keep.name);
             co_await control->createRule(AnyRule(keep), client);
             co_await control->createRule(AnyRule(drop), client);
         }},
        {"enable", [&](int round) -> Task<void> {
             co_await control->setRuleEnabled(kept.back(), round / 5 % 2 == 0, client);
         }},
        {"delete", [&](int) -> Task<void> { co_await control->deleteRule(dropped, client); }},
        {"import", [&](int round) -> Task<void> {
             const std::string name = "A imports " + std::to_string(round);
             expected.insert(name);
             VyreRulesFile file;
             file.items.push_back({AnyRule(namedMapLocalRule(name))});
             co_await control->importRules(std::move(file), "file " + std::to_string(round), client);
         }},
        {"move", [&](int) -> Task<void> {
             const RuleTreeRef rule{RuleTreeRef::Kind::rule, kept.back()};
             co_await control->moveItem(rule, std::nullopt, 0, client);
         }},
    };

    for (int round = 0; round < kRounds; ++round) {
        expected.insert(sendFromB(round));
        const Write& write = writes[round % writes.size()];
        const auto delay = std::chrono::microseconds(250 * (round / writes.size() % kDelays));
        race([&] { return write.run(round); }, delay);
        const auto names = ruleNames(a);
        for (const auto& name : expected) {
            ASSERT_TRUE(names.contains(name)) << name << " is gone from A after the " << write.name
                                              << " of round " << round << " with the fetch "
                                              << delay.count() << " us later";
        }
    }

    // Nothing A sends takes a row from B either.
    a.send();
    b.fetch();
    const auto onB = ruleNames(b);
    for (const auto& name : expected) EXPECT_TRUE(onB.contains(name)) << name << " is gone from B";
    EXPECT_EQ(onB, ruleNames(a));
}

}  // namespace
}  // namespace vyre::testing
