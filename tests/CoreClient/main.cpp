// vyre-coreclient: drives a running core the way the app does. The core
// admits it only when its Info.json lists this program under
// "VyreAppExecutables".
//
//   vyre-coreclient app <socket> hello            revision and listener
//   vyre-coreclient app <socket> start [port [host...]]
//                                                 starts the proxy on 127.0.0.1 reading the hosts' traffic,
//                                                 waits for Enter, closes
//   vyre-coreclient app <socket> stop
//   vyre-coreclient app <socket> capture          every captured transaction, in pages
//   vyre-coreclient app <socket> traffic <n>      the first n traffic batches
//   vyre-coreclient app <socket> tools <text>     answers every forwarded tool call with <text>, until Enter
//   vyre-coreclient app <socket> sync <operation> follows the core's sync, then one operation:
//                                                 enable, disable, now, fetch (each prints its answer),
//                                                 refresh, dismiss-notice, dismiss-error, state (the
//                                                 current SpacesSync as JSON)
//   vyre-coreclient app <socket> sync watch [n]   every SpacesSync the core publishes as a JSON line,
//                                                 until n were printed (none: until the core goes)
//   vyre-coreclient store <socket> <command JSON> one storage command and its reply as JSON
//
// Exit status: 0 done, 1 the core refused or failed, 2 usage.

#include <iostream>
#include <thread>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreCoreKit/Remote/RemoteCoreClient.hpp"
#include "VyreCoreKit/Storage/StoreChannel.hpp"

using namespace vyre;

namespace {

template <class T>
std::string json(const T& value) {
    JSONWriter writer;
    writer.value(value);
    return writer.finish();
}

void waitForEnter() {
    std::string line;
    std::getline(std::cin, line);
}

// The app's sync controls, as the app uses them: it follows the core's sync first.
Task<int> runSync(RemoteCoreClient& client, const std::vector<std::string>& arguments) {
    auto sync = co_await client.syncClient();
    if (!sync) {
        std::cerr << "the core has no sync\n";
        co_return 1;
    }
    co_await client.setSyncFollowed(true);
    const std::string operation = arguments.size() > 1 ? arguments[1] : "state";
    const auto answer = [](bool value) {
        std::cout << (value ? "true" : "false") << std::endl;
        return value ? 0 : 1;
    };
    if (operation == "enable" || operation == "disable") {
        const bool wanted = operation == "enable";
        const bool now = co_await sync->setEnabled(wanted);
        std::cout << (now ? "true" : "false") << std::endl;
        co_return now == wanted ? 0 : 1;
    }
    if (operation == "now") co_return answer(co_await sync->syncNow());
    if (operation == "fetch") {
        const bool changed = co_await sync->fetchRemoteChanges();
        std::cout << (changed ? "true" : "false") << std::endl;
        co_return 0;
    }
    if (operation == "refresh") {
        co_await sync->refreshAccountStatus();
        co_return 0;
    }
    if (operation == "dismiss-notice" || operation == "dismiss-error") {
        if (operation == "dismiss-notice") sync->dismissAccountChange();
        else sync->dismissError();
        // Both are told without an answer: one more request shows they arrived.
        co_await client.syncClient();
        co_return 0;
    }
    if (operation == "state" || operation == "watch") {
        long count = operation == "state" ? 1 : (arguments.size() > 2 ? std::stol(arguments[2]) : -1);
        auto states = co_await sync->states();
        while (count != 0) {
            auto next = co_await states.next();
            if (!next) break;
            std::cout << json(*next) << std::endl;
            if (count > 0) --count;
        }
        co_return 0;
    }
    std::cerr << "unknown sync operation\n";
    co_return 2;
}

Task<int> runApp(std::string socket, std::vector<std::string> arguments) {
    auto client = co_await RemoteCoreClient::connect(socket, "vyre-coreclient", std::chrono::seconds(10),
                                                     CoreProtocol::revision);
    const std::string command = arguments.empty() ? "hello" : arguments[0];
    int status = 0;
    if (command == "hello") {
        std::cout << "revision " << CoreProtocol::revision << "\n" << json(client->proxyListener()) << "\n";
    } else if (command == "start") {
        auto configuration = ProxyConfiguration::coreDefault();
        configuration.bindAddress = "127.0.0.1";
        configuration.port = arguments.size() > 1 ? std::stoll(arguments[1]) : 0;
        if (arguments.size() > 2) configuration.inspectedHosts.assign(arguments.begin() + 2, arguments.end());
        const ProxyEndpoint endpoint = co_await client->startProxy(configuration);
        std::cout << endpoint.host << ":" << endpoint.port << std::endl;
        co_await runOn(WorkerPool::shared().executor(), [] { waitForEnter(); return 0; });
    } else if (command == "stop") {
        co_await client->stopProxy();
        std::cout << json(client->proxyListener()) << "\n";
    } else if (command == "capture") {
        const auto all = co_await client->fullCapture();
        for (const auto& bodies : all) {
            std::cout << bodies.row.sequenceNumber << " " << bodies.row.url->absoluteString() << " "
                      << bodies.byteCount() << "\n";
        }
    } else if (command == "traffic" && arguments.size() > 1) {
        auto batches = client->trafficBatches();
        for (long n = std::stol(arguments[1]); n > 0; --n) {
            auto batch = co_await batches.next();
            if (!batch) break;
            std::cout << (batch->isFullSnapshot ? "full " : "changes ") << batch->rows.size() << std::endl;
        }
    } else if (command == "tools" && arguments.size() > 1) {
        const std::string text = arguments[1];
        client->serveToolCalls([text](CoreToolCall call) -> Task<ToolResult> {
            std::cout << call.call << " " << call.tool << std::endl;
            co_return ToolResult{{text}, false, false};
        });
        co_await runOn(WorkerPool::shared().executor(), [] { waitForEnter(); return 0; });
    } else if (command == "sync") {
        status = co_await runSync(*client, arguments);
    } else {
        std::cerr << "unknown command\n";
        status = 2;
    }
    client->close();
    co_return status;
}

int runStore(const std::string& socket, const std::string& commandJSON) {
    const JSONValue document = JSONValue::parse(commandJSON);
    const StoreCommand command = JSONReader(document).read<StoreCommand>();
    auto channel = StoreChannel::connect(socket, "vyre-coreclient", 10);
    const StoreReply reply = channel->send(command);
    std::cout << json(reply) << "\n";
    return std::holds_alternative<StoreReply::Failed>(reply.value) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: vyre-coreclient app|store <socket> ...\n";
        return 2;
    }
    const std::string role = argv[1];
    const std::string socket = argv[2];
    std::vector<std::string> arguments(argv + 3, argv + argc);
    try {
        if (role == "store") {
            if (arguments.size() != 1) return 2;
            return runStore(socket, arguments[0]);
        }
        if (role != "app") return 2;
        auto& main = MainExecutor::shared();
        int status = 1;
        std::exception_ptr error;
        spawnOnMain([&]() -> Task<void> {
            try {
                status = co_await runApp(socket, arguments);
            } catch (...) {
                error = std::current_exception();
            }
            main.stop();
        });
        main.run();
        if (error) std::rethrow_exception(error);
        return status;
    } catch (const RemoteCoreClient::ConnectError& error) {
        std::cerr << "connect failed (" << static_cast<int>(error.kind) << ") " << error.reason << "\n";
    } catch (const StoreChannel::ConnectError& error) {
        std::cerr << "connect failed (" << static_cast<int>(error.kind) << ") " << error.reason << "\n";
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
    }
    return 1;
}
