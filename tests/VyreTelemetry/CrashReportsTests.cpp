#include <gtest/gtest.h>

#include "Platform/Foundation/MainExecutor.hpp"
#include "TelemetryTestSupport.hpp"
#include "VyreTelemetry/Analytics/TelemetryNetwork.hpp"
#include "VyreTelemetry/CrashReports/CrashReports.hpp"
#include "VyreTelemetry/Settings/TelemetrySettings.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Records what the consent logic asks of the client.
class RecordingClient final : public CrashReportingClient {
public:
    bool isEnabled() const override { return enabled; }
    void start(const std::function<void(CrashReportingOptions&)>& configure) override {
        CrashReportingOptions configured;
        configure(configured);
        options = std::move(configured);
        enabled = true;
        ++starts;
    }
    void close() override {
        enabled = false;
        ++closes;
    }

    bool enabled = false;
    int starts = 0;
    int closes = 0;
    std::optional<CrashReportingOptions> options;
};

void setConsent(bool on) { TelemetryFolder::setPreference(TelemetrySettings::shareCrashReportsKey, JSONValue(on)); }
void setInstallID(const std::string& id) { TelemetryFolder::setPreference(TelemetrySettings::crashReportsInstallIDKey, JSONValue(id)); }
CrashBreadcrumb breadcrumb(std::string category, std::optional<std::string> message = std::nullopt,
                           std::optional<JSONObject> data = std::nullopt) {
    return {std::move(category), std::move(message), std::move(data), "info", "default", Date{}};
}

std::optional<JSONValue> installID() { return TelemetryFolder::preference(TelemetrySettings::crashReportsInstallIDKey); }

}  // namespace

// One test: the consent logic keeps process-wide state, and the first steps
// need a process in which nothing was started yet.
TEST(CrashReports, ConsentMatrix) {
    TelemetryFolder folder;
    MainExecutor::shared().adoptCurrentThread();
    auto client = std::make_shared<RecordingClient>();
    CrashReports::setClient(client);
    const TelemetryKeys withDSN{"https://public@o1.ingest.example/42", std::nullopt};
    const TelemetryKeys otherDSN{"https://other@o2.ingest.example/7", std::nullopt};
    const TelemetryKeys withoutDSN{std::nullopt, "analytics-key"};

    struct Step {
        std::string label;
        std::function<void()> act;
        int starts;
        int closes;
        bool installIDKept;
    };
    const std::vector<Step> steps = {
        {"no process yet, consent on", [] { setConsent(true); CrashReports::applyConsent(); }, 0, 0, true},
        {"no process yet, consent off", [] { setConsent(false); CrashReports::applyConsent(); }, 0, 0, false},
        {"no DSN, consent on", [&] { setConsent(true); CrashReports::start(CrashReports::Process::core, withoutDSN); }, 0, 0, true},
        {"no DSN, consent off", [&] { setConsent(false); CrashReports::applyConsent(); }, 0, 0, false},
        {"DSN, consent off at start-up", [&] { CrashReports::start(CrashReports::Process::core, withDSN); }, 0, 0, false},
        {"consent given", [] { setConsent(true); CrashReports::applyConsent(); }, 1, 0, true},
        {"consent still given", [] { CrashReports::applyConsent(); }, 1, 0, true},
        {"other keys while running", [&] { CrashReports::start(CrashReports::Process::core, otherDSN); }, 1, 0, true},
        {"consent withdrawn", [] { setConsent(false); CrashReports::applyConsent(); }, 1, 1, false},
        {"consent withdrawn again", [] { CrashReports::applyConsent(); }, 1, 1, false},
        {"consent given again", [] { setConsent(true); CrashReports::applyConsent(); }, 2, 1, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        setInstallID("INSTALL-0");
        step.act();
        EXPECT_EQ(client->starts, step.starts);
        EXPECT_EQ(client->closes, step.closes);
        EXPECT_EQ(client->enabled, step.starts > step.closes);
        EXPECT_EQ(installID().has_value(), step.installIDKept);
        if (step.label == "consent given") {
            EXPECT_EQ(client->options->dsn, withDSN.sentryDSN);
        }
    }
    // Started anew with what was recorded last; the next report carries a new id.
    EXPECT_EQ(client->options->dsn, otherDSN.sentryDSN);
    EXPECT_EQ(CrashReports::process(), CrashReports::Process::core);
    TelemetryFolder::setPreference(TelemetrySettings::crashReportsInstallIDKey, std::nullopt);
    const auto event = client->options->beforeSend(CrashEvent{});
    ASSERT_TRUE(event && event->user && event->user->userID);
    EXPECT_NE(*event->user->userID, "INSTALL-0");
    EXPECT_EQ(installID(), JSONValue(*event->user->userID));
}

TEST(CrashReports, ConfigureSetsEveryOptionOfTheRun) {
    CrashReportingOptions options;
    EXPECT_TRUE(options.enableAutoSessionTracking);  // the client's own defaults differ
    EXPECT_FALSE(options.enableUncaughtExceptionReporting);
    CrashReports::configure(options, "https://k@host.example/1", CrashReports::Process::core);
    EXPECT_EQ(options.dsn, "https://k@host.example/1");
    EXPECT_EQ(options.releaseName, CrashReports::releaseName());
    EXPECT_EQ(options.environment, "production");
    EXPECT_FALSE(options.sendDefaultPii);
    EXPECT_TRUE(options.enableCrashHandler);
    EXPECT_TRUE(options.enableUncaughtExceptionReporting);
    EXPECT_TRUE(options.enableAppHangTracking);
    for (bool off : {options.enableAutoSessionTracking, options.enableNetworkBreadcrumbs, options.enableNetworkTracking,
                     options.enableCaptureFailedRequests, options.enableAutoPerformanceTracing, options.enableFileIOTracing,
                     options.enableCoreDataTracing, options.enableLogs, options.enableMetrics, options.enableMetricKit}) {
        EXPECT_FALSE(off);
    }
    EXPECT_TRUE(options.failedRequestTargets.empty());
    EXPECT_TRUE(options.tracePropagationTargets.empty());
    EXPECT_EQ(options.tracesSampleRate, 0.0);
    EXPECT_EQ(options.uploadSession, &TelemetryNetwork::session());
    EXPECT_EQ(options.initialScope(CrashScope{{{"kept", "1"}}}).tags,
              (std::map<std::string, std::string>{{"kept", "1"}, {"process", "core"}}));
    EXPECT_FALSE(options.beforeBreadcrumb(breadcrumb("navigation")));
    EXPECT_TRUE(options.beforeBreadcrumb(breadcrumb("started")));
}

TEST(CrashReports, ReleaseNamesProcessesAndBreadcrumbCategories) {
    const JSONObject versioned{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "27"}};
    const JSONObject numeric{{"CFBundleShortVersionString", 1.4}, {"CFBundleVersion", "27"}};
    EXPECT_EQ(CrashReports::releaseName(&versioned), "vyre@1.4+27");
    EXPECT_EQ(CrashReports::releaseName(&numeric), "vyre@0+27");
    EXPECT_EQ(CrashReports::releaseName(nullptr), "vyre@0+0");

    EXPECT_EQ(CrashReports::processNamed("core"), CrashReports::Process::core);
    EXPECT_EQ(CrashReports::processNamed("app"), CrashReports::Process::app);
    EXPECT_EQ(CrashReports::processNamed("Core"), std::nullopt);
    EXPECT_EQ(CrashReports::tagProcess({}, CrashReports::Process::app).tags.at("process"), "app");

    for (const std::string category : {"app.lifecycle", "device.event", "started"}) {
        const auto kept = breadcrumb(category, "m", JSONObject{{"k", 1}});
        EXPECT_EQ(CrashReports::keepsBreadcrumb(kept), kept) << category;
    }
    for (const std::string category : {"navigation", "http", "ui.click", "Started", ""}) {
        EXPECT_EQ(CrashReports::keepsBreadcrumb(breadcrumb(category)), std::nullopt) << category;
    }
}

TEST(CrashReports, ScrubRedactsTextsAndPathsAndKeepsOnlyTheInstallID) {
    TelemetryFolder folder;
    setInstallID("INSTALL-1");
    const auto frame = [](std::string package) {
        return CrashStackFrame{std::nullopt, std::move(package), "0x1000", "0x400000"};
    };
    CrashEvent event;
    event.eventID = "0123456789abcdef0123456789abcdef";
    event.message = CrashMessage{"upload to https://collector.example.net/v1 failed for ops@example.org", "upload to %s failed for %s",
                                 {"https://collector.example.net/v1", "ops@example.org"}};
    event.exceptions = std::vector<CrashException>{
        {"std::system_error", "connect: Connection refused [10.1.2.3:5432]", std::nullopt,
         CrashStackTrace{{frame("/home/alice/vyre/build/bin/VyreCore"), frame("/usr/lib/x86_64-linux-gnu/libc.so.6")}}, 7},
        {"SIGSEGV", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    event.breadcrumbs = std::vector<CrashBreadcrumb>{
        breadcrumb("app.lifecycle", "resumed by jane@example.com", JSONObject{{"state", "foreground"}}),
        breadcrumb("http", "GET https://api.example.com", JSONObject{{"status_code", 500}}),
        breadcrumb("started"),
    };
    event.debugImages = std::vector<CrashDebugImage>{{"elf", "/root/.cache/vyre/plugin.so", "0x7f00", 4096},
                                                     {"elf", "/usr/lib/libssl.so.3", "0x7e00", 4096}};
    event.threads = std::vector<CrashThread>{{7, "main", true, true, CrashStackTrace{{frame("/home/alice/lib/libvyre.so")}}}};
    event.request = CrashRequest{"https://api.example.com/x", "GET", {{"Cookie", "session=1"}}, "a=1"};
    event.serverName = "alice-laptop";
    event.extra = JSONObject{{"argv", "--token secret"}};
    event.user = CrashUser{"someone", "alice@example.com", "alice", "192.168.1.20"};
    event.tags = {{"process", "core"}};

    const CrashEvent scrubbed = CrashReports::scrub(event);
    EXPECT_EQ(scrubbed.message, (CrashMessage{"upload to <url> failed for <email>", std::nullopt, {}}));
    ASSERT_EQ(scrubbed.exceptions->size(), 2u);
    EXPECT_EQ((*scrubbed.exceptions)[0].value, "connect: Connection refused [<ip>]");
    EXPECT_EQ((*scrubbed.exceptions)[1].value, std::nullopt);
    EXPECT_EQ((*scrubbed.exceptions)[0].stacktrace->frames[0].package, "/home/<user>/vyre/build/bin/VyreCore");
    EXPECT_EQ((*scrubbed.exceptions)[0].stacktrace->frames[1].package, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    EXPECT_EQ(scrubbed.breadcrumbs, (std::vector<CrashBreadcrumb>{breadcrumb("app.lifecycle", "resumed by <email>"), breadcrumb("started")}));
    EXPECT_EQ((*scrubbed.debugImages)[0].codeFile, "/<user>/.cache/vyre/plugin.so");
    EXPECT_EQ((*scrubbed.debugImages)[1].codeFile, "/usr/lib/libssl.so.3");
    EXPECT_EQ((*scrubbed.threads)[0].stacktrace->frames[0].package, "/home/<user>/lib/libvyre.so");
    EXPECT_FALSE(scrubbed.request);
    EXPECT_FALSE(scrubbed.serverName);
    EXPECT_FALSE(scrubbed.extra);
    EXPECT_EQ(scrubbed.user, (CrashUser{"INSTALL-1", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(scrubbed.tags, event.tags);
    EXPECT_EQ(scrubbed.eventID, event.eventID);

    // An event without breadcrumbs keeps none; a missing install id is made.
    TelemetryFolder::setPreference(TelemetrySettings::crashReportsInstallIDKey, std::nullopt);
    const CrashEvent bare = CrashReports::scrub(CrashEvent{});
    EXPECT_FALSE(bare.breadcrumbs);
    EXPECT_EQ(JSONValue(*bare.user->userID), installID());
}
