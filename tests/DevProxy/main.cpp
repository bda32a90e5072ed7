// vyre-devproxy: runs ProxyServer with an in-process traffic store and rule
// engines. Prints the bound endpoint on its first line, then one line per
// completed (or failed) transaction, per WebSocket message ("WS sent text 5
// URL") and per paused exchange, and stops cleanly on SIGINT or SIGTERM.
// CONNECTs to the inspected hosts are intercepted with the root in
// $XDG_DATA_HOME/Vyre (made there when missing; also served on /ca.pem);
// origins are trusted through the system's roots (SSL_CERT_FILE).
//
//   vyre-devproxy [--port N] [--bind ADDR] [--no-mitm] [--inspect HOST[,HOST...]]
//                 [--rules FILE] [--resume-after MS]
//
// The rules file is a JSON object with the arrays "mapLocal", "rewrite" and
// "breakpoints" (each optional) of rules in their JSON forms; breakpoints are
// armed when it has any. Paused exchanges stay paused until their client
// leaves, or are resumed unchanged after MS milliseconds.
//
// On SIGUSR1 it writes "main-thread cpu=SECONDS largest-pending=N" to
// standard error: the main thread's CPU time so far and the most work seen
// waiting for it at once since the previous SIGUSR1 (for benchmarks).

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <time.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/ProxyServer.hpp"
#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"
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
    std::optional<std::string> rulesFile;
    std::optional<std::chrono::milliseconds> resumeAfter;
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
        {"--rules", "FILE", "map local, rewrite and breakpoint rules (JSON) to load",
         [](Options& o, std::string_view v) {
             o.rulesFile = std::string(v);
             return !v.empty();
         }},
        {"--resume-after", "MS", "resume each paused exchange unchanged after MS milliseconds",
         [](Options& o, std::string_view v) {
             std::int64_t milliseconds = 0;
             auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), milliseconds);
             if (error != std::errc() || end != v.data() + v.size() || milliseconds < 0) return false;
             o.resumeAfter = std::chrono::milliseconds(milliseconds);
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
                  << " done=" << milliseconds(t.completionTime(), t.requestSentTime()) << '\n';
        flushSoon();
    }

    // Lines written in one main-thread turn go out together.
    static void flushSoon() {
        static bool pending = false;
        if (pending) return;
        pending = true;
        MainExecutor::shared().post([] {
            pending = false;
            std::cout.flush();
        });
    }
};

// Answers SIGUSR1 with the main thread's figures (see the top of the file).
void reportMainThreadOnSignal(asio::signal_set& signal) {
    signal.async_wait([&signal](const asio::error_code& error, int) {
        if (error) return;
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        std::cerr << "main-thread cpu=" << static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9
                  << " largest-pending=" << MainExecutor::shared().takeLargestPending() << std::endl;
        reportMainThreadOnSignal(signal);
    });
}

struct RuleEngineSet {
    MapLocalEngine mapLocal;
    RewriteEngine rewrite;
    BreakpointEngine breakpoints;
};

// Throws what reading or decoding throws.
void loadRules(const std::string& path, RuleEngineSet& engines) {
    const auto document = JSONValue::parse(readFile(path));
    const JSONReader reader(document);
    engines.mapLocal.setRules(reader.readIfPresent<std::vector<MapLocalRule>>("mapLocal").value_or(std::vector<MapLocalRule>{}));
    engines.rewrite.setRules(reader.readIfPresent<std::vector<RewriteRule>>("rewrite").value_or(std::vector<RewriteRule>{}));
    auto breakpoints = reader.readIfPresent<std::vector<BreakpointRule>>("breakpoints").value_or(std::vector<BreakpointRule>{});
    engines.breakpoints.setArmed(!breakpoints.empty());
    engines.breakpoints.setRules(std::move(breakpoints));
}

// Prints each exchange as it pauses and, when asked, resumes it unchanged
// after a delay.
class PausePrinter {
public:
    PausePrinter(BreakpointEngine& engine, std::optional<std::chrono::milliseconds> resumeAfter)
        : engine_(engine), resumeAfter_(resumeAfter) {
        observation_ = engine_.observe(BreakpointEngine::Property::activeInterceptions, [this](auto) { update(); });
    }

private:
    void update() {
        std::unordered_set<UUID> current;
        for (const auto& interception : engine_.activeInterceptions()) {
            current.insert(interception.id);
            if (seen_.contains(interception.id)) continue;
            std::cout << "paused " << (interception.phase == BreakpointPhase::request ? "request " : "response ")
                      << interception.method << " " << loggableTarget(interception.url) << std::endl;
            if (!resumeAfter_) continue;
            auto timer = std::make_shared<asio::steady_timer>(MainExecutor::shared().context(), *resumeAfter_);
            timer->async_wait([this, timer, id = interception.id](const asio::error_code& error) {
                if (!error) engine_.resumeInterceptionUnchanged(id);
            });
        }
        seen_ = std::move(current);
    }

    BreakpointEngine& engine_;
    std::optional<std::chrono::milliseconds> resumeAfter_;
    std::unordered_set<UUID> seen_;
    ObservationToken observation_;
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
    RuleEngineSet ruleEngines;
    if (options->rulesFile) {
        try {
            loadRules(*options->rulesFile, ruleEngines);
        } catch (const std::exception& error) {
            std::cerr << "vyre-devproxy: cannot read rules from " << *options->rulesFile << ": " << error.what()
                      << std::endl;
            return 1;
        }
    }
    RuleEngines engines(ruleEngines.mapLocal, ruleEngines.rewrite, ruleEngines.breakpoints);
    PausePrinter pauses(ruleEngines.breakpoints, options->resumeAfter);
    auto server = std::make_unique<ProxyServer>(options->configuration, store.ingest());
    server->setRuleEngines(engines.handle());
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
    asio::signal_set statistics(main.context(), SIGUSR1);
    reportMainThreadOnSignal(statistics);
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
