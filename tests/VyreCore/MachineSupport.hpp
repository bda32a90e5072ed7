#pragma once

// Machines for the sync and sharing end-to-end tests: each a real core with
// its own data, configuration and runtime folders, socket and listener, over
// one container folder that a file-sync tool would carry. Each is driven as
// the app through vyre-coreclient, as the system's account settings and
// sharing interface through vyre-cloud, and as an AI client over its socket.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Clients/SyncClient/Sources/SyncClient.hpp"
#include "CoreProcessSupport.hpp"
#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreMCPServer/Server/PeerSignature.hpp"
#include "VyrePersistence/Commands/StoreCommand.hpp"

namespace vyre::test {

inline const std::string kClientProgram = VYRE_CORECLIENT_PROGRAM;
inline const std::string kCloudProgram = VYRE_CLOUD_PROGRAM;

template <class T>
std::string jsonText(const T& value) {
    JSONWriter writer;
    writer.value(value);
    return writer.finish();
}

// One machine: its folders, its socket, its core.
struct Machine {
    std::filesystem::path root;
    std::filesystem::path config;  // the user's preferences: the machine's own, or another's (one user's data folders)
    std::string socket;
    std::unique_ptr<CoreProcess> core;

    explicit Machine(std::filesystem::path folder, std::optional<std::filesystem::path> configOf = std::nullopt)
        : root(std::move(folder)), config(configOf.value_or(root / "config")), socket((root / "core.sock").string()) {
        for (const char* name : {"data", "runtime"}) std::filesystem::create_directories(root / name);
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        if (configOf) return;
        std::filesystem::create_directories(config / "vyre");
        // An AI client may change the rules; the core owns the workspace (the default).
        std::ofstream(preferencesFile()) << R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true})";
    }
    std::filesystem::path preferencesFile() const { return config / "vyre" / "com.vyre.Vyre.json"; }
    std::vector<std::string> environment() const {
        return {
            "PATH=/usr/bin:/bin",
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + config.string(),
            "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
            "VYRE_CORE_SOCKET=" + socket,
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
        };
    }
    std::filesystem::path databasePath() const { return root / "data" / "Vyre" / "Vyre.sqlite"; }
    // The account vyre-cloud signed in here.
    CloudIdentity identity() const {
        auto identity = CloudIdentity::load(CloudAccountCommand::identityFile(databasePath().parent_path()));
        if (!identity) throw std::runtime_error("no account is signed in on " + root.string());
        return std::move(*identity);
    }
    ProgramRun cloud(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), kCloudProgram);
        return runProgram(std::move(arguments), environment());
    }
    // vyre-coreclient as the app of this machine's core.
    ProgramRun app(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {kClientProgram, "app", socket});
        return runProgram(std::move(arguments), environment());
    }
    ProgramRun sync(const std::string& operation) const { return app({"sync", operation}); }
    SpacesSync syncState() const {
        const auto run = sync("state");
        if (run.status != 0) throw std::runtime_error("sync state failed: " + run.output);
        const JSONValue document = JSONValue::parse(run.output);
        return JSONReader(document).read<SpacesSync>();
    }
    // One storage command through the app's storage channel; its reply as JSON.
    ProgramRun store(const StoreCommand& command) const {
        return runProgram({kClientProgram, "store", socket, jsonText(command)}, environment());
    }
    void start(const std::string& program) {
        core = std::make_unique<CoreProcess>(environment(), program);
        if (!core->waitForError("Core started on " + socket + "\n")) throw std::runtime_error(core->errorText());
    }
};

// The machine's sync state once `done` holds it, or the last one after `time`.
inline SpacesSync stateWhen(const Machine& machine, const std::function<bool(const SpacesSync&)>& done,
                            std::chrono::seconds time) {
    const auto deadline = Clock::now() + time;
    SpacesSync state = machine.syncState();
    while (!done(state) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state = machine.syncState();
    }
    return state;
}

// Signs the machine out with vyre-cloud; its state once its core heard it and
// the reseed let workspace changes go on again.
inline SpacesSync signOut(const Machine& machine) {
    const auto out = machine.cloud({"account", "sign-out"});
    EXPECT_EQ(out.status, 0) << out.output;
    return stateWhen(
        machine, [](const SpacesSync& s) { return s.accountChange && !s.workspaceMutationsAreBlocked; },
        std::chrono::seconds(20));
}

// Signs the machine in again with the account's export; its state once its core sees the account.
inline SpacesSync signInAgain(const Machine& machine, const std::string& exported,
                              const std::filesystem::path& container) {
    const auto imported = machine.cloud({"account", "import", exported, "--container", container.string()});
    EXPECT_EQ(imported.status, 0) << imported.output;
    return stateWhen(
        machine, [](const SpacesSync& s) { return s.accountStatus == SpacesSync::AccountStatus::available(); },
        std::chrono::seconds(20));
}

// Two or more machines over one container folder. Each core runs from a
// folder whose information dictionary is the build's (which lists the
// container) plus the test client as the app.
class MachinesTest : public ::testing::Test {
protected:
    MachinesTest() {
        coreProgram_ = placeCoreWithApps(folder_.path() / "programs", {kClientProgram});
        container_ = folder_.path() / "container";
    }

    // The listener on a free loopback port, reading the loopback origin's traffic.
    static void storeLoopbackListener(const Machine& machine) {
        std::filesystem::create_directories(machine.databasePath().parent_path());
        auto configuration = ProxyConfiguration::coreDefault();
        configuration.port = 0;
        configuration.bindAddress = "127.0.0.1";
        configuration.inspectedHosts = {"127.0.0.1"};
        VyreDatabase::openDatabase(machine.databasePath())->write([&](Database& db) {
            ConfigurationStore::writeConfiguration(configuration, db);
        });
    }
    // Whether `proxy` answers `url` with `body` within the time.
    static ::testing::AssertionResult answersWithin(const std::string& proxy, const std::string& url,
                                                    const std::string& body, std::chrono::seconds time) {
        const auto deadline = Clock::now() + time;
        ProgramRun run;
        do {
            run = curl({"-x", proxy, url});
            if (run.status == 0 && run.output == body) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < deadline);
        return ::testing::AssertionFailure() << "the last answer (curl status " << run.status << "): " << run.output;
    }
    static bool listsRule(Agent& agent, const std::string& name) {
        return agent.call("list_rules").jsonString().find("\"" + name + "\"") != std::string::npos;
    }

    ScratchFolder folder_;
    std::string coreProgram_;
    std::filesystem::path container_;
};

}  // namespace vyre::test
