#pragma once

// The crash reporting client of this program. While it runs:
// - a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
//   SIGSYS) is recorded by an async-signal-safe handler into a file in its
//   folder, with the crashed thread's frames, the loaded modules and the
//   run's scope; the previous handler then runs (the process still dies of
//   the signal);
// - an uncaught C++ exception has its type and text added to that record;
// - a main thread that does not answer for the hang time-out is reported
//   once per hang;
// - events go to the reporting service through the before-send hook, in its
//   envelope format, over the upload session.
// Records of an earlier run are sent when a run starts, oldest first, and
// removed once the service has answered for them (a server error or a
// refused, failed or rate-limited exchange keeps them for the next start; at
// most the newest ten wait).
//
// start and close run on the main thread; breadcrumbs and captures may come
// from any thread. One client per process arms the handlers.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/HTTPClient/HTTPClient.hpp"
#include "VyreTelemetry/CrashReports/CrashReportingClient.hpp"

namespace vyre {

class NativeCrashClient final : public CrashReportingClient {
public:
    static constexpr std::size_t maximumPendingReports = 10;

    // <data folder>/CrashReports
    static std::filesystem::path defaultFolder();

    explicit NativeCrashClient(std::filesystem::path folder = defaultFolder());
    ~NativeCrashClient() override;
    NativeCrashClient(const NativeCrashClient&) = delete;
    NativeCrashClient& operator=(const NativeCrashClient&) = delete;

    bool isEnabled() const override { return enabled_.load(); }
    // Stays off when the DSN does not read as one (logged without the DSN).
    void start(const std::function<void(CrashReportingOptions&)>& configure) override;
    void close() override;

    // Kept (through the before-breadcrumb hook, at most the option's count)
    // for every later event of the run, a crash report included.
    void addBreadcrumb(CrashBreadcrumb breadcrumb);
    // Sends an event of this run now, with the run's scope, through the
    // before-send hook.
    void capture(CrashEvent event);

    const std::filesystem::path& folder() const { return folder_; }
    // The records that wait to be sent, oldest first.
    std::vector<std::filesystem::path> pendingReports() const;

private:
    struct Run;
    class HangWatchdog;

    void publishScope(Run& run);
    // Whether the event is done with: sent, dropped by the hook, or refused
    // in a way that sending it again cannot change.
    // The upload of an event after the before-send hook; nothing when the
    // hook dropped it.
    static std::optional<HTTPClientRequest> prepareUpload(const Run& run, CrashEvent event);
    static Task<bool> upload(std::shared_ptr<Run> run, std::optional<HTTPClientRequest> request);
    static Task<void> sendEvent(std::shared_ptr<Run> run, std::optional<HTTPClientRequest> request);
    // Oldest first; stops at the first that cannot be sent now.
    static Task<void> sendEarlierReports(std::shared_ptr<Run> run, std::vector<std::filesystem::path> files);
    void reportHang(std::chrono::milliseconds waited);

    std::filesystem::path folder_;
    std::atomic<bool> enabled_{false};
    mutable std::mutex mutex_;  // guards run_ and snapshots_
    std::shared_ptr<Run> run_;
    // Every scope text the signal handler may still be reading; freed with
    // the client.
    std::vector<std::unique_ptr<const std::string>> snapshots_;
    std::unique_ptr<HangWatchdog> watchdog_;
};

}  // namespace vyre
