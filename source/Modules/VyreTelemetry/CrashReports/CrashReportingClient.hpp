#pragma once

// The crash and error reporting client as the crash reports drive it: whether
// it runs, start with a configuration callback, close; its options and hooks;
// its event model (the reporting service's event payload) and its scope.
// NativeCrashClient is the implementation; tests drive CrashReports with a
// recording one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

class HTTPClient;

struct CrashMessage {
    std::string formatted;
    std::optional<std::string> message;  // the format, before parameters
    std::vector<std::string> params;
    friend bool operator==(const CrashMessage&, const CrashMessage&) = default;
};

struct CrashStackFrame {
    std::optional<std::string> function;
    std::optional<std::string> package;  // the file of the module that holds the frame
    std::optional<std::string> instructionAddress;
    std::optional<std::string> imageAddress;
    friend bool operator==(const CrashStackFrame&, const CrashStackFrame&) = default;
};

// Frames oldest call first, the crashing one last.
struct CrashStackTrace {
    std::vector<CrashStackFrame> frames;
    friend bool operator==(const CrashStackTrace&, const CrashStackTrace&) = default;
};

struct CrashMechanism {
    std::string type;  // "signalhandler", "onterminate", "AppHang"
    std::optional<bool> handled;
    std::optional<int> signal;
    std::optional<int> signalCode;
    std::optional<std::string> signalName;
    friend bool operator==(const CrashMechanism&, const CrashMechanism&) = default;
};

struct CrashException {
    std::string type;
    std::optional<std::string> value;
    std::optional<CrashMechanism> mechanism;
    std::optional<CrashStackTrace> stacktrace;
    std::optional<std::int64_t> threadID;
    friend bool operator==(const CrashException&, const CrashException&) = default;
};

struct CrashThread {
    std::int64_t id = 0;
    std::optional<std::string> name;
    bool crashed = false;
    bool current = false;
    std::optional<CrashStackTrace> stacktrace;
    friend bool operator==(const CrashThread&, const CrashThread&) = default;
};

struct CrashDebugImage {
    std::string type = "elf";
    std::optional<std::string> codeFile;
    std::optional<std::string> imageAddress;
    std::optional<std::uint64_t> imageSize;
    friend bool operator==(const CrashDebugImage&, const CrashDebugImage&) = default;
};

struct CrashBreadcrumb {
    std::string category;
    std::optional<std::string> message;
    std::optional<JSONObject> data;
    std::string level = "info";
    std::string type = "default";
    Date timestamp;
    friend bool operator==(const CrashBreadcrumb&, const CrashBreadcrumb&) = default;
};

struct CrashRequest {
    std::optional<std::string> url;
    std::optional<std::string> method;
    std::map<std::string, std::string> headers;
    std::optional<std::string> queryString;
    friend bool operator==(const CrashRequest&, const CrashRequest&) = default;
};

struct CrashUser {
    std::optional<std::string> userID;
    std::optional<std::string> email;
    std::optional<std::string> username;
    std::optional<std::string> ipAddress;
    friend bool operator==(const CrashUser&, const CrashUser&) = default;
};

struct CrashEvent {
    std::string eventID;  // 32 lower-case hexadecimal digits
    Date timestamp;
    std::string level = "error";
    std::string platform = "native";
    std::optional<std::string> release;
    std::optional<std::string> environment;
    std::optional<CrashMessage> message;
    std::optional<std::vector<CrashException>> exceptions;
    std::optional<std::vector<CrashBreadcrumb>> breadcrumbs;
    std::optional<std::vector<CrashDebugImage>> debugImages;
    std::optional<std::vector<CrashThread>> threads;
    std::optional<CrashRequest> request;
    std::optional<std::string> serverName;
    std::optional<JSONObject> extra;
    std::optional<CrashUser> user;
    std::map<std::string, std::string> tags;
    JSONObject contexts;  // "os", "device", ...
    friend bool operator==(const CrashEvent&, const CrashEvent&) = default;
};

// What every event of a run starts from.
struct CrashScope {
    std::map<std::string, std::string> tags;
    void setTag(std::string key, std::string value) { tags[std::move(key)] = std::move(value); }
    friend bool operator==(const CrashScope&, const CrashScope&) = default;
};

// The client's options; the defaults are the client's own, the crash reports
// set every one they care about.
struct CrashReportingOptions {
    std::optional<std::string> dsn;
    std::optional<std::string> releaseName;
    std::optional<std::string> environment;
    bool sendDefaultPii = false;
    bool enableCrashHandler = true;
    bool enableUncaughtExceptionReporting = false;
    bool enableAppHangTracking = true;
    bool enableAutoSessionTracking = true;
    bool enableNetworkBreadcrumbs = true;
    bool enableNetworkTracking = true;
    bool enableCaptureFailedRequests = true;
    std::vector<std::string> failedRequestTargets{".*"};
    std::vector<std::string> tracePropagationTargets{".*"};
    bool enableAutoPerformanceTracing = true;
    bool enableFileIOTracing = true;
    bool enableCoreDataTracing = true;
    std::optional<double> tracesSampleRate;
    bool enableLogs = false;
    bool enableMetrics = true;
    bool enableMetricKit = false;
    // The HTTPS client of the uploads; none: one of the client's own.
    const HTTPClient* uploadSession = nullptr;
    // Run before a breadcrumb is kept / an event is sent; nothing drops it.
    std::function<std::optional<CrashBreadcrumb>(CrashBreadcrumb)> beforeBreadcrumb;
    std::function<std::optional<CrashEvent>(CrashEvent)> beforeSend;
    std::function<CrashScope(CrashScope)> initialScope;
    // How long the main thread may not answer before an app hang is reported.
    std::chrono::milliseconds appHangTimeout{2000};
    std::size_t maxBreadcrumbs = 100;
};

class CrashReportingClient {
public:
    virtual ~CrashReportingClient() = default;
    virtual bool isEnabled() const = 0;
    // Makes default options, lets `configure` set them, and starts.
    virtual void start(const std::function<void(CrashReportingOptions&)>& configure) = 0;
    virtual void close() = 0;
};

// The reporting service's event payload (written only), and the breadcrumb
// form the native client also keeps on disk.
template <>
struct JSONCoding<CrashEvent> {
    static void write(JSONWriter& writer, const CrashEvent& event);
};
template <>
struct JSONCoding<CrashBreadcrumb> {
    static void write(JSONWriter& writer, const CrashBreadcrumb& breadcrumb);
    static CrashBreadcrumb read(const JSONReader& reader);
};

}  // namespace vyre
