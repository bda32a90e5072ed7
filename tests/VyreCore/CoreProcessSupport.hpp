#pragma once

// Running the VyreCore program in tests: the process with its standard error
// in a pipe, a blocking core-socket client, the MCP bridge on pipes, a
// loopback HTTP origin, curl, and a fixture giving each test a private
// environment (data, configuration and runtime folders, its own socket).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Database/DatabaseTestSupport.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Notifications/NotificationBus.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyreMCPServer/Server/PeerSignature.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"

extern char** environ;

namespace vyre::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kCoreProgram = std::string(VYRE_PROGRAMS_FOLDER) + "/VyreCore";
inline constexpr std::size_t kMiB = 1024 * 1024;

// A string member of a tool's JSON answer; empty when it is not one.
inline std::string stringMember(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member && member->stringValue() ? *member->stringValue() : "";
}

// Puts the core in `folder` beside an information dictionary that is the
// build's with `apps` as the app executables; answers the core's path there.
inline std::string placeCoreWithApps(const std::filesystem::path& folder, const std::vector<std::string>& apps) {
    std::filesystem::create_directories(folder);
    std::error_code linkError;
    std::filesystem::create_hard_link(kCoreProgram, folder / "VyreCore", linkError);
    if (linkError) std::filesystem::copy_file(kCoreProgram, folder / "VyreCore");
    std::ifstream buildInfo(std::filesystem::path(VYRE_PROGRAMS_FOLDER) / "Info.json");
    std::string info((std::istreambuf_iterator<char>(buildInfo)), std::istreambuf_iterator<char>());
    const auto open = info.find('{');
    if (open == std::string::npos) throw std::runtime_error("the build's Info.json is no object");
    std::string list;
    for (const auto& app : apps) list += (list.empty() ? "\"" : ", \"") + app + "\"";
    info.insert(open + 1, "\n  \"" + std::string(PeerSignature::infoKey) + "\": [" + list + "],");
    std::ofstream(folder / "Info.json") << info;
    return (folder / "VyreCore").string();
}

// Reads what is there within `timeout`; empty at the end of input or the time-out.
inline std::string readSome(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buffer[4096];
    const auto count = ::read(fd, buffer, sizeof buffer);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

// One run of the core with its standard error in a pipe.
// A program started with standard input closed, the streams in `piped`
// writing into one pipe whose reading end this holds, and those in
// `discarded` into /dev/null.
struct SpawnedProgram {
    pid_t pid = 0;
    FileDescriptor output;
};
inline SpawnedProgram spawnPiped(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                                 std::initializer_list<int> piped, std::initializer_list<int> discarded = {}) {
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int stream : piped) posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], stream);
    for (const int stream : discarded) posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    SpawnedProgram program;
    const int spawned = ::posix_spawn(&program.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    program.output.reset(pipeFDs[0]);
    if (spawned != 0) throw std::runtime_error(arguments.front() + " did not start");
    return program;
}

// This process's environment.
inline std::vector<std::string> ownEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    return environment;
}

class CoreProcess {
public:
    // `arguments` follow the program (a launcher such as taskset names the core among them).
    explicit CoreProcess(const std::vector<std::string>& environment, const std::string& program = kCoreProgram,
                         const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto spawned = spawnPiped(all, environment, {STDERR_FILENO});
        pid_ = spawned.pid;
        errors_ = std::move(spawned.output);
    }
    ~CoreProcess() {
        if (!exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Reads standard error until it holds `text`; false at its end or after 20 seconds.
    bool waitForError(const std::string& text) { return waitForAnyError({text}).has_value(); }
    // Reads standard error until it holds one of `texts`: the first of them it
    // holds; nothing at its end or after 20 seconds.
    std::optional<std::string> waitForAnyError(const std::vector<std::string>& texts) {
        const auto found = [&]() -> std::optional<std::string> {
            for (const auto& text : texts) {
                if (errorText_.find(text) != std::string::npos) return text;
            }
            return std::nullopt;
        };
        const auto deadline = Clock::now() + 20s;
        while (!found()) {
            if (Clock::now() >= deadline) return std::nullopt;
            auto more = readSome(errors_.get(), 200ms);
            if (more.empty() && ended()) return found();
            errorText_ += more;
        }
        return found();
    }
    // The exit status once the process ended (waiting at most 20 seconds); -1
    // when it did not exit normally, nothing when it still runs.
    std::optional<int> waitForExit() {
        const auto deadline = Clock::now() + 20s;
        while (!ended() && Clock::now() < deadline) {
            errorText_ += readSome(errors_.get(), 100ms);
        }
        while (true) {
            auto more = readSome(errors_.get(), 100ms);
            if (more.empty()) break;
            errorText_ += more;
        }
        return exitStatus_;
    }
    // Reads standard error for `duration`, so a core that writes much never
    // waits on a full pipe.
    void readErrors(std::chrono::milliseconds duration) {
        const auto deadline = Clock::now() + duration;
        while (Clock::now() < deadline && !ended()) errorText_ += readSome(errors_.get(), 50ms);
    }
    void terminate() { ::kill(pid_, SIGTERM); }
    // Ends it as a crash would, and waits for that.
    void kill() {
        ::kill(pid_, SIGKILL);
        waitForExit();
    }
    const std::string& errorText() const { return errorText_; }
    pid_t pid() const { return pid_; }

private:
    bool ended() {
        if (exitStatus_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    pid_t pid_ = 0;
    FileDescriptor errors_;
    std::string errorText_;
    std::optional<int> exitStatus_;
};

// A core-socket client that blocks, as simple as the wire allows.
class WireClient {
public:
    explicit WireClient(const std::string& path) : fd_(UnixSocket::connect(path)) {}

    void send(const MCPWire::Message& message) { sendFrame(message.frame()); }
    void sendFrame(const WireFrame& frame) {
        const std::string bytes = WireFraming::encode(frame);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const auto count = ::send(fd_.get(), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (count <= 0) throw std::runtime_error("send failed");
            written += static_cast<std::size_t>(count);
        }
    }
    // The next message; nothing when the connection ended or nothing came in 20 seconds.
    std::optional<MCPWire::Message> next() {
        auto frame = nextFrame();
        if (!frame) return std::nullopt;
        return MCPWire::Message::fromFrame(*frame);
    }
    // The next frame as it came, for the app connection's own messages.
    std::optional<WireFrame> nextFrame() {
        const auto deadline = Clock::now() + 20s;
        while (frames_.empty()) {
            if (Clock::now() >= deadline) return std::nullopt;
            auto more = readSome(fd_.get(), 200ms);
            if (more.empty()) {
                pollfd entry{fd_.get(), POLLIN, 0};
                if (::poll(&entry, 1, 0) > 0) return std::nullopt;  // readable and empty: the end
                continue;
            }
            buffer_ += more;
            for (auto& frame : WireFraming::decode(buffer_)) frames_.push_back(std::move(frame));
        }
        auto frame = std::move(frames_.front());
        frames_.erase(frames_.begin());
        return frame;
    }
    // The result of call `id`, which must come next.
    ToolResult call(std::int64_t id, std::string tool, JSONValue arguments = JSONObject{}) {
        send(MCPWire::Call{id, std::move(tool), std::move(arguments)});
        auto message = next();
        const auto* result = message ? message->as<MCPWire::Result>() : nullptr;
        if (!result || result->id != id) throw std::runtime_error("no result for call " + std::to_string(id));
        return result->result;
    }

private:
    FileDescriptor fd_;
    std::string buffer_;
    std::vector<WireFrame> frames_;
};

// An AI client on the core socket, welcomed with whatever access the
// preferences give it.
class Agent {
public:
    explicit Agent(const std::string& socketPath) : wire_(socketPath) {
        wire_.send(MCPWire::Hello{MCPWire::version, MCPWire::Role::mcp, "1.0", ClientIdentity{"Test Agent", "1.0"}, 1});
        auto welcome = wire_.next();
        if (!welcome || !welcome->as<MCPWire::Welcome>()) throw std::runtime_error("the core sent no welcome");
    }
    ToolResult result(std::string tool, JSONValue arguments = JSONObject{}) {
        return wire_.call(nextID_++, std::move(tool), std::move(arguments));
    }
    // The first text of a call that must succeed, read as JSON.
    JSONValue call(std::string tool, JSONValue arguments = JSONObject{}) {
        const ToolResult answer = result(tool, std::move(arguments));
        const std::string text = answer.texts.empty() ? std::string() : answer.texts[0];
        if (answer.isError) throw std::runtime_error(tool + " failed: " + text);
        return JSONValue::parse(text);
    }
    // Starts the proxy; its endpoint.
    std::string startProxy() {
        const JSONValue started = call("start_proxy");
        const JSONValue* endpoint = started["endpoint"];
        if (!endpoint || !endpoint->stringValue()) throw std::runtime_error("no endpoint: " + started.jsonString());
        return *endpoint->stringValue();
    }

private:
    WireClient wire_;
    std::int64_t nextID_ = 1;
};

// vyre-mcp with pipes on standard input and output: one JSON-RPC message a line.
class Bridge {
public:
    explicit Bridge(const std::vector<std::string>& environment) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const std::string program = std::string(VYRE_PROGRAMS_FOLDER) + "/vyre-mcp";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        in_.reset(input[1]);
        out_.reset(output[0]);
        if (spawned != 0) throw std::runtime_error("vyre-mcp did not start");
    }
    ~Bridge() {
        in_ = FileDescriptor();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // The answer to request `id`, skipping notifications; null after 60 seconds.
    JSONValue request(const std::string& method, JSONValue params) {
        const std::int64_t id = ++lastID_;
        const JSONValue message = JSONObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
        const std::string line = message.jsonString() + "\n";
        if (::write(in_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                JSONValue answer = JSONValue::parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                if (answer["id"] && *answer["id"] == JSONValue(id)) return answer;
                continue;
            }
            buffer_ += readSome(out_.get(), 200ms);
        }
        return {};
    }
    void notify(const std::string& method) {
        const std::string line = R"({"jsonrpc":"2.0","method":")" + method + "\"}\n";
        (void)!::write(in_.get(), line.data(), line.size());
    }
    // The MCP handshake as `clientName`; the answer to initialize.
    JSONValue initialize(const std::string& clientName) {
        JSONValue initialized = request(
            "initialize", JSONObject{{"protocolVersion", "2025-06-18"},
                                     {"capabilities", JSONObject{}},
                                     {"clientInfo", JSONObject{{"name", clientName}, {"version", "1.0"}}}});
        if (initialized["result"]) notify("notifications/initialized");
        return initialized;
    }
    // The number of tools offered now (the full set once the core's welcome reached the bridge).
    std::size_t toolCount() {
        const JSONValue listed = request("tools/list", JSONObject{});
        const JSONValue* tools = listed["result"] ? (*listed["result"])["tools"] : nullptr;
        return tools && tools->arrayValue() ? tools->arrayValue()->size() : 0;
    }

    struct Answer {
        std::string text;  // the first text
        bool isError = true;
        JSONValue json() const { return JSONValue::parse(text); }
    };
    Answer call(const std::string& tool, const JSONValue& arguments = JSONObject{}) {
        const JSONValue answer = request("tools/call", JSONObject{{"name", tool}, {"arguments", arguments}});
        const JSONValue* result = answer["result"];
        if (!result) return {"no result: " + answer.jsonString()};
        const JSONValue* content = (*result)["content"];
        const JSONValue* first = content ? (*content)[0] : nullptr;
        const JSONValue* text = first ? (*first)["text"] : nullptr;
        const JSONValue* isError = (*result)["isError"];
        return {text && text->stringValue() ? *text->stringValue() : "",
                isError && isError->boolValue() && *isError->boolValue()};
    }

private:
    pid_t pid_ = 0;
    FileDescriptor in_, out_;
    std::string buffer_;
    std::int64_t lastID_ = 0;
};

// A server on 127.0.0.1 at a port the system chose: each connection, one
// at a time, goes to `answer` (which reads and writes it) on a thread of its
// own, until the server is destroyed.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int client)> answer)
        : answer_(std::move(answer)), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_.get(), 16) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("origin failed");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        while (!stopping_) {
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            FileDescriptor client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client) answer_(client.get());
        }
    }

    std::function<void(int client)> answer_;
    FileDescriptor fd_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A plain HTTP origin on 127.0.0.1 that answers every request with "hello"
// until it is destroyed, keeping the head of each request it read.
class Origin {
public:
    int port() const { return server_.port(); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The request heads it has read whole, bodies or not.
    int headsRead() const { return headsRead_.load(); }

private:
    void answer(int client) {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto more = readSome(client, 2000ms);
            if (more.empty()) break;
            request += more;
        }
        if (request.find("\r\n\r\n") != std::string::npos) headsRead_ += 1;
        // An answer comes after the whole request, its body included.
        const auto headEnd = request.find("\r\n\r\n");
        const auto lengthAt = request.find("\r\nContent-Length: ");
        if (headEnd != std::string::npos && lengthAt != std::string::npos && lengthAt < headEnd) {
            const auto length = std::stoul(request.substr(lengthAt + 18));
            while (request.size() < headEnd + 4 + length) {
                auto more = readSome(client, 2000ms);
                if (more.empty()) break;
                request += more;
            }
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                                   "Connection: close\r\n\r\nhello";
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<int> headsRead_{0};
    LoopbackServer server_{[this](int client) { answer(client); }};  // last: it ends first
};

struct ProgramRun {
    int status = -1;
    std::string output;  // standard output, and standard error when asked
};

// Runs a program to its end with `environment` and a closed standard input.
inline ProgramRun runProgram(std::vector<std::string> arguments, const std::vector<std::string>& environment,
                             bool readsErrors = true) {
    ProgramRun run;
    SpawnedProgram program;
    try {
        program = readsErrors ? spawnPiped(arguments, environment, {STDOUT_FILENO, STDERR_FILENO})
                              : spawnPiped(arguments, environment, {STDOUT_FILENO});
    } catch (const std::runtime_error&) {
        return run;
    }
    const int fd = program.output.get();
    for (auto more = readSome(fd, 30000ms); !more.empty(); more = readSome(fd, 30000ms)) run.output += more;
    int status = 0;
    ::waitpid(program.pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

using CurlRun = ProgramRun;

// curl with this process's environment; its standard output.
inline CurlRun curl(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"/usr/bin/curl", "--silent", "--max-time", "10"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProgram(std::move(all), ownEnvironment(), false);
}

class CoreProcessTest : public ::testing::Test {
protected:
    CoreProcessTest() {
        for (const char* name : {"data", "config", "runtime"}) {
            std::filesystem::create_directories(folder_.path() / name);
        }
        std::filesystem::permissions(folder_.path() / "runtime", std::filesystem::perms::owner_all);
    }

    std::vector<std::string> environment(std::optional<std::string> idleTimeout = std::nullopt) const {
        std::vector<std::string> entries = {
            "PATH=/usr/bin:/bin",
            "XDG_DATA_HOME=" + (folder_.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (folder_.path() / "config").string(),
            "XDG_RUNTIME_DIR=" + (folder_.path() / "runtime").string(),
            "VYRE_CORE_SOCKET=" + socketPath_,
            // No session bus: nothing is shown, the core only asks nobody.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_.path() / "no-bus").string(),
        };
        if (idleTimeout) entries.push_back("VYRE_CORE_IDLE_TIMEOUT=" + *idleTimeout);
        return entries;
    }
    std::filesystem::path databasePath() const { return folder_.path() / "data" / "Vyre" / "Vyre.sqlite"; }
    void writePreferences(const std::string& json) const {
        std::filesystem::create_directories(folder_.path() / "config" / "vyre");
        std::ofstream(folder_.path() / "config" / "vyre" / "com.vyre.Vyre.json") << json;
    }
    // An AI client may control the core and has every tool.
    void allowFullTools() const {
        writePreferences(R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true})");
    }
    // Stores the core's listener: any free loopback port, reading the
    // traffic of `inspectedHosts` (the loopback origin's plain traffic unless
    // told otherwise), keeping the default capture of a body unless told.
    void storeLoopbackListener(std::vector<std::string> inspectedHosts = {"127.0.0.1"},
                               std::optional<std::int64_t> maxBodyCaptureSize = std::nullopt) const {
        std::filesystem::create_directories(databasePath().parent_path());
        auto configuration = ProxyConfiguration::coreDefault();
        configuration.port = 0;
        configuration.bindAddress = "127.0.0.1";
        configuration.inspectedHosts = std::move(inspectedHosts);
        if (maxBodyCaptureSize) configuration.maxBodyCaptureSize = *maxBodyCaptureSize;
        VyreDatabase::openDatabase(databasePath())->write([&](Database& db) {
            ConfigurationStore::writeConfiguration(configuration, db);
        });
    }
    // Posts the MCP settings notification to the core's runtime folder.
    void postSettingsChanged() const {
        const char* previous = std::getenv("XDG_RUNTIME_DIR");
        const std::string saved = previous ? previous : "";
        ::setenv("XDG_RUNTIME_DIR", (folder_.path() / "runtime").c_str(), 1);
        NotificationBus::post(VyrePreferences::settingsChangedNotification());
        if (previous) {
            ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    bool answers() const {
        try {
            FileDescriptor probe(UnixSocket::connect(socketPath_));
            return true;
        } catch (const UnixSocket::Failure&) {
            return false;
        }
    }

    test::ScratchFolder folder_;
    std::string socketPath_ = (folder_.path() / "core.sock").string();
};

}  // namespace vyre::test
