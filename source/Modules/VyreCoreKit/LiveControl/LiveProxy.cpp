#include "VyreCoreKit/LiveControl/LiveProxy.hpp"

#include <algorithm>

#include "ProxyEngine/Proxy/InspectedHosts.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"

namespace vyre {

Task<ProxyStarted> LiveProxy::startProxy(ToolClient client) {
    auto operation = [this]() -> Task<ProxyStarted> {
        ProxyConfiguration configuration = ProxyConfiguration::coreDefault();
        if (frame_.accessors().configuration) configuration = co_await frame_.accessors().configuration();
        frame_.coordinator()->setConfiguration(std::move(configuration));
        std::string failure;
        try {
            const ProxyEndpoint endpoint = co_await frame_.coordinator()->start();
            co_return ProxyStarted{endpoint.displayString(), frame_.coordinator()->takenPort()};
        } catch (const std::exception& error) {
            failure = "Vyre couldn't start the proxy: " + catalogMessage(error);
        }
        throw ControlFailure(std::move(failure));
    };
    co_return co_await frame_.changing<ProxyStarted>(std::move(client), "Start the proxy", std::move(operation));
}

Task<void> LiveProxy::stopProxy(ToolClient client) {
    auto operation = [this]() -> Task<void> {
        std::string failure;
        try {
            co_await frame_.coordinator()->stop();
            co_return;
        } catch (const std::exception& error) {
            failure = "Vyre couldn't stop the proxy: " + catalogMessage(error);
        }
        throw ControlFailure(std::move(failure));
    };
    co_await frame_.changing<void>(std::move(client), "Stop the proxy", std::move(operation));
}

Task<void> LiveProxy::setCapturePaused(bool paused, ToolClient client) {
    auto operation = [this, paused]() -> Task<void> {
        frame_.coordinator()->setCapturePaused(paused);
        co_return;
    };
    co_await frame_.changing<void>(std::move(client), paused ? "Pause capture" : "Resume capture",
                                   std::move(operation));
}

Task<std::vector<std::string>> LiveProxy::inspectedHosts() {
    auto read = [this]() -> Task<std::vector<std::string>> {
        if (const auto& active = frame_.coordinator()->activeConfiguration()) co_return active->inspectedHosts;
        if (!frame_.accessors().configuration) co_return ProxyConfiguration::coreDefault().inspectedHosts;
        const ProxyConfiguration stored = co_await frame_.accessors().configuration();
        co_return stored.inspectedHosts;
    };
    co_return co_await detail::onMainThread(std::move(read));
}

Task<std::vector<std::string>> LiveProxy::inspectHost(std::string host, ToolClient client) {
    // The inspected hosts are the app's to keep; where no app is open and the
    // core owns the workspace, nobody else could add one, so the core does.
    auto operation = [this, host]() -> Task<std::vector<std::string>> {
        const std::shared_ptr<PersistenceManager> persistence = co_await frame_.requireWrites();
        // Read and written in one transaction, so two calls never lose a host.
        auto add = [host](Database& db) {
            const auto row = ConfigurationStore::row(db);
            ProxyConfiguration configuration = row ? row->configuration() : ProxyConfiguration::coreDefault();
            auto& hosts = configuration.inspectedHosts;
            const auto listed = InspectedHosts::normalizedHosts(hosts);
            if (std::ranges::find(listed, host) == listed.end()) {
                hosts.push_back(host);
                ConfigurationStore::writeConfiguration(configuration, db);
            }
            return hosts;
        };
        std::vector<std::string> hosts;
        std::string failure;
        try {
            hosts = co_await persistence->database()->asyncWrite(std::move(add));
        } catch (const std::exception& error) {
            failure = "Vyre couldn't save the inspected hosts: " + catalogMessage(error);
        }
        if (!failure.empty()) throw ControlFailure(std::move(failure));
        frame_.coordinator()->setInspectedHosts(hosts);
        co_return hosts;
    };
    co_return co_await frame_.changing<std::vector<std::string>>(std::move(client), "Inspect " + host,
                                                                 std::move(operation));
}

}  // namespace vyre
