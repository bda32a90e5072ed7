// The coordinator over the real proxy server on 127.0.0.1, driven with curl
// and openssl against local origins; rules come from a real database and
// match counts go through a real preferences file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "CoordinatorTestSupport.hpp"
#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre::testing {
namespace {

// $XDG_CONFIG_HOME of one test: the shared preferences live there.
class TemporaryConfigHome {
public:
    TemporaryConfigHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyre-config-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) previous_ = old;
        ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    }
    ~TemporaryConfigHome() {
        if (previous_) ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

class CoordinatorLoopbackTests : public ::testing::Test {
protected:
    void SetUp() override { mainExecutor(); }
    void TearDown() override {
        for (auto& coordinator : coordinators) await([&] { return coordinator->stop(); });
        coordinators.clear();
        mainExecutor().drain();
        closeAndRemove(database);
    }

    // Plain requests are captured and ruled for inspected hosts only.
    static ProxyConfiguration inspecting(std::int64_t port = 0) {
        auto configuration = loopbackConfiguration(port);
        configuration.inspectedHosts = {"127.0.0.1"};
        return configuration;
    }

    std::shared_ptr<ProxyCoordinator> makeCoordinator(ProxyConfiguration configuration = inspecting()) {
        auto made = madeServers;
        auto coordinator = ProxyCoordinator::make(
            std::move(configuration), ProxyCoordinator::advertisedHost,
            [made](const ProxyConfiguration& c, const ProxyCoordinator::ServerParts& parts) {
                ++*made;
                return ProxyCoordinator::makeProxyServer(c, parts);
            });
        coordinators.push_back(coordinator);
        return coordinator;
    }

    std::string through(const ProxyCoordinator& coordinator) const {
        return " -x 127.0.0.1:" + std::to_string(coordinator.boundEndpoint()->port) + " ";
    }

    // A migrated database file whose default Space holds what `seed` writes.
    void makeDatabase(const std::function<void(Database&)>& seed) {
        database = VyreDatabase::openTemporaryDatabase();
        database->write([&](Database& db) { seed(db); });
    }

    TemporaryDataFolder dataFolder;
    TemporaryConfigHome configHome;
    std::shared_ptr<DatabasePool> database;
    std::vector<std::shared_ptr<ProxyCoordinator>> coordinators;
    std::shared_ptr<int> madeServers = std::make_shared<int>(0);
};

BreakpointRule requestBreakpoint(std::string pattern) {
    BreakpointRule rule;
    rule.id = UUID::random();
    rule.isEnabled = true;
    rule.name = "pause " + pattern;
    rule.matchPattern = std::move(pattern);
    rule.interceptRequest = true;
    return rule;
}

TEST_F(CoordinatorLoopbackTests, StartRetriesBusyPortsAndTheListenerCarriesTheRootThatCurlAndOpenSSLSee) {
    auto busy = EventLoopGroup::make(1);
    auto taken = waitFor(ServerBootstrap(*busy).bind("127.0.0.1", 0));
    const int busyPort = taken->localAddress()->port();
    auto configuration = inspecting(busyPort);
    configuration.maxPortRetries = 4;
    auto coordinator = makeCoordinator(configuration);

    const auto endpoint = await([&] { return coordinator->start(); });
    EXPECT_EQ(endpoint.host, "127.0.0.1");
    EXPECT_GT(endpoint.port, busyPort);
    EXPECT_LT(endpoint.port, busyPort + 4);

    const auto listener = coordinator->proxyListener();
    ASSERT_TRUE(listener.certificate);
    EXPECT_EQ(listener.certificate->pem(), coordinator->runningCertificateAuthority()->caCertificatePEM());
    const auto downloaded = runServingMain(
        curl(through(*coordinator) + "http://127.0.0.1:" + std::to_string(endpoint.port) + "/ca.pem"));
    EXPECT_EQ(downloaded.output, listener.certificate->pem());

    TemporaryPEMFile pem(listener.certificate->pem());
    const auto openssl = runServingMain("openssl x509 -noout -fingerprint -sha256 -in " + pem.path().string());
    auto fingerprint = openssl.output.substr(openssl.output.find('=') + 1);
    std::erase(fingerprint, ':');
    std::erase(fingerprint, '\n');
    EXPECT_EQ(listener.certificate->fingerprint(), fingerprint);

    taken->close();
    busy->syncShutdownGracefully();
}

TEST_F(CoordinatorLoopbackTests, ASecondStartJoinsTheFirstAndAStopDuringAStartEndsStopped) {
    auto coordinator = makeCoordinator();
    auto first = startOnMain([&] { return coordinator->start(); });
    auto second = startOnMain([&] { return coordinator->start(); });
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(*madeServers, 1);
    const auto port = coordinator->boundEndpoint()->port;
    await([&] { return coordinator->stop(); });

    auto start = startOnMain([&] { return coordinator->start(); });
    auto stop = startOnMain([&] { return coordinator->stop(); });
    stop.get();
    EXPECT_THROW(start.get(), std::system_error);
    EXPECT_TRUE(isCancellation(start.state->error));
    EXPECT_EQ(*madeServers, 2);
    EXPECT_FALSE(coordinator->proxyServer());
    EXPECT_FALSE(coordinator->proxyListener().isListening());
    // Nothing listens where the first run did.
    const auto refused = runServingMain(curl("-x 127.0.0.1:" + std::to_string(port) + " http://127.0.0.1:1/"));
    EXPECT_EQ(refused.exitCode, 7);
}

TEST_F(CoordinatorLoopbackTests, AStartAfterAStopUsesTheChangedConfiguration) {
    auto coordinator = makeCoordinator();
    await([&] { return coordinator->start(); });
    const auto oldPort = coordinator->boundEndpoint()->port;
    const auto first = coordinator->proxyListener();
    await([&] { return coordinator->stop(); });

    auto changed = inspecting(unusedPort());
    changed.inspectedHosts = {"127.0.0.1", "localhost"};
    const auto endpoint = await([&] { return coordinator->startProxy(changed); });
    EXPECT_EQ(endpoint.port, changed.port);
    EXPECT_NE(endpoint.port, oldPort);
    EXPECT_EQ(coordinator->proxyListener().configuration, changed);
    EXPECT_NE(coordinator->proxyListener().generation, first.generation);

    Origin origin;
    const auto answer = runServingMain(curl(through(*coordinator) + "http://127.0.0.1:" + std::to_string(origin.port()) + "/again"));
    EXPECT_EQ(answer.exitCode, 0);
}

TEST_F(CoordinatorLoopbackTests, CurlTrafficThroughTheStartedProxyAppearsInTheTrafficStream) {
    auto coordinator = makeCoordinator();
    auto batches = coordinator->trafficBatches();
    const auto empty = nextOf(batches);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isFullSnapshot);
    EXPECT_TRUE(empty->rows.empty());
    EXPECT_FALSE(bufferedOf(batches));

    await([&] { return coordinator->start(); });
    Origin origin;
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/streamed?q=1";
    EXPECT_EQ(runServingMain(curl(through(*coordinator) + "'" + url + "'")).exitCode, 0);

    std::optional<TrafficRow> completed;
    while (!completed) {
        auto batch = nextOf(batches);
        ASSERT_TRUE(batch);
        EXPECT_FALSE(batch->isFullSnapshot);
        for (const auto& row : batch->rows) {
            if (row.url->absoluteString() == url && row.connectionState == ConnectionState::completed) completed = row;
        }
    }
    EXPECT_EQ(completed->statusCode, 200);
}

TEST_F(CoordinatorLoopbackTests, RulesWrittenToTheDatabaseTakeEffectAfterARulesChangedCall) {
    Origin origin;
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/mapped";
    makeDatabase([](Database&) {});
    auto coordinator = makeCoordinator();
    coordinator->setRuleDatabase(database);
    await([&] { return coordinator->loadRules(Space::defaultID); });
    await([&] { return coordinator->start(); });
    EXPECT_EQ(runServingMain(curl(through(*coordinator) + url)).output.rfind("GET /mapped", 0), 0u);

    auto rule = inlineRule(url, std::string("from the database"));
    database->write([&](Database& db) { insertRecord(db, MapLocalRuleRecord::fromRule(rule, 0, Space::defaultID)); });
    coordinator->rulesChanged(Space::defaultID);
    EXPECT_EQ(coordinator->activeSpaceID(), Space::defaultID);
    ASSERT_TRUE(mainExecutor().runUntil([&] { return !coordinator->mapLocalEngine().rules().empty(); }));
    EXPECT_EQ(runServingMain(curl(through(*coordinator) + url)).output, "from the database");
}

TEST_F(CoordinatorLoopbackTests, UnattendedOnlyABreakpointMadeByAnAIClientHoldsAnExchange) {
    Origin origin;
    const auto base = "http://127.0.0.1:" + std::to_string(origin.port());
    auto userRule = requestBreakpoint(base + "/user");
    auto agentRule = requestBreakpoint(base + "/agent");
    const UUID agentFolder = UUID::random();
    makeDatabase([&](Database& db) {
        insertRecord(db, RuleFolderRecord{agentFolder, Space::defaultID, std::nullopt, "Agent changes", true, 0, true, 0});
        insertRecord(db, BreakpointRuleRecord::fromRule(userRule, 0, Space::defaultID));
        auto agent = BreakpointRuleRecord::fromRule(agentRule, 0, Space::defaultID);
        agent.folderId = agentFolder;
        insertRecord(db, agent);
    });
    auto coordinator = makeCoordinator();
    coordinator->setRuleDatabase(database);
    await([&] { return coordinator->loadRules(Space::defaultID); });
    EXPECT_EQ(coordinator->agentRuleIDs(), std::unordered_set<UUID>{agentRule.id});
    coordinator->setAttended(false);
    coordinator->setBreakpointsArmed(true);
    await([&] { return coordinator->start(); });

    const auto user = runServingMain(curl(through(*coordinator) + base + "/user"));
    EXPECT_EQ(user.exitCode, 0);
    EXPECT_EQ(user.output.rfind("GET /user", 0), 0u);
    EXPECT_TRUE(coordinator->breakpointEngine().activeInterceptions().empty());

    BackgroundCommand agent(curl(through(*coordinator) + base + "/agent"));
    ASSERT_TRUE(mainExecutor().runUntil([&] { return !coordinator->breakpointEngine().activeInterceptions().empty(); }));
    const auto held = coordinator->breakpointEngine().activeInterceptions().front();
    EXPECT_EQ(held.matchedRule.id, agentRule.id);
    EXPECT_FALSE(agent.finished());
    coordinator->resumeInterceptionUnchanged(held.id);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(agent.output().rfind("GET /agent", 0), 0u);
}

TEST_F(CoordinatorLoopbackTests, BecomingUnattendedReleasesExchangesHeldByUserRulesAndKeepsTheAgentOnes) {
    Origin origin;
    const auto base = "http://127.0.0.1:" + std::to_string(origin.port());
    auto userRule = requestBreakpoint(base + "/user");
    auto agentRule = requestBreakpoint(base + "/agent");
    const UUID agentFolder = UUID::random();
    makeDatabase([&](Database& db) {
        insertRecord(db, RuleFolderRecord{agentFolder, Space::defaultID, std::nullopt, "Agent changes", true, 0, true, 0});
        insertRecord(db, BreakpointRuleRecord::fromRule(userRule, 0, Space::defaultID));
        auto agent = BreakpointRuleRecord::fromRule(agentRule, 0, Space::defaultID);
        agent.folderId = agentFolder;
        insertRecord(db, agent);
    });
    auto coordinator = makeCoordinator();
    coordinator->setRuleDatabase(database);
    await([&] { return coordinator->loadRules(Space::defaultID); });
    coordinator->setBreakpointsArmed(true);
    await([&] { return coordinator->start(); });

    BackgroundCommand user(curl(through(*coordinator) + base + "/user"));
    BackgroundCommand agent(curl(through(*coordinator) + base + "/agent"));
    ASSERT_TRUE(mainExecutor().runUntil([&] { return coordinator->breakpointEngine().activeInterceptions().size() == 2; }));
    coordinator->setAttended(false);
    EXPECT_EQ(user.wait(), 0);
    EXPECT_EQ(user.output().rfind("GET /user", 0), 0u);
    ASSERT_EQ(coordinator->breakpointEngine().activeInterceptions().size(), 1u);
    EXPECT_EQ(coordinator->breakpointEngine().activeInterceptions().front().matchedRule.id, agentRule.id);
    EXPECT_FALSE(agent.finished());
    coordinator->resumeInterceptionUnchanged(coordinator->breakpointEngine().activeInterceptions().front().id);
    EXPECT_EQ(agent.wait(), 0);
}

TEST_F(CoordinatorLoopbackTests, MatchCountsSurviveARestartOfTheCoordinatorThroughThePreferencesFile) {
    Origin origin;
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/limited";
    auto rule = inlineRule(url, std::string("mapped"));
    rule.matchLimit = 2;
    makeDatabase([&](Database& db) { insertRecord(db, MapLocalRuleRecord::fromRule(rule, 0, Space::defaultID)); });
    const PreferenceDomain preferences("com.vyre.coordinator-test");

    {
        auto first = makeCoordinator();
        first->attachMatchCountStore(MapLocalMatchCountStore::live(preferences));
        first->setRuleDatabase(database);
        await([&] { return first->loadRules(Space::defaultID); });
        await([&] { return first->start(); });
        EXPECT_EQ(runServingMain(curl(through(*first) + url)).output, "mapped");
        ASSERT_TRUE(mainExecutor().runUntil([&] { return preferences.value("mapLocal.matchCounts").has_value(); }));
        await([&] { return first->stop(); });
        coordinators.clear();
        first.reset();
        mainExecutor().drain();
    }

    auto second = makeCoordinator();
    second->attachMatchCountStore(MapLocalMatchCountStore::live(preferences));
    EXPECT_EQ(second->mapLocalEngine().matchCounts().at(rule.id), (MapLocalMatchCount{1, 2}));
    second->setRuleDatabase(database);
    await([&] { return second->loadRules(Space::defaultID); });
    await([&] { return second->start(); });
    EXPECT_EQ(runServingMain(curl(through(*second) + url)).output, "mapped");
    // The limit of two is used up across both runs: the origin answers.
    EXPECT_EQ(runServingMain(curl(through(*second) + url)).output.rfind("GET /limited", 0), 0u);
    ASSERT_TRUE(mainExecutor().runUntil([&] {
        const auto saved = MapLocalMatchCountStore::live(preferences).load();
        return saved.contains(rule.id) && saved.at(rule.id).used == 2;
    }));
}

}  // namespace
}  // namespace vyre::testing
