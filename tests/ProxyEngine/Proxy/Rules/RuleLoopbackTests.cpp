#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <fstream>

#include "GzipTestSupport.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ControlHeaders.hpp"
#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

class RuleLoopbackTest : public RuleProxyFixture {};

std::string curlThrough(int proxyPort, const std::string& arguments) {
    return curl("-x 127.0.0.1:" + std::to_string(proxyPort) + " " + arguments);
}

// A gzip stream written piece by piece, each piece flushed so that it can be
// decoded as soon as it arrives.
class GzipStream {
public:
    GzipStream() { deflateInit2(&stream_, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY); }
    ~GzipStream() { deflateEnd(&stream_); }
    std::string piece(std::string_view plain, bool last = false) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        stream_.avail_in = static_cast<uInt>(plain.size());
        std::string out;
        char buffer[4096];
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = sizeof buffer;
            deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH);
            out.append(buffer, sizeof buffer - stream_.avail_out);
        } while (stream_.avail_out == 0);
        return out;
    }

private:
    z_stream stream_{};
};

// An origin answering one event stream at a time: the first piece at once,
// the rest when the test releases it. The answer's context is kept before
// the first piece goes out: a test that saw the piece may release the rest
// while the origin's loop has not yet come back from writing it.
struct EventStreamOrigin {
    struct State {
        std::mutex mutex;
        ChannelHandlerContextPtr context;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::unique_ptr<ScriptedOrigin> origin;

    EventStreamOrigin(HTTPHeaders headers, std::string first) {
        origin = std::make_unique<ScriptedOrigin>(
            [state = state, headers, first](ChannelHandlerContext& context, const ScriptedOrigin::Request&) {
                {
                    std::lock_guard lock(state->mutex);
                    state->context = context.shared_from_this();
                }
                context.write(HTTPServerResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, headers}));
                context.writeAndFlush(HTTPServerResponsePart(ByteBuffer(first)));
            });
    }
    // Sends `bytes` and, with `end`, ends the stream.
    void send(std::string bytes, bool end) {
        ChannelHandlerContextPtr context;
        {
            std::lock_guard lock(state->mutex);
            context = state->context;
        }
        ASSERT_TRUE(context);
        context->eventLoop().execute([context, bytes = std::move(bytes), end] {
            if (!bytes.empty()) context->write(HTTPServerResponsePart(ByteBuffer(bytes)));
            if (end) context->write(HTTPServerResponsePart(HTTPEnd{}));
            context->flush();
        });
    }
};

}  // namespace

TEST_F(RuleLoopbackTest, MapLocalAnswersFromInlineBodiesAndFilesWithTheirStatusAndHeaders) {
    ScriptedOrigin origin;
    TemporaryDataFolder files;
    const auto folder = files.path() / "served";
    std::filesystem::create_directories(folder / "a-folder");
    const std::string big = patternBytes(10 * 1024 * 1024);
    std::ofstream(folder / "big.bin", std::ios::binary) << big;
    ASSERT_EQ(::mkfifo((folder / "a-fifo").c_str(), 0600), 0);
    auto limited = inlineRule("*/once", "mapped once");
    limited.matchLimit = 1;
    mapLocal.setRules({
        inlineRule("*/inline", "ok", 201, {{"X-Mapped", "yes"}, {"Content-Length", "99"}}),
        inlineRule("*/empty", "", 299),
        inlineRule("*/typed", "{}", 200, {{"content-type", "application/x-thing"}}),
        inlineRule("*/bad-status", "x", 1200),
        // A folder and a FIFO are answered as missing, and do not hold up the file worker.
        fileRule("*/folder", (folder / "a-folder").string()),
        fileRule("*/fifo", (folder / "a-fifo").string()),
        fileRule("*/missing", (folder / "missing.json").string()),
        limited,
        fileRule("*/big", (folder / "big.bin").string()),
    });
    startProxy();
    const std::string notFound =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 25\r\nConnection: close\r\n\r\n"
        "Map Local: file not found";
    struct Case {
        std::string path;
        std::string answer;  // head and body as the client got them
    };
    const std::vector<Case> cases = {
        {"/inline", "HTTP/1.1 201 Created\r\nX-Mapped: yes\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\nok"},
        {"/empty", "HTTP/1.1 299 \r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"/typed", "HTTP/1.1 200 OK\r\ncontent-type: application/x-thing\r\nContent-Length: 2\r\nConnection: close\r\n"
                   "\r\n{}"},
        {"/bad-status", "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
                        "Connection: close\r\n\r\nx"},
        {"/folder", notFound},
        {"/fifo", notFound},
        {"/missing", notFound},
        {"/once", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                  "mapped once"},
    };
    for (const auto& [path, answer] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(runServingMain(curlThrough(proxyPort(), "-i " + origin.url(path))).output, answer);
    }
    // The limit is used up: the next request goes to the origin.
    EXPECT_EQ(runServingMain(curlThrough(proxyPort(), "-A agent " + origin.url("/once"))).output,
              "GET /once\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                  "\nUser-Agent: agent\nAccept: */*\nProxy-Connection: Keep-Alive\n\n");
    const auto bigAnswer = runServingMain(curlThrough(proxyPort(), "-D " + (files.path() / "head").string() + " " +
                                                                       origin.url("/big") + " | sha256sum"));
    EXPECT_EQ(bigAnswer.output, runCommand("sha256sum < " + (folder / "big.bin").string()).output);
    EXPECT_NE(runCommand("cat " + (files.path() / "head").string()).output.find(
                  "Content-Type: application/octet-stream\r\nContent-Length: 10485760\r\n"),
              std::string::npos);
    EXPECT_EQ(origin.requests().size(), 1u);

    const auto transactions = settled(cases.size() + 2);
    ASSERT_EQ(transactions.size(), cases.size() + 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& t = *transactions[i];
        SCOPED_TRACE(t.url().absoluteString());
        EXPECT_EQ(t.connectionState(), ConnectionState::completed);
        EXPECT_TRUE(hasAppliedRule(t, mapLocal.rules()[i].id, AppliedRule::Kind::mapLocal, AppliedRule::Phase::response));
    }
    // A file that cannot be served is recorded as a bare 502.
    EXPECT_EQ(transactions[6]->statusCode(), 502);
    EXPECT_EQ(transactions[6]->statusMessage(), "Bad Gateway");
    EXPECT_FALSE(transactions[6]->responseBody());
    EXPECT_EQ(transactions[1]->statusCode(), 299);
    EXPECT_EQ(transactions[1]->statusMessage(), "");
    EXPECT_EQ(transactions[0]->responseBody()->view(), "ok");
    EXPECT_TRUE(transactions[cases.size()]->appliedRules().empty());
    ASSERT_TRUE(transactions.back()->responseBody());
    EXPECT_EQ(transactions.back()->responseBody()->size(), big.size());
}

TEST_F(RuleLoopbackTest, AURLsUserInformationNeverReachesTheLog) {
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto log = std::make_shared<Lines>();
    const auto level = Logger::minimumLevel();
    Logger::setMinimumLevel(LogLevel::debug);
    Logger::setSink([log](LogLevel, std::string_view line) {
        std::lock_guard lock(log->mutex);
        log->lines.emplace_back(line);
    });
    ScriptedOrigin origin;
    mapLocal.setRules({inlineRule("*/mapped*", "mapped")});
    breakpoints.setRules({breakpointRule("*/held*", true, false)});
    breakpoints.setArmed(true);
    startProxy();
    // curl would move the user information into a header: the target is written as is.
    const auto withUser = [&](const std::string& path) {
        return "--request-target 'http://user:PASSWORD@" + origin.authority() + path + "' " + origin.url("/");
    };
    EXPECT_EQ(runServingMain(curlThrough(proxyPort(), withUser("/mapped?q=1"))).output, "mapped");
    {
        BackgroundCommand held(curlThrough(proxyPort(), withUser("/held")));
        ASSERT_TRUE(waitForPaused());
        breakpoints.resumeInterceptionUnchanged(breakpoints.activeInterceptions().front().id);
        EXPECT_EQ(held.wait(), 0);
    }
    settled(2);
    Logger::setSink(nullptr);
    Logger::setMinimumLevel(level);
    std::string text;
    for (const auto& line : log->lines) text += line + "\n";
    EXPECT_EQ(text.find("PASSWORD"), std::string::npos) << text;
    EXPECT_EQ(text.find("user"), std::string::npos) << text;
    for (const auto& expected : {"Captured request: GET " + origin.url("/mapped") + ",",
                                 "Map Local hit for GET " + origin.authority() + "/mapped ",
                                 "Breakpoint hit for GET " + origin.url("/held") + " (",
                                 "Captured request: GET " + origin.url("/held") + ","}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST_F(RuleLoopbackTest, RewriteRulesChangeRequestsOnTheirWayToTheOrigin) {
    ScriptedOrigin origin;
    ScriptedOrigin other;
    const std::string originHost = "127.0.0.1:" + std::to_string(origin.port());
    const std::string otherHost = "127.0.0.1:" + std::to_string(other.port());
    using Type = RewriteActionType;
    const auto request = RewritePhase::request;
    rewrite.setRules({
        rewriteRule("*/headers", {headerAction(Type::addHeader, request, "X-Added", "1"),
                                  headerAction(Type::removeHeader, request, "user-agent"),
                                  headerAction(Type::modifyHeader, request, "Accept", "text/x-new")}),
        rewriteRule("*/query*", {replaceAction(Type::modifyURL, request, "page=1", "page=2")}),
        rewriteRule("*/move", {replaceAction(Type::modifyURL, request, originHost, otherHost)}),
        rewriteRule("*/body", {bodyAction(request, "new body")}),
    });
    startProxy();
    struct Case {
        std::string arguments;
        std::string answer;  // the request as the origin saw it
    };
    const std::vector<Case> cases = {
        {"-A agent " + origin.url("/headers"),
         "GET /headers\nHost: " + originHost + "\nProxy-Connection: Keep-Alive\nX-Added: 1\nAccept: text/x-new\n\n"},
        {"-A agent '" + origin.url("/query?page=1&size=5") + "'",
         "GET /query?page=2&size=5\nHost: " + originHost + "\nUser-Agent: agent\nAccept: */*\nProxy-Connection: Keep-Alive\n\n"},
        // The origin is the other one, and so is the Host.
        {"-A agent " + origin.url("/move"),
         "GET /move\nUser-Agent: agent\nAccept: */*\nProxy-Connection: Keep-Alive\nHost: " + otherHost + "\n\n"},
        // A chunked upload, replaced: framed by its new length.
        {"-A agent -X PUT -H 'Transfer-Encoding: chunked' --data-binary 'old body' " + origin.url("/body"),
         "PUT /body\nHost: " + originHost +
             "\nUser-Agent: agent\nAccept: */*\nProxy-Connection: Keep-Alive\nContent-Type: "
             "application/x-www-form-urlencoded\nContent-Length: 8\n\nnew body"},
    };
    for (const auto& [arguments, answer] : cases) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(runServingMain(curlThrough(proxyPort(), arguments)).output, answer);
    }
    EXPECT_EQ(other.requests().size(), 1u);
    const auto transactions = settled(cases.size());
    ASSERT_EQ(transactions.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(hasAppliedRule(*transactions[i], rewrite.rules()[i].id, AppliedRule::Kind::rewrite,
                                   AppliedRule::Phase::request));
    }
    // Capture keeps the request as the client sent it.
    EXPECT_EQ(transactions[2]->url().absoluteString(), origin.url("/move"));
    EXPECT_EQ(transactions[3]->requestBody()->view(), "old body");
}

TEST_F(RuleLoopbackTest, RewriteRulesChangeResponsesIncludingCodedBodies) {
    const std::string coded = gzip("hello world");
    ScriptedOrigin origin([&coded](ChannelHandlerContext& context, const ScriptedOrigin::Request& request) {
        const auto& path = request.head.uri;
        if (path == "/status") {
            ScriptedOrigin::answer(context, {HTTPVersion::http1_1(), 200, {{"Content-Length", "4"}}}, "fine");
        } else if (path == "/replace") {
            // Three pieces, chunked by the encoder.
            context.write(HTTPServerResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {}}));
            for (const auto* piece : {"one ", "two ", "three"}) context.write(HTTPServerResponsePart(ByteBuffer(piece)));
            context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
        } else {
            ScriptedOrigin::answer(context,
                                   {HTTPVersion::http1_1(), 200,
                                    {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(coded.size())}}},
                                   coded);
        }
    });
    using Type = RewriteActionType;
    const auto response = RewritePhase::response;
    rewrite.setRules({
        rewriteRule("*/status", {statusAction(201), headerAction(Type::addHeader, response, "X-B", "1"),
                                 // A streamed answer keeps its framing.
                                 headerAction(Type::removeHeader, response, "Content-Length")}),
        rewriteRule("*/replace", {bodyAction(response, "ok")}),
        rewriteRule("*/gzip", {replaceAction(Type::modifyBody, response, "world", "there")}),
        rewriteRule("*/gzip-kept", {replaceAction(Type::modifyBody, response, "absent", "x")}),
    });
    startProxy();
    struct Case {
        std::string arguments;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"-i " + origin.url("/status"), "HTTP/1.1 201 Created\r\nX-B: 1\r\nContent-Length: 4\r\n\r\nfine"},
        {"-i " + origin.url("/replace"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        // Decoded to be rewritten: sent plain, with its new length.
        {"-i " + origin.url("/gzip"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello there"},
        // Unchanged: sent as it came, coding and all.
        {"-i --compressed " + origin.url("/gzip-kept"),
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(coded.size()) +
             "\r\n\r\nhello world"},
    };
    for (const auto& [arguments, answer] : cases) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(runServingMain(curlThrough(proxyPort(), arguments)).output, answer);
    }
    const auto transactions = settled(cases.size());
    ASSERT_EQ(transactions.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(hasAppliedRule(*transactions[i], rewrite.rules()[i].id, AppliedRule::Kind::rewrite,
                                   AppliedRule::Phase::response));
    }
    mainExecutor().runUntil([&] { return transactions[2]->modifiedResponse().has_value(); });
    const auto& modified = transactions[2]->modifiedResponse();
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->statusCode, 200);
    EXPECT_EQ(modified->body->view(), "hello there");
    // Capture keeps what the origin sent.
    EXPECT_EQ(transactions[2]->responseBody()->view(), coded);
    ASSERT_TRUE(transactions[0]->modifiedResponse());
    EXPECT_EQ(transactions[0]->modifiedResponse()->statusCode, 201);
    EXPECT_EQ(transactions[0]->modifiedResponse()->body->view(), "fine");
}

TEST_F(RuleLoopbackTest, AnEventStreamIsRewrittenEventByEventWhileItStreams) {
    GzipStream compressor;
    struct Case {
        std::string label;
        HTTPHeaders headers;
        std::function<std::string(std::string_view, bool)> encode;
    };
    const std::vector<Case> cases = {
        {"plain", {{"Content-Type", "text/event-stream"}}, [](std::string_view text, bool) { return std::string(text); }},
        {"gzip",
         {{"Content-Type", "Text/Event-Stream; charset=utf-8"}, {"Content-Encoding", "gzip"}},
         [&compressor](std::string_view text, bool last) { return compressor.piece(text, last); }},
    };
    rewrite.setRules({rewriteRule("*/events", {replaceAction(RewriteActionType::modifyBody, RewritePhase::response,
                                                              "alpha", "omega")})});
    startProxy();
    for (const auto& [label, headers, encode] : cases) {
        SCOPED_TRACE(label);
        EventStreamOrigin origin(headers, encode("data: alpha\n\n", false));
        BackgroundCommand client(curlThrough(proxyPort(), "-N -i " + origin.origin->url("/events")));
        // The first event arrives rewritten while the stream is still open.
        ASSERT_TRUE(client.waitForOutput("\r\n\r\ndata: omega\n\n"));
        const auto head = client.output();
        EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
        origin.send(encode("data: alpha again\r\n\r\nid: 2\ndata: last", true), true);
        EXPECT_EQ(client.wait(), 0);
        const auto output = client.output();
        EXPECT_TRUE(output.ends_with("\r\n\r\ndata: omega\n\ndata: omega again\r\n\r\nid: 2\ndata: last")) << output;
    }
}

TEST_F(RuleLoopbackTest, ALineDelimitedStreamIsRewrittenLineByLineWhileItStreams) {
    GzipStream compressor;
    const auto plain = [](std::string_view text, bool) { return std::string(text); };
    struct Case {
        std::string label;
        std::string path;
        HTTPHeaders headers;
        std::function<std::string(std::string_view, bool)> encode;
        std::string first;   // sent at once
        std::string seen;    // what the client gets of it while the stream is open
        std::string rest;    // sent once it was seen, with the end
        std::string answer;  // the whole body the client gets
    };
    const std::vector<Case> cases = {
        {"NDJSON", "/lines", {{"Content-Type", "application/x-ndjson"}}, plain, "{\"v\":\"alpha\"}\n{\"v\":\"al",
         "{\"v\":\"omega\"}\n", "pha\"}\r\n\n{\"v\":\"alpha\"}",
         "{\"v\":\"omega\"}\n{\"v\":\"omega\"}\r\n\n{\"v\":\"omega\"}"},
        {"JSON lines, gzip", "/lines",
         {{"Content-Type", "Application/JSONL; charset=utf-8"}, {"Content-Encoding", "gzip"}},
         [&compressor](std::string_view text, bool last) { return compressor.piece(text, last); },
         "\"alpha\"\n", "\"omega\"\n", "\"alpha beta\"\n", "\"omega\"\n\"omega beta\"\n"},
        // Each line is replaced, its end kept; a blank line stays as it was.
        {"a line replaced", "/replaced", {{"Content-Type", "application/ndjson"}}, plain, "{\"a\":1}\r\n",
         "{\"ok\":true}\r\n", "\n{\"b\":2}\n{\"c\":", "{\"ok\":true}\r\n\n{\"ok\":true}\n{\"ok\":true}"},
    };
    rewrite.setRules({
        rewriteRule("*/lines", {replaceAction(RewriteActionType::modifyBody, RewritePhase::response, "alpha", "omega")}),
        rewriteRule("*/replaced", {bodyAction(RewritePhase::response, "{\"ok\":true}")}),
    });
    startProxy();
    for (const auto& [label, path, headers, encode, first, seen, rest, answer] : cases) {
        SCOPED_TRACE(label);
        EventStreamOrigin origin(headers, encode(first, false));
        BackgroundCommand client(curlThrough(proxyPort(), "-N -i " + origin.origin->url(path)));
        // The first whole line arrives rewritten while the stream is still open.
        ASSERT_TRUE(client.waitForOutput("\r\n\r\n" + seen));
        const auto head = client.output();
        EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
        origin.send(encode(rest, true), true);
        EXPECT_EQ(client.wait(), 0);
        const auto output = client.output();
        EXPECT_TRUE(output.ends_with("\r\n\r\n" + answer)) << output;
    }
}

TEST_F(RuleLoopbackTest, AnswersNoRuleHoldsStreamFromAnEndlessOriginAsTheyArrive) {
    ScriptedOrigin origin([](ChannelHandlerContext& context, const ScriptedOrigin::Request&) {
        context.writeAndFlush(HTTPServerResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {}}));
        // A piece every 50 ms, for as long as the client stays.
        auto tick = std::make_shared<std::function<void()>>();
        *tick = [context = context.shared_from_this(), weakTick = std::weak_ptr(tick)] {
            if (!context->channel().isActive()) return;
            context->writeAndFlush(HTTPServerResponsePart(ByteBuffer(std::string_view("tick\n"))));
            if (auto next = weakTick.lock()) context->eventLoop().scheduleTask(std::chrono::milliseconds(50), *next);
        };
        context.channel().closeFuture().whenComplete([tick](const Result<void>&) {});
        (*tick)();
    });
    // Rules of every kind, none holding these answers.
    mapLocal.setRules({inlineRule("*/mapped", "x")});
    breakpoints.setRules({breakpointRule("*/held", true, true)});
    breakpoints.setArmed(true);
    rewrite.setRules({rewriteRule("*/endless-seen", {headerAction(RewriteActionType::addHeader, RewritePhase::response,
                                                                  "X-Seen", "1")}),
                      rewriteRule("*/other", {bodyAction(RewritePhase::response, "x")})});
    startProxy();
    for (const std::string path : {"/endless", "/endless-seen"}) {
        SCOPED_TRACE(path);
        BackgroundCommand client(curlThrough(proxyPort(), "-N -i " + origin.url(path)),
                                 BackgroundCommand::Kind::interruptible);
        EXPECT_TRUE(client.waitForOutput("\r\n\r\ntick\ntick\n"));
        EXPECT_EQ(client.output().find("X-Seen: 1\r\n") != std::string::npos, path == "/endless-seen");
        client.interrupt();
        client.wait();
    }
}

TEST_F(RuleLoopbackTest, ARequestWithTheBypassHeaderIsLeftAlone) {
    ScriptedOrigin origin;
    mapLocal.setRules({inlineRule("*", "mapped")});
    startProxy();
    const auto answer = runServingMain(curlThrough(proxyPort(), "-H 'X-Vyre-Bypass-Rules: 1' " + origin.url("/x")));
    EXPECT_TRUE(answer.output.starts_with("GET /x\n")) << answer.output;
    EXPECT_EQ(runServingMain(curlThrough(proxyPort(), origin.url("/x"))).output, "mapped");
}
