// The process the crash tests let crash: it starts the native crash client on
// the folder it is given (the test's data and configuration folders come
// through the environment) and then ends the way its first argument says:
//   segfault | abort | exception | exception-without-signal-handler | clean

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/Foundation/Clock.hpp"
#include "VyreTelemetry/CrashReports/CrashReports.hpp"
#include "VyreTelemetry/CrashReports/NativeCrashClient.hpp"

using namespace vyre;

namespace {

[[gnu::noinline]] void writeThroughNull() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

[[gnu::noinline]] void deeper(int depth) {
    if (depth == 0) writeThroughNull();
    else deeper(depth - 1);
    std::printf("not reached\n");
}

[[noreturn]] void throwFromWorker() {
    std::thread worker([] {
        ::prctl(PR_SET_NAME, "vyre-worker", 0, 0, 0);
        throw std::runtime_error("connect to https://api.example.com/v1 failed for jane@example.com");
    });
    worker.join();
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <mode> <folder>\n", argv[0]);
        return 2;
    }
    const std::string_view mode = argv[1];
    NativeCrashClient client(argv[2]);
    client.start([&](CrashReportingOptions& options) {
        // Nothing waits in a fresh folder, so nothing is sent to this address.
        options.dsn = "https://public@127.0.0.1:9/42";
        options.releaseName = "vyre@9.9+1";
        options.environment = "production";
        options.enableUncaughtExceptionReporting = true;
        options.enableAppHangTracking = false;
        options.enableCrashHandler = mode != "exception-without-signal-handler";
        options.initialScope = [](CrashScope scope) { return CrashReports::tagProcess(std::move(scope), CrashReports::Process::core); };
    });
    client.addBreadcrumb({"app.lifecycle", "resumed for jane@example.com", JSONObject{{"user", "jane"}}, "info", "default", Date::now()});
    client.addBreadcrumb({"navigation", "opened /settings", std::nullopt, "info", "default", Date::now()});

    if (mode == "segfault") deeper(3);
    if (mode == "abort") std::abort();
    if (mode == "exception" || mode == "exception-without-signal-handler") throwFromWorker();
    client.close();
    return 0;
}
