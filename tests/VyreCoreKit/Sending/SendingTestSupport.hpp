#pragma once

// The coordinator over the real proxy server on 127.0.0.1, and what the send
// and recording tests seed: a database with saved requests and variables,
// and the captured-variable store as the workspace write applies it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Coordinator/CoordinatorTestSupport.hpp"
#include "Platform/Channels/TestCertificates.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"
#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"
#include "VyreCoreKit/Sending/SavedRequestVariables.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre::testing {

// The root of the test origins, which the proxy's origin leg trusts through
// SSL_CERT_FILE; set once per process, before the first TLS origin leg.
struct OriginTrust {
    TestCertificateAuthority authority;
    TestCertificateAuthority::Leaf leaf = authority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    TemporaryPEMFile root{authority.root().pem()};
    std::shared_ptr<TLSContext> serverTLS = TLSContext::makeServer(authority.serverConfiguration(leaf));

    static OriginTrust& shared() {
        static OriginTrust trust;
        static const bool installed = ::setenv("SSL_CERT_FILE", trust.root.path().c_str(), 1) == 0;
        EXPECT_TRUE(installed);
        return trust;
    }
};

class CoordinatorFixture : public ::testing::Test {
protected:
    void SetUp() override { mainExecutor(); }
    void TearDown() override {
        if (coordinator) await([&] { return coordinator->stop(); });
        coordinator.reset();
        mainExecutor().drain();
        closeAndRemove(database);
    }

    // Plain requests to 127.0.0.1 are captured; "localhost" is intercepted.
    void startCoordinator() {
        auto configuration = loopbackConfiguration(0);
        configuration.inspectedHosts = {"127.0.0.1", "localhost"};
        coordinator = ProxyCoordinator::make(std::move(configuration));
        await([&] { return coordinator->start(); });
    }
    int proxyPort() const { return int(coordinator->boundEndpoint()->port); }
    std::string proxyOption() const { return " -x 127.0.0.1:" + std::to_string(proxyPort()) + " "; }

    // Serves the main executor until the store holds `count` finished exchanges.
    std::vector<TransactionPtr> settled(std::size_t count) {
        auto& store = coordinator->trafficStore();
        auto finished = [&] {
            return std::size_t(std::count_if(store.transactions().begin(), store.transactions().end(), [](const auto& t) {
                return t->connectionState() == ConnectionState::completed || t->connectionState() == ConnectionState::failed;
            }));
        };
        EXPECT_TRUE(mainExecutor().runUntil([&] { return finished() >= count; }, std::chrono::seconds(30)));
        return store.transactions();
    }

    void makeDatabase() { database = VyreDatabase::openTemporaryDatabase(); }

    // A saved request in a new collection of the default Space, with its captures.
    void saveRequest(const SavedRequestRecord& record, const std::vector<VariableCapture>& captures) {
        database->write([&](Database& db) {
            SavedRequestCollection collection;
            collection.id = record.collectionID;
            collection.spaceId = Space::defaultID;
            collection.name = "Auth";
            insertRecord(db, collection, record::Conflict::ignore);
            SavedRequest saved;
            saved.id = record.id;
            saved.collectionId = record.collectionID;
            saved.name = record.name;
            saved.method = record.method;
            saved.urlString = record.url;
            std::vector<OrderedRequestHeader> headers;
            for (const auto& header : record.headers) headers.push_back({header.name, header.value});
            saved.headersData = SavedRequest::encodeHeaders(headers);
            if (record.body) saved.bodyData = Blob(*record.body);
            insertRecord(db, saved);
            RequestVariableStore::saveCaptures(captures, record.id, db);
        });
    }
    void setVariable(const std::string& name, const std::string& value, bool isSecret = false) {
        database->write([&](Database& db) {
            RequestVariableStore::upsert(UUID::random(), name, value, isSecret, 0, Space::defaultID, db);
        });
    }
    RequestVariableValues variables() {
        return database->read([](Database& db) { return RequestVariableStore::values(Space::defaultID, db); });
    }

    // Stores captured values as the workspace write does: one write, the
    // names in order, each new variable under the next id.
    SavedRequestVariables::CapturedVariableStore databaseStore() {
        return [database = database](VariableSend::Outcome outcome, std::string requestName, std::optional<UUID> spaceID,
                                     double capturedAt,
                                     std::function<UUID()> makeID) -> Task<std::optional<std::string>> {
            if (!spaceID || outcome.found.empty()) co_return std::nullopt;
            std::vector<std::string> names;
            for (const auto& [name, value] : outcome.found) names.push_back(name);
            std::sort(names.begin(), names.end());
            std::map<std::string, UUID> ids;
            for (const auto& name : names) ids[name] = makeID();
            auto write = [found = outcome.found, requestName, space = *spaceID, ids, capturedAt](Database& db) {
                RequestVariableStore::storeCaptured(
                    found, requestName, space, [&](const std::string& name) { return ids.at(name); }, capturedAt, db);
            };
            co_await database->asyncWrite(std::move(write));
            co_return std::nullopt;
        };
    }

    std::shared_ptr<ProxyCoordinator> coordinator;
    TemporaryDataFolder dataFolder;
    std::shared_ptr<DatabasePool> database;
};

}  // namespace vyre::testing
