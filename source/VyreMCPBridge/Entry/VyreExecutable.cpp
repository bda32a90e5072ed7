#include "VyreMCPBridge/Entry/VyreExecutable.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Notifications/NotificationBus.hpp"
#include "VyreMCPBridge/Bridge/BridgeRunner.hpp"
#include "VyreMCPProtocol/Launcher/CoreLaunch.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

namespace vyre::VyreExecutable {

namespace {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::optional<std::string> readStandardInput() {
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
    }
    if (!isValidUTF8(bytes)) return std::nullopt;
    return bytes;
}

// The platform's description of a file error, without our own wording.
[[noreturn]] void rethrowDescribed(const std::system_error& error) { throw std::runtime_error(error.code().message()); }

}  // namespace

Mode mode(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return Mode::bridge;
    if (std::filesystem::path(arguments[0]).filename() == "vyre") return Mode::cli;
    return arguments.size() >= 2 ? Mode::cli : Mode::bridge;
}

const JSONObject& builtInInfo() {
    static const JSONObject info{{"CFBundleShortVersionString", JSONValue("1.0")}, {"CFBundleVersion", JSONValue("1")}};
    return info;
}

std::string versionText(const std::optional<JSONObject>& info, const JSONObject& builtIn) {
    const JSONObject& dictionary = info ? *info : builtIn;
    const JSONValue* shortVersion = dictionary.find("CFBundleShortVersionString");
    const std::string* version = shortVersion ? shortVersion->stringValue() : nullptr;
    if (!version) return "dev";
    const JSONValue* buildValue = dictionary.find("CFBundleVersion");
    const std::string* build = buildValue ? buildValue->stringValue() : nullptr;
    return build ? *version + " (" + *build + ")" : *version;
}

std::string appVersion() {
    // Read on every call: the Info.json beside the resolved program (a link
    // elsewhere reads its installation's).
    std::optional<JSONObject> info;
    if (auto executable = MainBundle::executablePath()) {
        info = MainBundle::readInfoDictionary(executable->parent_path() / MainBundle::infoFileName);
    }
    return versionText(info, builtInInfo());
}

CLIEnvironment liveEnvironment(std::string version, std::string socketPath) {
    auto connection = VyreAppConnection::make(BridgeRunner::connectionOptions(
        std::move(socketPath), MCPWire::Role::cli, version, cliClientIdentity(version)));

    CLIEnvironment environment;
    environment.version = std::move(version);
    // Why the last call found no core, read when the command says so.
    auto reason = std::make_shared<std::optional<std::string>>();
    environment.call = [connection, reason](std::string tool, JSONValue arguments) -> Task<std::optional<ToolResult>> {
        co_await connection->launchIfNeeded();
        const bool reachable = co_await connection->isReachable();
        if (!reachable) {
            *reason = co_await connection->unreachableReason();
            co_return std::nullopt;
        }
        co_return co_await connection->call(std::move(tool), std::move(arguments));
    };
    environment.callReporting = [connection, reason](std::string tool, JSONValue arguments,
                                                     ToolProgressReporter progress) -> Task<std::optional<ToolResult>> {
        co_await connection->launchIfNeeded();
        const bool reachable = co_await connection->isReachable();
        if (!reachable) {
            *reason = co_await connection->unreachableReason();
            co_return std::nullopt;
        }
        co_return co_await connection->call(std::move(tool), std::move(arguments), std::move(progress));
    };
    environment.callParted = [connection, reason](std::string tool, JSONValue arguments,
                                                  ToolTextSink pieces) -> Task<std::optional<ToolResult>> {
        co_await connection->launchIfNeeded();
        const bool reachable = co_await connection->isReachable();
        if (!reachable) {
            *reason = co_await connection->unreachableReason();
            co_return std::nullopt;
        }
        co_return co_await connection->call(std::move(tool), std::move(arguments), nullptr, std::move(pieces));
    };
    environment.unreachableReason = [reason] { return *reason; };
    environment.showProgress = [](const std::string& line) { writeAll(STDERR_FILENO, line + "\n"); };
    environment.isMCPEnabled = [] { return VyrePreferences::isMCPEnabled(); };
    environment.setMCPEnabled = [](bool enabled) {
        VyrePreferences::domain().setValue(VyrePreferences::mcpEnabledKey, JSONValue(enabled));
        NotificationBus::post(VyrePreferences::settingsChangedNotification());
    };
    environment.isMCPSwitchManaged = [] { return VyrePreferences::isForced(VyrePreferences::mcpEnabledKey); };
    environment.preferencesDamage = [] { return VyrePreferences::damage(); };
    environment.coreLog = [] { return CoreLaunch::startedCoreLog(); };
    environment.readStandardInput = readStandardInput;
    environment.readFile = [](const std::string& path) {
        std::string contents;
        try {
            contents = vyre::readFile(path);
        } catch (const std::system_error& error) {
            rethrowDescribed(error);
        }
        if (!isValidUTF8(contents)) throw std::runtime_error("The file isn't UTF-8 text.");
        return contents;
    };
    environment.writeFile = [](const std::string& path, const std::string& contents) {
        try {
            writeFileAtomically(std::filesystem::absolute(path), contents, 0644);
        } catch (const std::system_error& error) {
            rethrowDescribed(error);
        }
    };
    environment.createFile = [](const std::string& path) {
        std::shared_ptr<AtomicFileWriter> file;
        try {
            file = std::make_shared<AtomicFileWriter>(std::filesystem::absolute(path), 0644);
        } catch (const std::system_error& error) {
            rethrowDescribed(error);
        }
        CLIEnvironment::FileOutput output;
        output.write = [file](std::string_view piece) {
            try {
                file->write(piece);
            } catch (const std::system_error& error) {
                rethrowDescribed(error);
            }
        };
        output.commit = [file] {
            try {
                file->commit();
            } catch (const std::system_error& error) {
                rethrowDescribed(error);
            }
        };
        return output;
    };
    return environment;
}

Task<void> run(std::vector<std::string> arguments) {
    if (mode(arguments) == Mode::cli) {
        std::vector<std::string> commandArguments;
        if (!arguments.empty()) commandArguments.assign(arguments.begin() + 1, arguments.end());
        std::string version = appVersion();
        std::string socketPath = MCPWire::socketPath();
        CLIEnvironment environment = liveEnvironment(version, std::move(socketPath));
        if (!arguments.empty()) environment.program = std::filesystem::path(arguments[0]).filename().string();
        const CLIOutput output = co_await VyreCLI::run(std::move(commandArguments), std::move(environment));
        writeAll(STDOUT_FILENO, output.stdoutText);
        writeAll(STDERR_FILENO, output.stderrText);
        // The connection and its threads are left as they are: the process ends here.
        ::_exit(output.exitCode);
    }
    std::string version = appVersion();
    std::string socketPath = MCPWire::socketPath();
    co_await BridgeRunner::run(std::move(version), std::move(socketPath));
}

}  // namespace vyre::VyreExecutable
