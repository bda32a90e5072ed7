// vyre-devproxy: runs ProxyServer with an in-process traffic store. Prints the
// bound endpoint on its first line, then one line per completed (or failed)
// transaction and per WebSocket message ("WS sent text 5 URL"), and stops
// cleanly on SIGINT or SIGTERM. CONNECTs to the inspected hosts are
// intercepted with the root in $XDG_DATA_HOME/Vyre (made there when missing;
// also served on /ca.pem); origins are trusted through the system's roots
// (SSL_CERT_FILE).
//
//   vyre-devproxy [--port N] [--bind ADDR] [--no-mitm] [--inspect HOST[,HOST...]]

#include <asio/signal_set.hpp>

#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/ProxyServer.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

using namespace vyre;

namespace {

struct Options {
    ProxyConfiguration configuration = [] {
        auto configuration = ProxyConfiguration::coreDefault();
        configuration.bindAddress = "127.0.0.1";
        return configuration;
    }();
};

// One option: its name, whether it takes a value, and what it does with it.
struct OptionSpec {
    std::string_view name;
    std::string_view valueName;  // empty: a switch
    std::string_view help;
    std::function<bool(Options&, std::string_view value)> apply;
};

bool parsePort(std::string_view text, std::int64_t& port) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

const std::vector<OptionSpec>& optionSpecs() {
    static const std::vector<OptionSpec> specs = {
        {"--port", "N", "first port to listen on (default 9090; 0 picks a free one)",
         [](Options& o, std::string_view v) { return parsePort(v, o.configuration.port); }},
        {"--bind", "ADDR", "address to listen on (default 127.0.0.1)",
         [](Options& o, std::string_view v) {
             o.configuration.bindAddress = std::string(v);
             return !v.empty();
         }},
        {"--no-mitm", "", "no certificate authority, no interception",
         [](Options& o, std::string_view) {
             o.configuration.mitmEnabled = false;
             return true;
         }},
        {"--inspect", "HOST[,HOST...]", "hosts whose traffic is intercepted and captured",
         [](Options& o, std::string_view v) {
             std::stringstream hosts{std::string(v)};
             for (std::string host; std::getline(hosts, host, ',');) {
                 if (!host.empty()) o.configuration.inspectedHosts.push_back(host);
             }
             return true;
         }},
    };
    return specs;
}

void printUsage(std::ostream& out) {
    out << "usage: vyre-devproxy";
    for (const auto& spec : optionSpecs()) {
        out << " [" << spec.name << (spec.valueName.empty() ? "" : " ") << spec.valueName << "]";
    }
    out << "\n";
    for (const auto& spec : optionSpecs()) out << "  " << spec.name << "  " << spec.help << "\n";
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        std::optional<std::string_view> inlineValue;
        if (const auto equals = argument.find('='); equals != std::string_view::npos) {
            inlineValue = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        const auto& specs = optionSpecs();
        const auto spec = std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.name == argument; });
        if (spec == specs.end()) {
            std::cerr << "vyre-devproxy: unknown option " << argument << "\n";
            return std::nullopt;
        }
        std::string_view value;
        if (!spec->valueName.empty()) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                std::cerr << "vyre-devproxy: " << spec->name << " needs " << spec->valueName << "\n";
                return std::nullopt;
            }
        }
        if (!spec->apply(options, value)) {
            std::cerr << "vyre-devproxy: bad value for " << spec->name << ": " << value << "\n";
            return std::nullopt;
        }
    }
    return options;
}

std::string milliseconds(std::optional<Date> time, std::optional<Date> since) {
    if (!time || !since) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", time->secondsSince(*since) * 1000);
    return text;
}

// One line per transaction that completed or failed.
class TransactionPrinter final : public TrafficRecordingObserver {
public:
    void didCaptureRequest(TrafficStore&, const HttpTransaction&) override {}
    void didCaptureResponse(TrafficStore&, const HttpTransaction& t) override {
        if (t.connectionState() == ConnectionState::completed) print(t);
    }
    void didRecordFailure(TrafficStore&, const HttpTransaction& t) override { print(t); }
    void didUpgradeToWebSocket(TrafficStore&, const HttpTransaction& t) override { print(t); }
    void didAppendWebSocketMessage(TrafficStore&, const WebSocketMessage& message, std::int64_t,
                                   const HttpTransaction& t) override {
        std::cout << "WS " << rawValue(message.direction) << " " << rawValue(message.opcode) << " "
                  << message.payload.size() << " " << loggableTarget(t.url().absoluteString()) << std::endl;
    }
    void didApplyRule(TrafficStore&, const AppliedRule&, const UUID&) override {}
    void didModifyResponse(TrafficStore&, const HttpTransaction&) override {}
    void didUpdateTransactions(TrafficStore&, const std::vector<const HttpTransaction*>&) override {}

private:
    static void print(const HttpTransaction& t) {
        std::cout << t.method() << " " << loggableTarget(t.url().absoluteString()) << " "
                  << (t.statusCode() ? std::to_string(*t.statusCode()) : "-") << " " << rawValue(t.connectionState())
                  << " request=" << t.requestSize() << " response=" << t.responseSize().value_or(0)
                  << " client=" << t.clientAddress().value_or("-")
                  << " app=" << (t.clientApp() ? t.clientApp()->path : std::string("-"))
                  << " first=" << milliseconds(t.firstByteTime(), t.requestSentTime())
                  << " done=" << milliseconds(t.completionTime(), t.requestSentTime()) << std::endl;
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            printUsage(std::cout);
            return 0;
        }
    }
    auto options = parse(argc, argv);
    if (!options) {
        printUsage(std::cerr);
        return 2;
    }
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    TrafficStore store;
    auto printer = std::make_shared<TransactionPrinter>();
    store.setRecordingObserver(printer);
    auto server = std::make_unique<ProxyServer>(options->configuration, store.ingest());
    int status = 0;
    asio::signal_set signals(main.context(), SIGINT, SIGTERM);
    auto stop = [&server, &main] {
        spawnOnMain([&server, &main]() -> Task<void> {
            try {
                co_await server->stop();
            } catch (...) {
            }
            main.stop();
        });
    };
    signals.async_wait([stop](const asio::error_code& error, int) {
        if (!error) stop();
    });
    spawnOnMain([&server, &main, &status, &signals]() -> Task<void> {
        try {
            co_await server->start();
            std::cout << server->boundEndpoint()->displayString() << std::endl;
        } catch (const std::exception& error) {
            std::cerr << "vyre-devproxy: " << error.what() << std::endl;
            status = 1;
            signals.cancel();
            main.stop();
        }
    });
    main.run();
    server.reset();  // waits for the loops, which reach the store
    return status;
}
