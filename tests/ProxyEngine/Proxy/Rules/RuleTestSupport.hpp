#pragma once

// The proxy with its rule engines on the test's main thread, origins whose
// answers a test writes, curl run beside the main thread, and rule builders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"
#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"

namespace vyre::testing {

// An origin that hands each whole request to `respond`, on its loop, and
// keeps what it received. The default answer echoes the request: "METHOD
// TARGET", one "name: value" line per header, an empty line, the body.
class ScriptedOrigin {
public:
    struct Request {
        HTTPRequestHead head;
        std::string body;
    };
    using Responder = std::function<void(ChannelHandlerContext& context, const Request& request)>;

    static std::string echo(const Request& request) {
        std::string text = request.head.method + " " + request.head.uri + "\n";
        for (const auto& [name, value] : request.head.headers) text += name + ": " + value + "\n";
        return text + "\n" + request.body;
    }
    static void answer(ChannelHandlerContext& context, HTTPResponseHead head, std::string_view body) {
        context.write(HTTPServerResponsePart(std::move(head)));
        if (!body.empty()) context.write(HTTPServerResponsePart(ByteBuffer(body)));
        context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
    }
    static void answerEcho(ChannelHandlerContext& context, const Request& request) {
        const auto text = echo(request);
        answer(context,
               HTTPResponseHead{HTTPVersion::http1_1(), 200,
                                {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(text.size())}}},
               text);
    }

    // With `tls`, HTTPS for "localhost".
    explicit ScriptedOrigin(Responder respond = answerEcho, std::shared_ptr<TLSContext> tls = nullptr)
        : state_(std::make_shared<State>()), https_(tls != nullptr) {
        state_->respond = std::move(respond);
        ServerBootstrap bootstrap(*group_);
        bootstrap.childChannelInitializer([state = state_, tls](const ChannelPtr& channel) {
            if (tls) channel->pipeline().addHandlerSync(std::make_shared<TLSServerHandler>(tls));
            channel->pipeline().addHandlersSync({std::make_shared<HTTPResponseEncoder>(),
                                                 std::make_shared<HTTPRequestDecoder>(),
                                                 std::make_shared<HTTPServerPipelineHandler>(),
                                                 std::make_shared<Handler>(state)});
        });
        server_ = waitFor(bootstrap.bind("127.0.0.1", 0));
    }
    ~ScriptedOrigin() {
        server_->close();
        group_->syncShutdownGracefully();
    }
    int port() const { return server_->localAddress()->port(); }
    std::string authority() const { return (https_ ? "localhost:" : "127.0.0.1:") + std::to_string(port()); }
    std::string url(const std::string& path) const { return (https_ ? "https://" : "http://") + authority() + path; }

    std::vector<Request> requests() const {
        std::lock_guard lock(state_->signal.mutex());
        return state_->requests;
    }
    bool waitForRequests(std::size_t count) {
        return state_->signal.waitUntil([&] { return state_->requests.size() >= count; });
    }

private:
    struct State {
        Responder respond;
        Signal signal;
        std::vector<Request> requests;
    };
    class Handler final : public ChannelInboundHandler {
    public:
        explicit Handler(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
            auto part = data.take<HTTPServerRequestPart>();
            if (part.isHead()) {
                request_ = {part.head(), {}};
            } else if (part.isBody()) {
                request_.body.append(part.body().readableView());
            } else {
                state_->signal.update([&] { state_->requests.push_back(request_); });
                state_->respond(context, request_);
            }
        }
        void errorCaught(ChannelHandlerContext& context, std::exception_ptr) override { context.close(); }

    private:
        std::shared_ptr<State> state_;
        Request request_;
    };

    std::shared_ptr<State> state_;
    bool https_;
    std::shared_ptr<EventLoopGroup> group_ = EventLoopGroup::make(1);
    ChannelPtr server_;
};

// A shell command run on its own thread while the test's thread serves the
// main executor (where the rule engines answer). Its standard output is
// collected as it arrives.
class BackgroundCommand {
public:
    // An interruptible command is one program (no pipes or lists).
    enum class Kind { ordinary, interruptible };

    explicit BackgroundCommand(std::string command, Kind kind = Kind::ordinary) : state_(std::make_shared<State>()) {
        // The shell prints its process id, which the program then takes over.
        if (kind == Kind::interruptible) command = "echo $$; exec " + command;
        state_->reportsProcess = kind == Kind::interruptible;
        thread_ = std::thread([state = state_, command = std::move(command)] {
            FILE* pipe = ::popen(command.c_str(), "r");
            if (pipe) {
                char chunk[4096];
                for (;;) {
                    const auto count = ::read(::fileno(pipe), chunk, sizeof chunk);
                    if (count <= 0) break;
                    state->signal.update([&] {
                        state->output.append(chunk, std::size_t(count));
                        if (state->reportsProcess && state->process == 0) {
                            if (const auto end = state->output.find('\n'); end != std::string::npos) {
                                state->process = std::stoi(state->output.substr(0, end));
                                state->output.erase(0, end + 1);
                            }
                        }
                    });
                }
            }
            const int status = pipe ? ::pclose(pipe) : -1;
            state->signal.update([&] {
                state->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                state->finished = true;
            });
        });
    }
    ~BackgroundCommand() { thread_.join(); }

    std::string output() const {
        std::lock_guard lock(state_->signal.mutex());
        return state_->output;
    }
    bool finished() const {
        std::lock_guard lock(state_->signal.mutex());
        return state_->finished;
    }
    // Serves the main executor meanwhile.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return mainExecutor().runUntil([&] { return output().find(text) != std::string::npos; }, timeout);
    }
    // Ends an interruptible command as a user would, with SIGINT.
    void interrupt() {
        std::lock_guard lock(state_->signal.mutex());
        if (state_->process > 0 && !state_->finished) ::kill(state_->process, SIGINT);
    }
    // The exit status once it has ended (-1 when it did not end in time, or
    // was ended by a signal).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
        if (!mainExecutor().runUntil([&] { return finished(); }, timeout)) return -1;
        std::lock_guard lock(state_->signal.mutex());
        return state_->exitCode;
    }

private:
    struct State {
        Signal signal;
        std::string output;
        bool finished = false;
        int exitCode = -1;
        bool reportsProcess = false;
        pid_t process = 0;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Runs a command to its end while serving the main executor.
inline CommandResult runServingMain(const std::string& command) {
    BackgroundCommand background(command);
    CommandResult result;
    result.exitCode = background.wait();
    result.output = background.output();
    return result;
}

// The proxy with the three rule engines, all on the test's main thread (and
// able to intercept, trusting the test origins).
class RuleProxyFixture : public InterceptingProxyFixture {
protected:
    MapLocalEngine mapLocal;
    RewriteEngine rewrite;
    BreakpointEngine breakpoints;
    std::unique_ptr<RuleEngines> engines;

    void SetUp() override {
        mainExecutor();
        engines = std::make_unique<RuleEngines>(mapLocal, rewrite, breakpoints);
        ruleEngines = engines->handle();
    }

    // Serves the main executor until `count` exchanges are paused.
    bool waitForPaused(std::size_t count = 1) {
        return mainExecutor().runUntil([&] { return breakpoints.activeInterceptions().size() >= count; },
                                       std::chrono::seconds(30));
    }

    static bool hasAppliedRule(const HttpTransaction& t, const UUID& rule, AppliedRule::Kind kind,
                               AppliedRule::Phase phase) {
        return std::any_of(t.appliedRules().begin(), t.appliedRules().end(), [&](const AppliedRule& applied) {
            return applied.ruleID == rule && applied.kind == kind && applied.phase == phase;
        });
    }
};

// --- rules -------------------------------------------------------------------

inline MapLocalRule inlineRule(std::string pattern, std::optional<std::string> body, std::int64_t status = 200,
                               HeaderPairs headers = {}) {
    MapLocalRule rule;
    rule.id = UUID::random();
    rule.isEnabled = true;
    rule.name = "map " + pattern;
    rule.matchPattern = std::move(pattern);
    rule.responseSource = ResponseSource::inlineBody;
    rule.responseBody = std::move(body);
    rule.statusCode = status;
    rule.responseHeaders = std::move(headers);
    return rule;
}

inline MapLocalRule fileRule(std::string pattern, std::string path, std::int64_t status = 200) {
    MapLocalRule rule = inlineRule(std::move(pattern), std::nullopt, status);
    rule.responseSource = ResponseSource::localFile;
    rule.localPath = std::move(path);
    return rule;
}

inline RewriteAction rewriteAction(RewriteActionType type, RewritePhase phase) {
    RewriteAction action;
    action.id = UUID::random();
    action.type = type;
    action.phase = phase;
    return action;
}

inline RewriteAction headerAction(RewriteActionType type, RewritePhase phase, std::string name, std::string value = "") {
    auto action = rewriteAction(type, phase);
    action.headerName = std::move(name);
    action.headerValue = std::move(value);
    return action;
}

inline RewriteAction replaceAction(RewriteActionType type, RewritePhase phase, std::string find, std::string replace) {
    auto action = rewriteAction(type, phase);
    action.findPattern = std::move(find);
    action.replaceString = std::move(replace);
    return action;
}

inline RewriteAction bodyAction(RewritePhase phase, std::string content) {
    auto action = rewriteAction(RewriteActionType::replaceBody, phase);
    action.bodyContent = std::move(content);
    return action;
}

inline RewriteAction statusAction(std::uint64_t code) {
    auto action = rewriteAction(RewriteActionType::setStatusCode, RewritePhase::response);
    action.statusCode = code;
    return action;
}

inline RewriteRule rewriteRule(std::string pattern, std::vector<RewriteAction> actions) {
    RewriteRule rule;
    rule.id = UUID::random();
    rule.isEnabled = true;
    rule.name = "rewrite " + pattern;
    rule.matchPattern = std::move(pattern);
    rule.actions = std::move(actions);
    return rule;
}

inline BreakpointRule breakpointRule(std::string pattern, bool request, bool response) {
    BreakpointRule rule;
    rule.id = UUID::random();
    rule.isEnabled = true;
    rule.name = "pause " + pattern;
    rule.matchPattern = std::move(pattern);
    rule.interceptRequest = request;
    rule.interceptResponse = response;
    return rule;
}

}  // namespace vyre::testing
