// vyre-coreclient: drives a running core the way the app does. The core
// admits it only when its Info.json lists this program under
// "VyreAppExecutables".
//
// The operations are listed in kUsage below.
//
// Exit status: 0 done, 1 the core refused or failed, 2 usage.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreCoreKit/Remote/RemoteCoreClient.hpp"
#include "VyreCoreKit/Storage/StoreChannel.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"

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

// Bad input found before anything is asked of the core.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

UUID spaceID(const std::vector<std::string>& arguments, std::size_t at) {
    if (arguments.size() <= at) throw UsageError(arguments[at - 1] + " needs a Space id");
    const auto id = UUID::parse(arguments[at]);
    if (!id) throw UsageError(arguments[at] + " is not a Space id");
    return *id;
}

// "--out FILE" after the operands, or nothing (standard output).
std::optional<std::string> outFile(const std::vector<std::string>& arguments, std::size_t from) {
    if (arguments.size() == from) return std::nullopt;
    if (arguments.size() == from + 2 && arguments[from] == "--out" && !arguments[from + 1].empty()) {
        return arguments[from + 1];
    }
    throw UsageError("unexpected argument: " + arguments[from]);
}

void writeArchive(const SharedBytes& archive, const std::optional<std::string>& file) {
    if (!file) {
        std::cout.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        std::cout << std::endl;
        return;
    }
    try {
        writeFileAtomically(*file, archive.view(), 0644);
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot write " + *file + ": " + error.code().message());
    }
}

// The Space's record as the core's sharing client reads it; fails for an unknown Space.
Task<SpaceRecord> spaceRecord(const SpaceSharingClient& sharing, UUID space) {
    auto context = co_await sharing.context(space);
    if (!context) throw std::runtime_error("no Space has the id " + space.uuidString());
    co_return std::move(context->record);
}

// One sharing operation with its operands, checked before the core is asked.
struct SharingOperation {
    std::string name;
    std::optional<UUID> space;
    std::optional<std::string> out;         // create, existing: the archive's file
    std::optional<SharedBytes> invitation;  // accept: the file's bytes

    static SharingOperation parse(const std::vector<std::string>& arguments) {
        // The operation and whether it takes a Space id, an archive file or neither.
        enum class Operand { none, space, file };
        static const std::vector<std::pair<std::string, Operand>> operations = {
            {"ids", Operand::none},       {"context", Operand::space}, {"prepare", Operand::none},
            {"create", Operand::space},   {"existing", Operand::space}, {"accept", Operand::file},
            {"stop", Operand::space},     {"refresh", Operand::none}};
        if (arguments.size() < 2) throw UsageError("sharing needs an operation");
        SharingOperation operation{arguments[1], {}, {}, {}};
        const auto known = std::find_if(operations.begin(), operations.end(),
                                         [&](const auto& entry) { return entry.first == operation.name; });
        if (known == operations.end()) throw UsageError("unknown sharing operation: " + operation.name);
        const std::size_t operands = known->second == Operand::none ? 2 : 3;
        if (known->second == Operand::space) operation.space = spaceID(arguments, 2);
        if (operation.name == "create" || operation.name == "existing") {
            operation.out = outFile(arguments, operands);
        } else if (arguments.size() > operands) {
            throw UsageError("unexpected argument: " + arguments[operands]);
        }
        if (known->second == Operand::file) {
            if (arguments.size() < 3) throw UsageError("accept needs the invitation's file");
            try {
                operation.invitation = SharedBytes(readRegularFile(arguments[2]));
            } catch (const std::system_error& error) {
                throw std::runtime_error("cannot read " + arguments[2] + ": " + error.code().message());
            }
        }
        return operation;
    }
};

// The app's sharing operations, as its sharing sheet and invitation handler use them.
Task<int> runSharing(RemoteCoreClient& client, SharingOperation operation) {
    auto sharing = co_await client.sharingClient();
    if (!sharing) {
        std::cerr << "the core has no sharing\n";
        co_return 1;
    }
    const std::string& name = operation.name;
    if (name == "ids") {
        for (const auto& id : co_await sharing->spaceIDs()) {
            const auto context = co_await sharing->context(id);
            std::cout << id.uuidString() << (context ? "  " + context->record.name : std::string()) << "\n";
        }
    } else if (name == "context") {
        auto context = co_await sharing->context(*operation.space);
        if (!context) throw std::runtime_error("no Space has the id " + operation.space->uuidString());
        JSONWriter writer;
        writer.beginObject()
            .member("record", context->record)
            .member("projection", context->projection)
            .member("access", std::string(rawValue(context->projection.access())))
            .endObject();
        std::cout << writer.finish() << std::endl;
    } else if (name == "prepare") {
        co_await sharing->prepareForSharing();
    } else if (name == "create") {
        SpaceRecord record = co_await spaceRecord(*sharing, *operation.space);
        writeArchive(co_await sharing->createShare(std::move(record)), operation.out);
    } else if (name == "existing") {
        auto archive = co_await sharing->existingShare(*operation.space);
        if (!archive) {
            std::cerr << "the Space " << operation.space->uuidString() << " has no share\n";
            co_return 1;
        }
        writeArchive(*archive, operation.out);
    } else if (name == "accept") {
        co_await sharing->acceptShare(std::move(*operation.invitation));
    } else if (name == "stop") {
        SpaceRecord record = co_await spaceRecord(*sharing, *operation.space);
        co_await sharing->stopSharing(std::move(record));
    } else {
        co_await sharing->refreshAfterSharing();
    }
    co_return 0;
}

// The app stores the active Space through its storage channel, then tells the core.
Task<int> runActivate(RemoteCoreClient& client, std::string socket, UUID space) {
    const StoreReply reply = co_await runOn(WorkerPool::shared().executor(), [&] {
        auto channel = StoreChannel::connect(socket, "vyre-coreclient", 10);
        return channel->send(StoreCommand{StoreCommand::PersistActiveSpaceId{space}});
    });
    // The core's refusal (an id that names no Space) is thrown as the app gets it, and told by its text.
    if (const auto* failure = reply.failure()) std::rethrow_exception(failure->error());
    client.rulesChanged(space);
    co_return 0;
}

Task<int> runApp(std::string socket, std::vector<std::string> arguments) {
    const std::string command = arguments.empty() ? "hello" : arguments[0];
    // Bad operands are told before anything is asked of the core.
    std::optional<SharingOperation> sharing;
    std::optional<UUID> activated;
    if (command == "sharing") sharing = SharingOperation::parse(arguments);
    if (command == "activate") {
        if (arguments.size() > 2) throw UsageError("unexpected argument: " + arguments[2]);
        activated = spaceID(arguments, 1);
    }
    auto client = co_await RemoteCoreClient::connect(socket, "vyre-coreclient", std::chrono::seconds(10),
                                                     CoreProtocol::revision);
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
    } else if (command == "clear") {
        // The app's clear request; its answer says the capture is empty.
        CoreRequest clear{CoreRequest::ClearTraffic{}};
        const auto answer = co_await client->ask(std::move(clear));
        if (answer && std::holds_alternative<CoreReply::Done>(answer->value)) {
            std::cout << "cleared" << std::endl;
        } else {
            std::cerr << "the core did not clear the capture\n";
            status = 1;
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
    } else if (command == "sharing") {
        status = co_await runSharing(*client, std::move(*sharing));
    } else if (command == "activate") {
        status = co_await runActivate(*client, socket, *activated);
    } else {
        std::cerr << "unknown command\n";
        status = 2;
    }
    client->close();
    co_await client->closed();
    co_return status;
}

constexpr const char* kUsage =
    "vyre-coreclient app <socket> hello            revision and listener\n"
    "vyre-coreclient app <socket> start [port [host...]]\n"
    "                                              starts the proxy on 127.0.0.1 reading the hosts' traffic,\n"
    "                                              waits for Enter, closes\n"
    "vyre-coreclient app <socket> stop\n"
    "vyre-coreclient app <socket> capture          every captured transaction, in pages\n"
    "vyre-coreclient app <socket> clear            empties the live capture, as the app's Clear does\n"
    "                                              (recorded sessions stay)\n"
    "vyre-coreclient app <socket> traffic <n>      the first n traffic batches\n"
    "vyre-coreclient app <socket> tools <text>     answers every forwarded tool call with <text>, until Enter\n"
    "vyre-coreclient app <socket> sync <operation> follows the core's sync, then one operation:\n"
    "                                              enable, disable, now, fetch (each prints its answer),\n"
    "                                              refresh, dismiss-notice, dismiss-error, state (the\n"
    "                                              current SpacesSync as JSON)\n"
    "vyre-coreclient app <socket> sync watch [n]   every SpacesSync the core publishes as a JSON line,\n"
    "                                              until n were printed (none: until the core goes)\n"
    "vyre-coreclient app <socket> sharing <operation>\n"
    "                                              one operation of the core's sharing client:\n"
    "  ids                                         the Spaces, one a line: id and name\n"
    "  context SPACE-ID                            the Space's record, sharing facts and access as JSON\n"
    "  prepare                                     readies the workspace for sharing\n"
    "  create SPACE-ID [--out FILE]                shares the Space; the share's archive to FILE or stdout\n"
    "  existing SPACE-ID [--out FILE]              the current share's archive (1 when there is none)\n"
    "  accept FILE                                 accepts the invitation `vyre-cloud share open` wrote\n"
    "  stop SPACE-ID                               stops sharing the Space (or leaves it)\n"
    "  refresh                                     refreshes after a sharing change\n"
    "vyre-coreclient app <socket> activate SPACE-ID\n"
    "                                              makes the Space the active one, as the app does when\n"
    "                                              the user picks it: stored, then the core told\n"
    "vyre-coreclient store <socket> <command JSON> one storage command and its reply as JSON\n"
    "vyre-coreclient configuration <socket> [<changes JSON>]\n"
    "                                              the proxy's stored configuration as JSON; with an object\n"
    "                                              of fields (such as {\"bindAddress\": \"127.0.0.1\"}), saves\n"
    "                                              it with those changed and the rest kept, as the app does;\n"
    "                                              fails (1) when no core answers on the socket or its\n"
    "                                              database cannot be read\n"
    "\n"
    "<socket> is the core's socket: $VYRE_CORE_SOCKET, else core.sock in the data folder\n"
    "($XDG_DATA_HOME/Vyre, else ~/.local/share/Vyre). The core takes this program for the app\n"
    "only when the Info.json beside VyreCore lists it under \"VyreAppExecutables\".\n"
    "Exit status: 0 done, 1 the core refused, failed or could not be reached, 2 usage.\n";

// The listener's configuration as the app's settings change it: read from
// the database the core keeps (the app shares it; no row yet: the core's
// default), the given fields replaced, and saved whole through the storage
// channel, so everything not named (the inspected hosts) stays as it was.
int runConfiguration(const std::string& socket, const std::optional<std::string>& changesJSON) {
    std::optional<JSONValue> changes;
    if (changesJSON) {
        try {
            changes = JSONValue::parse(*changesJSON);
        } catch (const JSONParseError&) {
        }
        if (!changes || !changes->objectValue()) {
            throw UsageError("the changes must be a JSON object, such as '{\"bindAddress\": \"127.0.0.1\"}'");
        }
    }
    // A core answers on the socket first: what is read is then the workspace it keeps.
    auto channel = StoreChannel::connect(socket, "vyre-coreclient", 10);
    const auto path = VyreDatabase::databaseDirectory(std::nullopt, VyreDatabase::iCloudContainerEnvironment(),
                                                      VyreDatabase::configuredDataFolderName());
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("cannot read the core's configuration: there is no database at " + path.string() +
                                 " (the data folder of this environment)");
    }
    ProxyConfiguration stored = ProxyConfiguration::coreDefault();
    {
        DatabaseConfiguration readOnly;
        readOnly.readOnly = true;
        // No row yet: the core's default, which is what it uses.
        const auto row = DatabasePool::open(path, readOnly)->read([](Database& db) { return ConfigurationStore::row(db); });
        if (row) stored = row->configuration();
    }
    if (!changes) {
        std::cout << json(stored) << "\n";
        return 0;
    }
    JSONValue merged = JSONValue::parse(json(stored));
    JSONObject fields = *merged.objectValue();
    for (const auto& [key, value] : *changes->objectValue()) {
        if (!fields.find(key)) throw UsageError("the configuration has no field " + key);
        fields.set(key, value);
    }
    merged = JSONValue(std::move(fields));
    const ProxyConfiguration configuration = JSONReader(merged).read<ProxyConfiguration>();
    const StoreReply reply = channel->send(StoreCommand{StoreCommand::SaveConfiguration{configuration}});
    if (std::holds_alternative<StoreReply::Failed>(reply.value)) {
        std::cerr << json(reply) << "\n";
        return 1;
    }
    std::cout << json(configuration) << "\n";
    return 0;
}

int runStore(const std::string& socket, const std::string& commandJSON) {
    const JSONValue document = JSONValue::parse(commandJSON);
    const StoreCommand command = JSONReader(document).read<StoreCommand>();
    auto channel = StoreChannel::connect(socket, "vyre-coreclient", 10);
    const StoreReply reply = channel->send(command);
    std::cout << json(reply) << "\n";
    return std::holds_alternative<StoreReply::Failed>(reply.value) ? 1 : 0;
}

// Why a connection to the core failed, as the user reads it.
template <class ConnectError>
std::string connectFailure(const std::string& socket, const ConnectError& error) {
    using Kind = typename ConnectError::Kind;
    if (error.kind == Kind::unreachable) return "no core answers on " + socket;
    if (error.kind == Kind::refused) return "the core on " + socket + " refused this program: " + error.reason;
    if (error.kind == Kind::incompatible) return "the core on " + socket + " speaks another version of the protocol";
    return "the core on " + socket + " did not answer the greeting";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "-h" || w == "--help"; }) ||
        (!words.empty() && words[0] == "help")) {
        std::cout << "usage:\n" << kUsage;
        return 0;
    }
    if (argc < 3) {
        std::cerr << "usage:\n" << kUsage;
        return 2;
    }
    const std::string role = argv[1];
    const std::string socket = argv[2];
    std::vector<std::string> arguments(argv + 3, argv + argc);
    try {
        if (role == "store") {
            if (arguments.size() != 1) return std::cerr << "usage:\n" << kUsage, 2;
            return runStore(socket, arguments[0]);
        }
        if (role == "configuration") {
            if (arguments.size() > 1) return std::cerr << "usage:\n" << kUsage, 2;
            return runConfiguration(socket, arguments.empty() ? std::nullopt : std::optional(arguments[0]));
        }
        if (role != "app") return std::cerr << "usage:\n" << kUsage, 2;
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
    } catch (const UsageError& error) {
        std::cerr << "vyre-coreclient: " << error.what() << "\n";
        return 2;
    } catch (const RemoteCoreClient::ConnectError& error) {
        std::cerr << "vyre-coreclient: " << connectFailure(socket, error) << "\n";
    } catch (const StoreChannel::ConnectError& error) {
        std::cerr << "vyre-coreclient: " << connectFailure(socket, error) << "\n";
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
    }
    return 1;
}
