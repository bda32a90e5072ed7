#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <thread>

#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/HTTPClient/HTTPSStandIn.hpp"
#include "TelemetryTestSupport.hpp"
#include "VyreTelemetry/CrashReports/CrashRecord.hpp"
#include "VyreTelemetry/CrashReports/CrashScopeSnapshot.hpp"
#include "VyreTelemetry/CrashReports/CrashReports.hpp"
#include "VyreTelemetry/CrashReports/NativeCrashClient.hpp"
#include "VyreTelemetry/CrashReports/SentryEnvelope.hpp"
#include "VyreTelemetry/CrashReports/TelemetryRedaction.hpp"
#include "VyreTelemetry/Settings/TelemetrySettings.hpp"

using namespace vyre;
using namespace vyre::testing;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// Runs the crash peer and answers how it ended (the signal that ended it, or
// 0 when it exited).
int runCrashPeer(const std::string& mode, const std::filesystem::path& folder,
                 const std::string& program = VYRE_TELEMETRY_CRASH_PEER) {
    std::vector<std::string> arguments{program, mode, folder.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);  // terminate's own message
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A run of the client in the test process that only sends: no handlers are
// armed here, and no hang watch runs.
void startSender(NativeCrashClient& client, const HTTPSStandIn& server, const HTTPClient& session) {
    client.start([&](CrashReportingOptions& options) {
        CrashReports::configure(options, "https://public@127.0.0.1:" + std::to_string(server.port()) + "/42",
                                CrashReports::Process::core);
        options.enableCrashHandler = false;
        options.enableUncaughtExceptionReporting = false;
        options.enableAppHangTracking = false;
        options.uploadSession = &session;
    });
}

// The three lines of an envelope.
struct Envelope {
    JSONValue header;
    JSONValue item;
    JSONValue event;
    std::size_t payloadSize = 0;
};
Envelope envelopeOf(const std::string& body) {
    const auto first = body.find('\n');
    const auto second = body.find('\n', first + 1);
    Envelope envelope{JSONValue::parse(body.substr(0, first)), JSONValue::parse(body.substr(first + 1, second - first - 1)),
                      JSONValue::parse(body.substr(second + 1)), body.size() - second - 2};
    return envelope;
}

// The member at a path of names; throws (failing the test) when one is missing.
const JSONValue& at(const JSONValue& value, std::initializer_list<std::string_view> path) {
    const JSONValue* current = &value;
    for (const auto key : path) {
        current = (*current)[key];
        if (!current) throw std::runtime_error("no member " + std::string(key));
    }
    return *current;
}
std::string textAt(const JSONValue& value, std::initializer_list<std::string_view> path) {
    const std::string* text = at(value, path).stringValue();
    if (!text) throw std::runtime_error("not text");
    return *text;
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return condition();
}

// A copy of the crash peer in a home folder of its own under /home, where
// most checkouts live; none when /home is not writable.
class PeerInAHomeFolder {
public:
    PeerInAHomeFolder() {
        const std::filesystem::path home = "/home/vyre-crash-test-" + std::to_string(::getpid());
        std::error_code error;
        if (!std::filesystem::create_directory(home, error)) return;
        home_ = home;
        const auto copy = home / "bin" / "VyreTelemetryCrashPeer";
        std::filesystem::create_directories(copy.parent_path(), error);
        if (!error) std::filesystem::copy_file(VYRE_TELEMETRY_CRASH_PEER, copy, error);
        if (!error) program_ = copy.string();
    }
    ~PeerInAHomeFolder() {
        std::error_code ignored;
        if (home_) std::filesystem::remove_all(*home_, ignored);
    }
    PeerInAHomeFolder(const PeerInAHomeFolder&) = delete;
    PeerInAHomeFolder& operator=(const PeerInAHomeFolder&) = delete;

    const std::optional<std::string>& program() const { return program_; }

private:
    std::optional<std::filesystem::path> home_;
    std::optional<std::string> program_;
};

class NativeCrashClientTest : public ::testing::Test {
protected:
    void TearDown() override { group->syncShutdownGracefully(); }

    TelemetryFolder folder;
    std::filesystem::path records = folder.file("crash-records");
    std::shared_ptr<EventLoopGroup> group = EventLoopGroup::make(1);
    HTTPSStandIn server{*group};
    HTTPClient session{*group, server.clientConfiguration()};
};

}  // namespace

TEST_F(NativeCrashClientTest, AFatalEndIsRecordedInTheChildAndSentScrubbedAtTheNextStart) {
    TelemetryFolder::setPreference(TelemetrySettings::crashReportsInstallIDKey, JSONValue("INSTALL-7"));
    struct Case {
        std::string mode;
        int signal;
        std::string type;
        std::string value;
        std::string mechanism;
        std::optional<std::string> threadName;
    };
    const std::vector<Case> cases = {
        {"segfault", SIGSEGV, "SIGSEGV", "Segmentation fault", "signalhandler", std::nullopt},
        {"abort", SIGABRT, "SIGABRT", "Aborted", "signalhandler", std::nullopt},
        {"exception", SIGABRT, "std::runtime_error", "connect to <url> failed for <email>", "onterminate", "vyre-worker"},
        {"exception-without-signal-handler", SIGABRT, "std::runtime_error", "connect to <url> failed for <email>", "onterminate",
         "vyre-worker"},
    };
    // Every case from the peer where the build put it, and one from a copy in
    // a home folder: the report names a program by its path as the redaction
    // writes it, which hides a home folder's own name.
    struct Run {
        std::string peer;
        Case item;
    };
    std::vector<Run> runs;
    for (const auto& item : cases) runs.push_back({std::filesystem::canonical(VYRE_TELEMETRY_CRASH_PEER).string(), item});
    const PeerInAHomeFolder home;
    if (home.program()) {
        runs.push_back({*home.program(), cases.front()});
    } else {
        std::cerr << "/home is not writable: the peer runs only where the build put it\n";
    }
    for (const Run& run : runs) {
        const std::string& peer = run.peer;
        const Case& item = run.item;
        SCOPED_TRACE(item.mode + " from " + peer);
        const std::string reported = *TelemetryRedaction::redactHomeDirectory(peer);
        if (peer.starts_with("/home/")) {
            EXPECT_TRUE(reported.starts_with("/home/<user>/")) << reported;
        }
        const std::size_t before = server.requests().size();
        EXPECT_EQ(runCrashPeer(item.mode, records, peer), item.signal);
        NativeCrashClient reader(records);
        const auto pending = reader.pendingReports();
        ASSERT_EQ(pending.size(), 1u);
        const auto record = CrashRecord::parse(readFile(pending[0]));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->signal, item.signal);
        EXPECT_GT(record->frames.size(), 2u);
        EXPECT_NE(record->maps.find(peer), std::string::npos);

        NativeCrashClient client(records);
        startSender(client, server, session);
        ASSERT_TRUE(server.waitForRequests(before + 1));
        const auto request = server.requests()[before];
        EXPECT_EQ(request.head.uri, "/api/42/envelope/");
        EXPECT_EQ(request.head.headers.first("content-type"), "application/x-sentry-envelope");
        EXPECT_NE(request.head.headers.first("x-sentry-auth")->find("sentry_key=public"), std::string_view::npos);
        const Envelope envelope = envelopeOf(request.body);
        const JSONValue& event = envelope.event;
        EXPECT_EQ(textAt(envelope.header, {"event_id"}), textAt(event, {"event_id"}));
        EXPECT_EQ(textAt(envelope.item, {"type"}), "event");
        EXPECT_EQ(at(envelope.item, {"length"}).intValue(), std::int64_t(envelope.payloadSize));

        EXPECT_EQ(textAt(event, {"level"}), "fatal");
        EXPECT_EQ(textAt(event, {"release"}), "vyre@9.9+1");  // the crashed run's
        EXPECT_EQ(textAt(event, {"environment"}), "production");
        EXPECT_EQ(at(event, {"tags"}), JSONValue(JSONObject{{"process", "core"}}));
        EXPECT_EQ(at(event, {"user"}), JSONValue(JSONObject{{"id", "INSTALL-7"}}));
        EXPECT_EQ(textAt(event, {"contexts", "os", "name"}), "Linux");
        const JSONValue& thrown = at(event, {"exception", "values"}).arrayValue()->front();
        EXPECT_EQ(textAt(thrown, {"type"}), item.type);
        EXPECT_EQ(textAt(thrown, {"value"}), item.value);
        EXPECT_EQ(textAt(thrown, {"mechanism", "type"}), item.mechanism);
        EXPECT_EQ(at(thrown, {"mechanism", "meta", "signal", "number"}).intValue(), item.signal);
        const auto& frames = *at(thrown, {"stacktrace", "frames"}).arrayValue();
        ASSERT_GT(frames.size(), 2u);
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const JSONValue& frame) {
            return frame["package"] && *frame["package"]->stringValue() == reported;
        }));
        const auto& images = *at(event, {"debug_meta", "images"}).arrayValue();
        EXPECT_TRUE(std::any_of(images.begin(), images.end(), [&](const JSONValue& image) {
            return textAt(image, {"code_file"}) == reported && textAt(image, {"type"}) == "elf";
        }));
        if (reported != peer) {
            EXPECT_EQ(request.body.find(peer), std::string::npos);
        }
        const auto& thread = at(event, {"threads", "values"}).arrayValue()->front();
        EXPECT_EQ(at(thread, {"crashed"}).boolValue(), true);
        if (item.threadName) {
            EXPECT_EQ(textAt(thread, {"name"}), *item.threadName);
        }
        // Breadcrumbs: the child's "started" and lifecycle ones, redacted and
        // without data; its navigation is dropped at send time.
        const auto& breadcrumbs = *at(event, {"breadcrumbs", "values"}).arrayValue();
        ASSERT_EQ(breadcrumbs.size(), 2u);
        EXPECT_EQ(textAt(breadcrumbs[0], {"category"}), "started");
        EXPECT_EQ(textAt(breadcrumbs[1], {"message"}), "resumed for <email>");
        EXPECT_FALSE(breadcrumbs[1]["data"]);
        EXPECT_FALSE(event["request"] || event["server_name"] || event["extra"]);

        EXPECT_TRUE(eventually([&] { return client.pendingReports().empty(); }));
        client.close();
    }
}

TEST_F(NativeCrashClientTest, ARecordWaitsWhileTheServiceCannotTakeItAndUnreadableOnesAreDropped) {
    ASSERT_EQ(runCrashPeer("abort", records), SIGABRT);
    writeFileAtomically(records / "broken.crash", "vyre-crash 1\nsignal x\nmaps\n");
    struct Case {
        std::vector<int> answers;
        std::size_t requests;
        std::size_t left;
    };
    // Oldest first: the broken record (made last) is read after the real one.
    for (const auto& [answers, requests, left] : std::vector<Case>{{{503}, 1, 2}, {{429}, 1, 2}, {{200}, 1, 0}}) {
        SCOPED_TRACE(answers.front());
        const std::size_t before = server.requests().size();
        server.scriptStatuses(answers);
        NativeCrashClient client(records);
        startSender(client, server, session);
        ASSERT_TRUE(server.waitForRequests(before + requests));
        EXPECT_TRUE(eventually([&] { return client.pendingReports().size() == left; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server.requests().size(), before + requests);
        client.close();
    }
}

TEST_F(NativeCrashClientTest, OnlyTheNewestRecordsWait) {
    createPrivateDirectories(records);
    for (std::size_t i = 0; i < NativeCrashClient::maximumPendingReports + 3; ++i) {
        const auto file = records / ("r" + std::to_string(i) + ".crash");
        writeFileAtomically(file, "x");
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    writeFileAtomically(records / "other.part", "x");
    NativeCrashClient client(records);
    const auto pending = client.pendingReports();
    ASSERT_EQ(pending.size(), NativeCrashClient::maximumPendingReports);
    EXPECT_EQ(pending.front().filename(), "r3.crash");
    EXPECT_EQ(pending.back().filename(), "r12.crash");
    EXPECT_FALSE(fileExists(records / "r0.crash"));
}

TEST_F(NativeCrashClientTest, AMainThreadThatDoesNotAnswerIsReportedOncePerHang) {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    NativeCrashClient client(records);
    client.start([&](CrashReportingOptions& options) {
        CrashReports::configure(options, "https://public@127.0.0.1:" + std::to_string(server.port()) + "/42",
                                CrashReports::Process::core);
        options.enableCrashHandler = false;
        options.enableUncaughtExceptionReporting = false;
        options.appHangTimeout = 150ms;
        options.uploadSession = &session;
    });
    // The main thread is busy (it does not run its executor) for a while.
    ASSERT_TRUE(server.waitForRequests(1));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.requests().size(), 1u);
    main.runUntil([] { return false; }, 100ms);
    client.close();
    const JSONValue event = envelopeOf(server.requests()[0].body).event;
    const JSONValue& exception = at(event, {"exception", "values"}).arrayValue()->front();
    EXPECT_EQ(textAt(exception, {"type"}), "App Hanging");
    EXPECT_EQ(textAt(exception, {"mechanism", "type"}), "AppHang");
    EXPECT_EQ(textAt(event, {"level"}), "error");
    EXPECT_EQ(textAt(event, {"tags", "process"}), "core");
}

TEST(CrashRecord, WrittenRecordsReadBackAndBrokenOnesAreRefused) {
    char path[] = "/tmp/vyre-crash-record-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    void* frames[] = {reinterpret_cast<void*>(0x401010), reinterpret_cast<void*>(0x7f0000001234),
                      reinterpret_cast<void*>(0x401200)};
    const std::string scope = CrashScopeSnapshot{"vyre@1+2", "production", {{"process", "core"}}, {}, {}}.json();
    CrashRecordFields fields;
    fields.signal = SIGSEGV;
    fields.code = 1;
    fields.faultAddress = 0x10;
    fields.programCounter = 0x7f0000001234;
    fields.seconds = 1772712000;
    fields.nanoseconds = 500'000'000;
    fields.threadID = 4242;
    fields.threadName = "main\nthread";
    fields.threadNameLength = 11;
    fields.frames = frames;
    fields.frameCount = 3;
    fields.scope = scope.data();
    fields.scopeLength = scope.size();
    fields.copyMaps = false;
    writeCrashRecord(fd, fields);
    const std::string maps =
        "00400000-00401000 r--p 00000000 08:01 10 /home/alice/bin/VyreCore\n"
        "00401000-00402000 r-xp 00001000 08:01 10 /home/alice/bin/VyreCore\n"
        "7f0000000000-7f0000002000 r-xp 00000000 08:01 11 /usr/lib/libc.so.6\n"
        "7f0000003000-7f0000004000 rw-p 00000000 00:00 0 [heap]\n"
        "7f0000005000-7f0000006000 r--p 00000000 08:01 12 /usr/share/locale/data file\n";
    ASSERT_EQ(::write(fd, maps.data(), maps.size()), ssize_t(maps.size()));
    ::close(fd);
    const std::string bytes = readFile(path);
    ::unlink(path);

    const auto record = CrashRecord::parse(bytes);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->signal, SIGSEGV);
    EXPECT_EQ(record->faultAddress, 0x10u);
    EXPECT_EQ(record->threadName, "main\nthread");
    EXPECT_EQ(record->frames, (std::vector<std::uint64_t>{0x401010, 0x7f0000001234, 0x401200}));
    EXPECT_EQ(record->maps, maps);
    EXPECT_EQ(mappedImages(maps), (std::vector<MappedImage>{{"/home/alice/bin/VyreCore", 0x400000, 0x402000},
                                                            {"/usr/lib/libc.so.6", 0x7f0000000000, 0x7f0000002000}}));

    const CrashEvent event = record->event("e1");
    EXPECT_EQ(event.timestamp.unixTime(), 1772712000.5);
    EXPECT_EQ(event.release, "vyre@1+2");
    EXPECT_EQ(event.tags, (std::map<std::string, std::string>{{"process", "core"}}));
    // From the interrupted program counter outwards, oldest call first.
    const auto& frameList = event.exceptions->front().stacktrace->frames;
    ASSERT_EQ(frameList.size(), 2u);
    EXPECT_EQ(frameList[0], (CrashStackFrame{std::nullopt, "/home/alice/bin/VyreCore", "0x401200", "0x400000"}));
    EXPECT_EQ(frameList[1], (CrashStackFrame{std::nullopt, "/usr/lib/libc.so.6", "0x7f0000001234", "0x7f0000000000"}));
    EXPECT_EQ(event.debugImages->size(), 2u);

    const std::string valid = bytes.substr(0, bytes.find("maps\n") + 5);
    const auto replace = [&](std::string_view from, std::string_view to) {
        std::string text = valid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<std::string> broken = {
        "",
        "vyre-crash 2\nsignal 11\nmaps\n",
        valid.substr(0, valid.size() - 5),  // no maps line
        replace("signal 11\n", ""),
        replace("signal 11", "signal eleven"),
        replace("frame 0x401010", "frame 401010"),
        replace("time 1772712000 500000000", "time 1772712000"),
        replace("time 1772712000 500000000", "time 1772712000 1000000000"),
        replace("thread-name 11", "thread-name 99999"),
        replace("thread-name 11", "thread-name 10"),
        replace("code 1", "colour 1"),
    };
    for (const auto& text : broken) EXPECT_FALSE(CrashRecord::parse(text)) << text;
}

TEST(SentryEnvelope, DSNsNameTheEnvelopeEndpointAndTheKey) {
    struct Case {
        std::string dsn;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"https://abc123@o42.ingest.example.io/4507", "https://o42.ingest.example.io/api/4507/envelope/"},
        {"https://abc:secret@host.example:8443/prefix/path/9", "https://host.example:8443/prefix/path/api/9/envelope/"},
        {"http://k@127.0.0.1:9000/1/", "http://127.0.0.1:9000/api/1/envelope/"},
        {"https://k@[::1]:9000/1", "https://[::1]:9000/api/1/envelope/"},
        {"https://host.example/1", std::nullopt},
        {"https://k@host.example/", std::nullopt},
        {"ftp://k@host.example/1", std::nullopt},
        {"https://k@host.example/1?x=1", std::nullopt},
        {"not a dsn", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [dsn, url] : cases) {
        SCOPED_TRACE(dsn);
        const auto parsed = SentryDSN::parse(dsn);
        ASSERT_EQ(parsed.has_value(), url.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->envelopeURL, *url);
        }
    }
    const auto dsn = *SentryDSN::parse("https://abc:secret@host.example/9");
    EXPECT_EQ(dsn.publicKey, "abc");
    const auto request = SentryEnvelope::request(dsn, "body", "1.0.0");
    EXPECT_EQ(request.headers.first("X-Sentry-Auth"), "Sentry sentry_version=7, sentry_client=vyre.native/1.0.0, sentry_key=abc");
    EXPECT_EQ(request.body.find("secret"), std::string::npos);
}
