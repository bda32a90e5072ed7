// The MCP read tools on the road an AI client takes: two real VyreCore
// processes, each with its own data folder and socket, fill their captures
// through their own proxy listeners (1 KiB answers from a loopback origin,
// JSON, plain text and HTML in turn, or JSON only with --bodies json; every
// request carrying X-Vyre-Inspect), and an AI client times
// each tool call through vyre-mcp over JSON-RPC on standard input and
// output (one bridge process per core, kept open). One core holds 1,000
// exchanges, the reference; the other grows through the sizes asked for.
// At each size every tool is called on both, the rows alternated and
// repeated, and the minimum, median and maximum are reported with the ratio
// of the medians; beneath each row, the core's CPU time per call (every
// thread's run time as the scheduler counts it, which waits on a loaded
// machine do not swell). At the size given by --relay-at the capturing relay's
// rate is measured with an agent calling tools back to back and without,
// alternated.
//
//   mcp-traffic-road [--sizes 10000,100000,300000] [--repeats 7]
//                    [--relay-at 100000] [--relay-seconds 3] [--connections 16]
//                    [--calls <text>] [--bodies mixed|json] [--cpus <list>]
//                    [--base-programs <folder>]
//
// --calls keeps only the rows whose label holds the text (to profile one
// call: the measured core's process id is printed for perf). --cpus runs
// both cores on those processors only (taskset -c <list>), as a core on a
// small machine or a pinned service runs. --base-programs adds a third core
// of another build's programs (VyreCore and vyre-mcp in that folder), filled
// and called like the measured one in the same alternated rounds: an A/B of
// two builds under one load.
//
// The machine may be shared: the load average is printed with the figures.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Channels/Channels.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"

using namespace vyre;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// --- the origin: 1 KiB of JSON, plain text or HTML, or a 503 -----------------

// What the origin answers: by the path's last letter with mixed bodies (the
// requests take them in turn), JSON otherwise; a path ending in /fail gets 503.
enum class BodyKind { json, plain, html };

struct Answer {
    std::string contentType;
    ByteBuffer body;
};

const Answer& answerOf(BodyKind kind) {
    static const std::array<Answer, 3> answers = [] {
        const auto sized = [](std::string text, const std::string& filler, const std::string& end) {
            while (text.size() + filler.size() + end.size() <= 1024) text += filler;
            text.resize(1024 - end.size(), ' ');
            return text + end;
        };
        return std::array<Answer, 3>{
            Answer{"application/json; charset=utf-8",
                   ByteBuffer(sized("[", R"({"id":12345,"name":"item","price":9.5},)", "{}]"))},
            Answer{"text/plain; charset=utf-8",
                   ByteBuffer(sized("", "2024-05-01T10:00:00Z INFO request served in 12 ms, cache=miss\n", "\n"))},
            Answer{"text/html; charset=utf-8",
                   ByteBuffer(sized("<!doctype html><html><head><title>Orders</title></head><body><ul>",
                                    "<li class=\"order\"><a href=\"/orders/7\">Order 7</a></li>", "</ul></body></html>"))},
        };
    }();
    return answers[static_cast<std::size_t>(kind)];
}

BodyKind bodyKindOf(std::string_view path, bool mixed) {
    if (!mixed || path.empty()) return BodyKind::json;
    switch (path.back() % 3) {
        case 1: return BodyKind::plain;
        case 2: return BodyKind::html;
        default: return BodyKind::json;
    }
}

class Answers final : public ChannelInboundHandler {
public:
    explicit Answers(bool mixed) : mixed_(mixed) {}

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        auto part = data.take<HTTPServerRequestPart>();
        if (part.isHead()) {
            const std::string& uri = part.head().uri;
            const std::string_view path = std::string_view(uri).substr(0, uri.find('?'));
            failing_ = path.ends_with("/fail");
            kind_ = bodyKindOf(path, mixed_);
            return;
        }
        if (!part.isEnd()) return;
        const Answer& answer = answerOf(kind_);
        context.write(HTTPServerResponsePart(HTTPResponseHead{
            HTTPVersion::http1_1(),
            failing_ ? 503 : 200,
            {{"Content-Type", answer.contentType},
             {"Cache-Control", "no-store"},
             {"Content-Length", std::to_string(answer.body.readableBytes())}}}));
        context.write(HTTPServerResponsePart(answer.body));
        context.write(HTTPServerResponsePart(HTTPEnd{}));
    }
    void channelReadComplete(ChannelHandlerContext& context) override { context.flush(); }
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr) override { context.close(); }

private:
    const bool mixed_;
    bool failing_ = false;
    BodyKind kind_ = BodyKind::json;
};

class Origin {
public:
    explicit Origin(bool mixed) : group_(EventLoopGroup::make(2)) {
        ServerBootstrap bootstrap(*group_);
        bootstrap.childChannelInitializer([mixed](const ChannelPtr& channel) {
            channel->pipeline().addHandlersSync({std::make_shared<HTTPResponseEncoder>(),
                                                 std::make_shared<HTTPRequestDecoder>(),
                                                 std::make_shared<HTTPServerPipelineHandler>(),
                                                 std::make_shared<Answers>(mixed)});
        });
        std::promise<ChannelPtr> bound;
        bootstrap.bind("127.0.0.1", 0).whenComplete([&bound](const Result<ChannelPtr>& result) {
            if (result.isSuccess()) {
                bound.set_value(result.value());
            } else {
                bound.set_exception(result.error());
            }
        });
        channel_ = bound.get_future().get();
        port_ = channel_->localAddress()->port();
    }
    ~Origin() {
        channel_->close();
        group_->syncShutdownGracefully();
    }
    int port() const { return port_; }

private:
    std::shared_ptr<EventLoopGroup> group_;
    ChannelPtr channel_;
    int port_ = 0;
};

// --- processes --------------------------------------------------------------

std::string readAvailable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buffer[65536];
    const auto count = ::read(fd, buffer, sizeof buffer);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

class Process {
public:
    // `stdio`: standard input and output in pipes; standard error goes to
    // `errorFile`. `cpus`: run it through taskset on those processors only.
    Process(const std::string& program, const std::vector<std::string>& environment, bool stdio,
            const std::filesystem::path& errorFile, const std::string& cpus = {}) {
        int input[2] = {-1, -1}, output[2] = {-1, -1};
        if (stdio && (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdio) {
            posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        std::vector<std::string> words;
        if (!cpus.empty()) words = {"/usr/bin/taskset", "-c", cpus};
        words.push_back(program);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // taskset executes the program in its own place, so the pid is the program's.
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (stdio) {
            ::close(input[0]);
            ::close(output[1]);
            in_ = input[1];
            out_ = output[0];
        }
        if (spawned != 0) throw std::runtime_error(program + " did not start");
    }
    ~Process() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    int in() const { return in_; }
    int out() const { return out_; }

    // Resident memory in MiB.
    // The time every thread of the process has run, from the scheduler's
    // nanosecond counts, so a loaded machine's waits stay out of it.
    double cpuMilliseconds() const {
        double total = 0;
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ignored)) {
            std::ifstream in(task.path() / "schedstat");
            double ran = 0;
            if (in >> ran) total += ran;
        }
        return total / 1e6;
    }
    double residentMiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }

private:
    pid_t pid_ = 0;
    int in_ = -1, out_ = -1;
};

// vyre-mcp as an AI client sees it: one JSON-RPC message a line.
class Bridge {
public:
    Bridge(const std::string& programs, const std::vector<std::string>& environment,
           const std::filesystem::path& errorFile)
        : process_(programs + "/vyre-mcp", environment, true, errorFile) {}

    JSONValue request(const std::string& method, const JSONValue& params) {
        const std::int64_t id = ++lastID_;
        const std::string line =
            JSONValue(JSONObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).jsonString() + "\n";
        std::size_t written = 0;
        while (written < line.size()) {
            const auto count = ::write(process_.in(), line.data() + written, line.size() - written);
            if (count <= 0) throw std::runtime_error("vyre-mcp closed its input");
            written += static_cast<std::size_t>(count);
        }
        const auto deadline = Clock::now() + 120s;
        while (Clock::now() < deadline) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                JSONValue answer = JSONValue::parse(std::string_view(buffer_).substr(0, end));
                buffer_.erase(0, end + 1);
                if (answer["id"] && *answer["id"] == JSONValue(id)) return answer;
                continue;
            }
            buffer_ += readAvailable(process_.out(), 200ms);
        }
        throw std::runtime_error("no answer to " + method);
    }
    void notify(const std::string& method) {
        const std::string line = R"({"jsonrpc":"2.0","method":")" + method + "\"}\n";
        (void)!::write(process_.in(), line.data(), line.size());
    }

    struct Answer {
        std::string text;
        bool isError = true;
        double milliseconds = 0;
        JSONValue json() const { return JSONValue::parse(text); }
    };
    Answer call(const std::string& tool, const JSONValue& arguments) {
        const auto start = Clock::now();
        const JSONValue answer = request("tools/call", JSONObject{{"name", tool}, {"arguments", arguments}});
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const JSONValue* result = answer["result"];
        if (!result) return {"no result: " + answer.jsonString(), true, elapsed};
        const JSONValue* content = (*result)["content"];
        const JSONValue* first = content ? (*content)[0] : nullptr;
        const JSONValue* text = first ? (*first)["text"] : nullptr;
        const JSONValue* isError = (*result)["isError"];
        return {text && text->stringValue() ? *text->stringValue() : "",
                isError && isError->boolValue() && *isError->boolValue(), elapsed};
    }

private:
    Process process_;
    std::string buffer_;
    std::int64_t lastID_ = 0;
};

// --- load: blocking keep-alive connections through the proxy ------------------

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Request `n`: a REST path with an id and a token in its query; one in
// 20,000 answered 503; request 3 names "needle-road" in its path.
std::string requestText(int originPort, std::int64_t n) {
    const std::string authority = "127.0.0.1:" + std::to_string(originPort);
    std::string path = n == 3 ? "/api/v1/needle-road/3" : "/api/v1/users/" + std::to_string(n % 1000) + "/orders/" + std::to_string(n);
    if (n % 20000 == 10000) path += "/fail";
    return "GET http://" + authority + path + "?page=" + std::to_string(n % 7) + "&access_token=t" + std::to_string(n) +
           " HTTP/1.1\r\nHost: " + authority +
           "\r\nAccept: application/json\r\nAuthorization: Bearer secret-" + std::to_string(n) +
           "\r\nUser-Agent: road-bench/1.0\r\nX-Vyre-Inspect: 1\r\n\r\n";
}

// Sends the request and reads its whole answer (Content-Length); false on failure.
bool exchange(int fd, const std::string& request, std::string& buffer) {
    std::size_t written = 0;
    while (written < request.size()) {
        const auto count = ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    char chunk[16384];
    std::size_t headEnd = std::string::npos;
    std::size_t total = 0;
    while (true) {
        if (headEnd == std::string::npos) {
            headEnd = buffer.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                auto at = buffer.find("Content-Length:");
                if (at == std::string::npos || at > headEnd) at = buffer.find("content-length:");
                if (at == std::string::npos || at > headEnd) return false;
                std::size_t length = 0;
                const char* digits = buffer.data() + at + 15;
                while (*digits == ' ') ++digits;
                std::from_chars(digits, buffer.data() + headEnd, length);
                total = headEnd + 4 + length;
            }
        }
        if (headEnd != std::string::npos && buffer.size() >= total) {
            buffer.erase(0, total);
            return true;
        }
        const auto count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

class Load {
public:
    Load(int proxyPort, int originPort, int connections)
        : proxyPort_(proxyPort), originPort_(originPort), connections_(connections) {}

    // Sends requests until `next` reaches `end` (every one answered), or,
    // with no end, until `stop`; returns the answers.
    std::int64_t run(std::atomic<std::int64_t>& next, std::optional<std::int64_t> end, const std::atomic<bool>& stop) {
        std::atomic<std::int64_t> answered{0}, failed{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < connections_; ++c) {
            threads.emplace_back([&] {
                int fd = connectTo(proxyPort_);
                std::string buffer;
                while (!stop.load()) {
                    const std::int64_t n = next.fetch_add(1);
                    if (end && n >= *end) break;
                    if (fd < 0 || !exchange(fd, requestText(originPort_, n), buffer)) {
                        ++failed;
                        if (fd >= 0) ::close(fd);
                        buffer.clear();
                        fd = connectTo(proxyPort_);
                        continue;
                    }
                    ++answered;
                }
                if (fd >= 0) ::close(fd);
            });
        }
        for (auto& thread : threads) thread.join();
        // Each connection took one number past the end and sent nothing for it.
        if (end) next = *end;
        if (failed > 0) std::cerr << "  (" << failed << " requests failed)\n";
        return answered;
    }

private:
    int proxyPort_, originPort_, connections_;
};

// --- one core with its own folders, socket, listener and bridge ---------------

class Core {
public:
    Core(const std::string& name, const std::filesystem::path& root, int originPort, int connections,
         const std::string& cpus, const std::string& programs = VYRE_PROGRAMS_FOLDER)
        : name_(name) {
        folder_ = root / name;
        for (const char* sub : {"data", "config/vyre", "runtime"}) std::filesystem::create_directories(folder_ / sub);
        std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
        std::ofstream(folder_ / "config/vyre/com.vyre.Vyre.json")
            << R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true})";
        // The listener: any free loopback port.
        auto configuration = ProxyConfiguration::coreDefault();
        configuration.port = 0;
        configuration.bindAddress = "127.0.0.1";
        std::filesystem::create_directories(folder_ / "data/Vyre");
        VyreDatabase::openDatabase(folder_ / "data/Vyre/Vyre.sqlite")->write([&](Database& db) {
            ConfigurationStore::writeConfiguration(configuration, db);
        });
        const std::string socket = (folder_ / "core.sock").string();
        environment_ = {
            "PATH=/usr/bin:/bin",
            "XDG_DATA_HOME=" + (folder_ / "data").string(),
            "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
            "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
            "VYRE_CORE_SOCKET=" + socket,
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string(),
        };
        core_ = std::make_unique<Process>(programs + "/VyreCore", environment_, false, folder_ / "core.err", cpus);
        waitForText(folder_ / "core.err", "Core started on " + socket);

        bridge_ = std::make_unique<Bridge>(programs, environment_, folder_ / "bridge.err");
        const JSONValue initialized = bridge_->request(
            "initialize", JSONObject{{"protocolVersion", "2025-06-18"},
                                     {"capabilities", JSONObject{}},
                                     {"clientInfo", JSONObject{{"name", "Road Bench"}, {"version", "1.0"}}}});
        if (!initialized["result"]) throw std::runtime_error("initialize failed: " + initialized.jsonString());
        bridge_->notify("notifications/initialized");
        for (int attempt = 0;; ++attempt) {
            const auto started = bridge_->call("start_proxy", JSONObject{});
            if (!started.isError) {
                const std::string endpoint = *started.json()["endpoint"]->stringValue();
                proxyPort_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
                break;
            }
            // The full tool set arrives with the core's welcome.
            if (attempt == 100) throw std::runtime_error("start_proxy failed: " + started.text);
            std::this_thread::sleep_for(100ms);
        }
        load_ = std::make_unique<Load>(proxyPort_, originPort, connections);
    }

    Bridge& bridge() { return *bridge_; }
    Load& load() { return *load_; }
    double residentMiB() const { return core_->residentMiB(); }
    double cpuMilliseconds() const { return core_->cpuMilliseconds(); }
    pid_t pid() const { return core_->pid(); }
    const std::string& name() const { return name_; }

    std::int64_t captured() {
        const auto status = bridge_->call("get_status", JSONObject{});
        if (status.isError) throw std::runtime_error("get_status: " + status.text);
        return *(*status.json()["capture"])["transactions"]->intValue();
    }
    // Sends requests until `count` were sent, then waits until the capture holds them all.
    void fillTo(std::int64_t count) {
        if (next_ < count) {
            const std::atomic<bool> never{false};
            load_->run(next_, count, never);
        }
        for (int attempt = 0; captured() < std::min<std::int64_t>(count, next_); ++attempt) {
            if (attempt == 600) {
                throw std::runtime_error(name_ + ": the capture holds " + std::to_string(captured()) + ", not " +
                                         std::to_string(count));
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    std::string newestID() {
        const auto listed = bridge_->call("list_transactions", JSONObject{{"limit", 1}});
        return *(*(*listed.json()["transactions"])[0])["id"]->stringValue();
    }
    std::atomic<std::int64_t>& next() { return next_; }

private:
    static void waitForText(const std::filesystem::path& file, const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            std::ifstream in(file);
            std::stringstream all;
            all << in.rdbuf();
            if (all.str().find(text) != std::string::npos) return;
            std::this_thread::sleep_for(100ms);
        }
        throw std::runtime_error("no \"" + text + "\" in " + file.string());
    }

    std::string name_;
    std::filesystem::path folder_;
    std::vector<std::string> environment_;
    std::unique_ptr<Process> core_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<Load> load_;
    int proxyPort_ = 0;
    std::atomic<std::int64_t> next_{0};
};

// --- figures ----------------------------------------------------------------

struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}
std::string format(const Spread& s, int decimals = 1) {
    char text[96];
    std::snprintf(text, sizeof text, "%9.*f %9.*f %9.*f", decimals, s.min, decimals, s.median, decimals, s.max);
    return text;
}
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct ToolCall {
    std::string label;
    std::string tool;
    std::function<JSONValue(const std::string& middleID)> arguments;
};

std::vector<std::int64_t> parseSizes(const std::string& text) {
    std::vector<std::int64_t> sizes;
    std::stringstream in(text);
    std::string piece;
    while (std::getline(in, piece, ',')) sizes.push_back(std::stoll(piece));
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> sizes = {10'000, 100'000, 300'000};
    int repeats = 7;
    std::int64_t relayAt = 100'000;
    int relaySeconds = 3;
    int connections = 16;
    std::string only;
    bool mixed = true;
    std::string cpus;
    std::string basePrograms;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--sizes") {
            sizes = parseSizes(value);
        } else if (option == "--repeats") {
            repeats = std::stoi(value);
        } else if (option == "--relay-at") {
            relayAt = std::stoll(value);
        } else if (option == "--relay-seconds") {
            relaySeconds = std::stoi(value);
        } else if (option == "--connections") {
            connections = std::stoi(value);
        } else if (option == "--calls") {
            only = value;
        } else if (option == "--bodies" && (value == "mixed" || value == "json")) {
            mixed = value == "mixed";
        } else if (option == "--cpus") {
            cpus = value;
        } else if (option == "--base-programs") {
            basePrograms = value;
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/mcp-traffic-road.XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    int status = 0;
    try {
        Origin origin(mixed);
        Core reference("reference", root, origin.port(), connections, cpus);
        Core big("measured", root, origin.port(), connections, cpus);
        std::unique_ptr<Core> base;
        if (!basePrograms.empty()) {
            base = std::make_unique<Core>("base", root, origin.port(), connections, cpus, basePrograms);
        }
        std::cout << "load average at start: " << loadAverage() << "; measured core pid " << big.pid() << "; bodies "
                  << (mixed ? "JSON, plain text and HTML in turn" : "JSON") << "; cores on "
                  << (cpus.empty() ? std::string("any processor") : "processors " + cpus)
                  << (base ? "; base build " + basePrograms : std::string()) << "\n";

        // The cores called in each round: the reference first, then the measured one and the base.
        std::vector<Core*> sides = {&reference, &big};
        if (base) sides.push_back(base.get());
        std::vector<std::string> middles(sides.size());

        reference.fillTo(500);
        middles[0] = reference.newestID();
        reference.fillTo(1000);

        // Calls whose answer depends on the capture are checked once per size.
        const std::vector<ToolCall> calls = {
            {"list_transactions first page", "list_transactions", [](const std::string&) { return JSONObject{}; }},
            {"get_transaction by id", "get_transaction",
             [](const std::string& middle) { return JSONObject{{"id", middle}, {"body", "none"}}; }},
            {"list_transactions status>=500", "list_transactions",
             [](const std::string&) { return JSONObject{{"filter", "status>=500"}}; }},
            {"list_transactions contains", "list_transactions",
             [](const std::string&) { return JSONObject{{"contains", "needle-road"}}; }},
            // Found nowhere: every URL, header and body is read.
            {"contains, no match", "list_transactions",
             [](const std::string&) { return JSONObject{{"contains", "Nowhere-To-Be-Found"}}; }},
            // A needle with a cased letter beyond ASCII takes the folding comparison.
            {"contains non-ASCII, no match", "list_transactions",
             [](const std::string&) { return JSONObject{{"contains", "Gr\u00FC\u00DFe-nirgends"}}; }},
            {"summarize_traffic", "summarize_traffic", [](const std::string&) { return JSONObject{}; }},
            {"summarize_traffic by path", "summarize_traffic",
             [](const std::string&) { return JSONObject{{"group_by", "path"}}; }},
            {"get_status", "get_status", [](const std::string&) { return JSONObject{}; }},
        };

        for (const std::int64_t size : sizes) {
            for (std::size_t s = 1; s < sides.size(); ++s) {
                Core& core = *sides[s];
                const std::int64_t already = core.next().load();
                const auto fillStart = Clock::now();
                core.fillTo(std::max(already, size / 2));
                middles[s] = core.newestID();
                core.fillTo(size);
                const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
                std::cout << "\n" << core.name() << ": " << core.captured() << " exchanges captured (filled in "
                          << fillSeconds << " s); core RSS " << core.residentMiB() << " MiB";
            }
            std::cout << "\n== reference (" << reference.captured() << ") " << reference.residentMiB()
                      << " MiB; load average " << loadAverage() << std::endl;
            std::printf("%-32s %29s %29s %7s", "call (ms)", "1k min / median / max", "measured min / median / max",
                        "ratio");
            if (base) std::printf(" %29s %7s %9s", "base min / median / max", "ratio", "m / base");
            std::printf("\n");
            for (const auto& call : calls) {
                if (call.label.find(only) == std::string::npos) continue;
                std::vector<std::vector<double>> times(sides.size()), cpu(sides.size());
                for (int r = 0; r < repeats; ++r) {
                    // Alternated, the order turned each round.
                    for (std::size_t k = 0; k < sides.size(); ++k) {
                        const std::size_t s = (k + static_cast<std::size_t>(r)) % sides.size();
                        Core& core = *sides[s];
                        const double ranBefore = core.cpuMilliseconds();
                        const auto answer = core.bridge().call(call.tool, call.arguments(middles[s]));
                        if (answer.isError) throw std::runtime_error(call.label + ": " + answer.text);
                        times[s].push_back(answer.milliseconds);
                        cpu[s].push_back(core.cpuMilliseconds() - ranBefore);
                    }
                }
                const auto row = [&](const char* label, const std::vector<std::vector<double>>& values) {
                    const Spread a = spread(values[0]), b = spread(values[1]);
                    std::printf("%-32s %s %s %7.1f", label, format(a).c_str(), format(b).c_str(), b.median / a.median);
                    if (base) {
                        const Spread c = spread(values[2]);
                        std::printf(" %s %7.1f %9.2f", format(c).c_str(), c.median / a.median, b.median / c.median);
                    }
                    std::printf("\n");
                };
                row(call.label.c_str(), times);
                row("  core CPU (ms, all threads)", cpu);
                std::fflush(stdout);
            }

            if (size != relayAt) continue;
            // The relay with an agent calling back to back, and without. The
            // agent's calls: the list, one transaction, a filter, a search and a summary.
            std::vector<const ToolCall*> agentCalls;
            for (const auto& call : calls) {
                if (call.label == "list_transactions first page" || call.label == "get_transaction by id" ||
                    call.label == "list_transactions status>=500" || call.label == "list_transactions contains" ||
                    call.label == "summarize_traffic") {
                    agentCalls.push_back(&call);
                }
            }
            std::vector<double> quiet, busy;
            std::vector<double> callsMade;
            for (int r = 0; r < 3; ++r) {
                for (int side = 0; side < 2; ++side) {
                    const bool withCalls = (side == 0) == (r % 2 == 1);
                    std::atomic<bool> stop{false};
                    std::atomic<std::int64_t> made{0};
                    std::thread agent;
                    if (withCalls) {
                        agent = std::thread([&] {
                            for (std::size_t i = 0; !stop.load(); ++i) {
                                const auto& call = *agentCalls[i % agentCalls.size()];
                                big.bridge().call(call.tool, call.arguments(middles[1]));
                                ++made;
                            }
                        });
                    }
                    std::thread timer([&] {
                        std::this_thread::sleep_for(std::chrono::seconds(relaySeconds));
                        stop = true;
                    });
                    const auto start = Clock::now();
                    const std::int64_t answered = big.load().run(big.next(), std::nullopt, stop);
                    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                    timer.join();
                    if (agent.joinable()) agent.join();
                    (withCalls ? busy : quiet).push_back(static_cast<double>(answered) / seconds);
                    if (withCalls) callsMade.push_back(static_cast<double>(made.load()) / seconds);
                }
            }
            const Spread q = spread(quiet), b = spread(busy);
            std::cout << "\nrelay of the measured core (" << connections << " connections, " << relaySeconds
                      << " s rows; capture grew to " << big.captured() << "); load average " << loadAverage() << "\n";
            std::printf("%-32s %29s\n", "requests per second", "min / median / max");
            std::printf("%-32s %s\n", "no tool calls", format(q, 0).c_str());
            std::printf("%-32s %s   ratio %.3f\n", "agent calling back to back", format(b, 0).c_str(), b.median / q.median);
            std::printf("%-32s %s\n", "tool calls per second", format(spread(callsMade), 1).c_str());
        }
        std::cout << "\nload average at end: " << loadAverage() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "mcp-traffic-road: " << error.what() << "\n";
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
}
