#include "VyreTelemetry/CrashReports/NativeCrashClient.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <thread>

#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "Platform/HTTPClient/HTTPClient.hpp"
#include "VyreTelemetry/Analytics/AnalyticsEvent.hpp"
#include "VyreTelemetry/Analytics/TelemetryFiles.hpp"
#include "VyreTelemetry/CrashReports/CrashRecord.hpp"
#include "VyreTelemetry/CrashReports/CrashScopeSnapshot.hpp"
#include "VyreTelemetry/CrashReports/SentryEnvelope.hpp"

namespace vyre {

namespace {

constexpr std::string_view kClientVersion = "1.0.0";
constexpr std::string_view kRecordExtension = ".crash";

const Logger& crashLogger() {
    static const Logger instance("CrashReports");
    return instance;
}

// ---- The handlers: state made ready before a crash, read inside one. ----

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

struct HandlerState {
    // A record may be written (paths and scope are ready).
    std::atomic<bool> armed{false};
    std::atomic<bool> signalsInstalled{false};
    std::atomic<bool> terminateInstalled{false};
    // 0 idle, 1 a thread is writing the record, 2 written.
    std::atomic<int> handling{0};
    char recordPath[PATH_MAX]{};
    char partPath[PATH_MAX]{};
    struct sigaction previous[std::size(kFatalSignals)]{};
    std::atomic<const std::string*> scope{nullptr};
    char exceptionType[256]{};
    std::size_t exceptionTypeLength = 0;
    char exceptionValue[4096]{};
    std::size_t exceptionValueLength = 0;
    std::atomic<bool> hasException{false};
    std::terminate_handler previousTerminate = nullptr;
};

HandlerState handler;

std::uint64_t programCounterOf(void* context) {
    if (!context) return 0;
#if defined(__x86_64__)
    return std::uint64_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return std::uint64_t(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    return 0;
#endif
}

bool carriesFaultAddress(int signal) { return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE; }

// Async-signal-safe: open, write, read, close, rename and plain syscalls.
void writeRecord(int signal, const siginfo_t* info, void* context) {
    const int fd = ::open(handler.partPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    CrashRecordFields fields;
    fields.signal = signal;
    if (info) {
        fields.code = info->si_code;
        if (carriesFaultAddress(signal)) fields.faultAddress = std::uint64_t(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    fields.programCounter = programCounterOf(context);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    fields.seconds = now.tv_sec;
    fields.nanoseconds = now.tv_nsec;
    fields.threadID = ::syscall(SYS_gettid);
    char name[17]{};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    fields.threadName = name;
    while (fields.threadNameLength < 16 && name[fields.threadNameLength] != '\0') ++fields.threadNameLength;
    void* frames[CrashRecord::maximumFrames];
    const int count = ::backtrace(frames, int(CrashRecord::maximumFrames));
    fields.frames = frames;
    fields.frameCount = count > 0 ? std::size_t(count) : 0;
    if (handler.hasException.load()) {
        fields.exceptionType = handler.exceptionType;
        fields.exceptionTypeLength = handler.exceptionTypeLength;
        fields.exceptionValue = handler.exceptionValue;
        fields.exceptionValueLength = handler.exceptionValueLength;
    }
    if (const std::string* scope = handler.scope.load()) {
        fields.scope = scope->data();
        fields.scopeLength = scope->size();
    }
    writeCrashRecord(fd, fields);
    ::close(fd);
    ::rename(handler.partPath, handler.recordPath);
}

void restorePreviousSignalHandlers() {
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &handler.previous[i], nullptr);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
    int idle = 0;
    if (handler.handling.compare_exchange_strong(idle, 1)) {
        if (handler.armed.load()) writeRecord(signal, info, context);
        handler.handling.store(2);
    } else {
        // Another thread is writing the record: let it finish before dying.
        for (int i = 0; i < 300 && handler.handling.load() != 2; ++i) {
            struct timespec pause {0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // The previous disposition (the default: the process dies of the signal)
    // takes the signal again once this handler returns.
    restorePreviousSignalHandlers();
    ::raise(signal);
}

void installSignalHandlers() {
    if (handler.signalsInstalled.exchange(true)) return;
    // The first backtrace loads the unwinder (it allocates); never in a handler.
    void* warm[1];
    ::backtrace(warm, 1);
    // A stack overflow on this thread still leaves room to write the record.
    static char alternateStack[64 * 1024];
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t stack{};
        stack.ss_sp = alternateStack;
        stack.ss_size = sizeof alternateStack;
        ::sigaltstack(&stack, nullptr);
    }
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(kFatalSignals[i], &action, &handler.previous[i]);
    }
}

void uninstallSignalHandlers() {
    if (!handler.signalsInstalled.exchange(false)) return;
    restorePreviousSignalHandlers();
}

void copyText(std::string_view text, char* buffer, std::size_t capacity, std::size_t& length) {
    length = std::min(text.size(), capacity);
    std::memcpy(buffer, text.data(), length);
}

// Keeps the type and text of the exception that ends the process, for the
// record the SIGABRT of std::abort writes.
[[noreturn]] void onTerminate() {
    if (handler.terminateInstalled.load()) {
        if (auto exception = std::current_exception()) {
            std::string type = "unknown exception";
            if (const std::type_info* info = abi::__cxa_current_exception_type()) {
                int status = 0;
                char* demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
                type = status == 0 && demangled ? demangled : info->name();
                std::free(demangled);
            }
            std::string text;
            try {
                std::rethrow_exception(exception);
            } catch (const std::exception& error) {
                text = error.what();
            } catch (...) {
            }
            copyText(type, handler.exceptionType, sizeof handler.exceptionType, handler.exceptionTypeLength);
            copyText(text, handler.exceptionValue, sizeof handler.exceptionValue, handler.exceptionValueLength);
            handler.hasException.store(true);
        }
        // Without the signal handler nothing else writes the record.
        if (!handler.signalsInstalled.load() && handler.armed.load()) writeRecord(SIGABRT, nullptr, nullptr);
    }
    if (handler.previousTerminate) handler.previousTerminate();
    std::abort();
}

void installTerminateHandler() {
    if (handler.terminateInstalled.exchange(true)) return;
    handler.previousTerminate = std::set_terminate(onTerminate);
}

void uninstallTerminateHandler() {
    if (!handler.terminateInstalled.exchange(false)) return;
    std::set_terminate(handler.previousTerminate);
}

bool setPath(char (&buffer)[PATH_MAX], const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.size() >= PATH_MAX) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// ---- Events and uploads. ----

std::string newEventID() {
    std::string id = UUID::random().lowercaseString();
    std::erase(id, '-');
    return id;
}

JSONObject runContexts() {
    struct utsname system {};
    const bool known = ::uname(&system) == 0;
    const std::string name = known ? system.sysname : "Linux";
    const std::string release = known ? system.release : "";
    return JSONObject{
        {"os", JSONObject{{"name", name}, {"version", AnalyticsContext::versionOfRelease(release)}, {"kernel_version", release}}},
        {"device", JSONObject{{"arch", std::string(AnalyticsContext::buildArchitecture())}}},
    };
}

}  // namespace

struct NativeCrashClient::Run {
    CrashReportingOptions options;
    SentryDSN dsn;
    std::atomic<bool> alive{true};
    std::unique_ptr<HTTPClient> ownSession;
    const HTTPClient* session = nullptr;
    std::mutex mutex;  // guards scope
    CrashScopeSnapshot scope;
    std::int64_t mainThreadID = 0;
};

namespace {

// Whether the service's answer settles a report: anything but a server
// error, a time-out or rate limiting.
bool settles(int status) { return status < 500 && status != 429 && status != 408; }

}  // namespace

// Posts a heartbeat to the main thread and reports once when it has not run
// within the time-out; a new heartbeat goes out once it has.
class NativeCrashClient::HangWatchdog {
public:
    HangWatchdog(std::chrono::milliseconds timeout, MainExecutor& main, std::function<void(std::chrono::milliseconds)> onHang)
        : thread_([this, timeout, &main, onHang = std::move(onHang)] { run(timeout, main, onHang); }) {}
    ~HangWatchdog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run(std::chrono::milliseconds timeout, MainExecutor& main, const std::function<void(std::chrono::milliseconds)>& onHang) {
        const auto interval = std::clamp(timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
        std::shared_ptr<std::atomic<bool>> answered;
        std::chrono::steady_clock::time_point posted;
        bool reported = false;
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto now = std::chrono::steady_clock::now();
            if (!answered || answered->load()) {
                answered = std::make_shared<std::atomic<bool>>(false);
                main.post([answered] { answered->store(true); });
                posted = now;
                reported = false;
            } else if (!reported && now - posted >= timeout) {
                reported = true;
                lock.unlock();
                onHang(std::chrono::duration_cast<std::chrono::milliseconds>(now - posted));
                lock.lock();
            }
            wake_.wait_for(lock, interval, [this] { return stopping_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

std::filesystem::path NativeCrashClient::defaultFolder() { return TelemetryFiles::url("CrashReports"); }

NativeCrashClient::NativeCrashClient(std::filesystem::path folder) : folder_(std::move(folder)) {}

NativeCrashClient::~NativeCrashClient() { close(); }

void NativeCrashClient::start(const std::function<void(CrashReportingOptions&)>& configure) {
    if (enabled_.load()) return;
    auto run = std::make_shared<Run>();
    configure(run->options);
    auto dsn = run->options.dsn ? SentryDSN::parse(*run->options.dsn) : std::nullopt;
    if (!dsn) {
        crashLogger().warning("crash reporting stays off: the DSN is missing or not valid");
        return;
    }
    run->dsn = std::move(*dsn);
    if (run->options.uploadSession) {
        run->session = run->options.uploadSession;
    } else {
        run->ownSession = std::make_unique<HTTPClient>(EventLoopGroup::shared());
        run->session = run->ownSession.get();
    }
    run->mainThreadID = ::syscall(SYS_gettid);
    const CrashScope scope = run->options.initialScope ? run->options.initialScope(CrashScope{}) : CrashScope{};
    run->scope.release = run->options.releaseName;
    run->scope.environment = run->options.environment;
    run->scope.tags = scope.tags;
    run->scope.contexts = runContexts();

    const auto earlier = pendingReports();
    {
        std::lock_guard lock(mutex_);
        run_ = run;
    }
    enabled_.store(true);
    publishScope(*run);

    const auto wantsRecords = run->options.enableCrashHandler || run->options.enableUncaughtExceptionReporting;
    if (wantsRecords) {
        try {
            createPrivateDirectories(folder_);
            const std::string name = UUID::random().uuidString();
            if (!handler.armed.load() && setPath(handler.recordPath, folder_ / (name + std::string(kRecordExtension))) &&
                setPath(handler.partPath, folder_ / (name + ".part"))) {
                handler.hasException.store(false);
                handler.armed.store(true);
                if (run->options.enableCrashHandler) installSignalHandlers();
                if (run->options.enableUncaughtExceptionReporting) installTerminateHandler();
            }
        } catch (const std::exception& error) {
            crashLogger().warning("crashes cannot be recorded: " + std::string(error.what()));
        }
    }
    addBreadcrumb({"started", "Crash reporting started", std::nullopt, "info", "default", Date::now()});

    spawn(WorkerPool::shared().executor(), sendEarlierReports(run, earlier));

    if (run->options.enableAppHangTracking) {
        watchdog_ = std::make_unique<HangWatchdog>(run->options.appHangTimeout, MainExecutor::shared(),
                                                   [this](std::chrono::milliseconds waited) { reportHang(waited); });
    }
}

void NativeCrashClient::close() {
    if (!enabled_.exchange(false)) return;
    watchdog_.reset();
    handler.armed.store(false);
    uninstallSignalHandlers();
    uninstallTerminateHandler();
    handler.scope.store(nullptr);
    std::lock_guard lock(mutex_);
    if (run_) run_->alive.store(false);
    run_.reset();
}

void NativeCrashClient::addBreadcrumb(CrashBreadcrumb breadcrumb) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = run_;
    }
    if (!run) return;
    std::optional<CrashBreadcrumb> kept = std::move(breadcrumb);
    if (run->options.beforeBreadcrumb) kept = run->options.beforeBreadcrumb(std::move(*kept));
    if (!kept) return;
    {
        std::lock_guard lock(run->mutex);
        auto& breadcrumbs = run->scope.breadcrumbs;
        breadcrumbs.push_back(std::move(*kept));
        if (breadcrumbs.size() > run->options.maxBreadcrumbs) {
            breadcrumbs.erase(breadcrumbs.begin(), breadcrumbs.end() - std::ptrdiff_t(run->options.maxBreadcrumbs));
        }
    }
    publishScope(*run);
}

void NativeCrashClient::publishScope(Run& run) {
    std::string text;
    {
        std::lock_guard lock(run.mutex);
        text = run.scope.json();
    }
    std::lock_guard lock(mutex_);
    if (!enabled_.load() || run_.get() != &run) return;
    snapshots_.push_back(std::make_unique<const std::string>(std::move(text)));
    handler.scope.store(snapshots_.back().get());
}

void NativeCrashClient::capture(CrashEvent event) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = run_;
    }
    if (!run) return;
    if (event.eventID.empty()) event.eventID = newEventID();
    if (event.timestamp == Date{}) event.timestamp = Date::now();
    {
        std::lock_guard lock(run->mutex);
        run->scope.applyTo(event);
    }
    spawn(WorkerPool::shared().executor(), sendEvent(run, prepareUpload(*run, std::move(event))));
}

void NativeCrashClient::reportHang(std::chrono::milliseconds waited) {
    std::int64_t mainThread = 0;
    {
        std::lock_guard lock(mutex_);
        if (!run_) return;
        mainThread = run_->mainThreadID;
    }
    CrashEvent event;
    event.level = "error";
    CrashException exception;
    exception.type = "App Hanging";
    exception.value = "App hanging for at least " + std::to_string(waited.count()) + " ms.";
    exception.mechanism = CrashMechanism{"AppHang", true, std::nullopt, std::nullopt, std::nullopt};
    exception.threadID = mainThread;
    event.exceptions = std::vector<CrashException>{std::move(exception)};
    event.threads = std::vector<CrashThread>{CrashThread{mainThread, "main", false, false, std::nullopt}};
    capture(std::move(event));
}

std::vector<std::filesystem::path> NativeCrashClient::pendingReports() const {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().extension() != kRecordExtension || !entry->is_regular_file(error)) continue;
        found.emplace_back(entry->last_write_time(error), entry->path());
    }
    std::sort(found.begin(), found.end());
    // Only the newest wait; the others are dropped.
    while (found.size() > maximumPendingReports) {
        std::filesystem::remove(found.front().second, error);
        found.erase(found.begin());
    }
    std::vector<std::filesystem::path> paths;
    for (auto& [time, path] : found) paths.push_back(std::move(path));
    return paths;
}

namespace {

// The event of a waiting record; nothing (and the file removed) when the file
// is not a record.
std::optional<CrashEvent> eventOfRecord(const std::filesystem::path& file) {
    std::optional<CrashRecord> record;
    try {
        record = CrashRecord::parse(readFile(file));
    } catch (const std::exception& error) {
        crashLogger().warning("cannot read a crash record: " + std::string(error.what()));
        return std::nullopt;
    }
    if (!record) {
        crashLogger().warning("a crash record that cannot be read is removed");
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return std::nullopt;
    }
    return record->event(newEventID());
}

// Whether an upload that ended with `status` (0: the exchange failed) is done.
bool uploadSettled(int status) {
    if (status == 0 || !settles(status)) {
        if (status != 0) crashLogger().info("crash report not accepted now: status " + std::to_string(status));
        return false;
    }
    if (status >= 300) crashLogger().warning("crash report refused: status " + std::to_string(status));
    return true;
}

}  // namespace

Task<void> NativeCrashClient::sendEarlierReports(std::shared_ptr<Run> run, std::vector<std::filesystem::path> files) {
    for (const auto& file : files) {
        if (!run->alive.load()) break;
        auto event = eventOfRecord(file);
        if (!event) continue;
        if (!co_await upload(run, prepareUpload(*run, std::move(*event)))) break;
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

Task<void> NativeCrashClient::sendEvent(std::shared_ptr<Run> run, std::optional<HTTPClientRequest> request) {
    co_await upload(run, std::move(request));
}

std::optional<HTTPClientRequest> NativeCrashClient::prepareUpload(const Run& run, CrashEvent event) {
    std::optional<CrashEvent> sent = std::move(event);
    if (run.options.beforeSend) sent = run.options.beforeSend(std::move(*sent));
    if (!sent) return std::nullopt;
    return SentryEnvelope::request(run.dsn, SentryEnvelope::body(*sent, kClientVersion), kClientVersion);
}

Task<bool> NativeCrashClient::upload(std::shared_ptr<Run> run, std::optional<HTTPClientRequest> request) {
    if (!request) co_return true;
    int status = 0;
    try {
        status = (co_await run->session->send(std::move(*request))).statusCode();
    } catch (const std::exception& error) {
        crashLogger().info("crash report not sent: " + std::string(error.what()));
    }
    co_return uploadSettled(status);
}

}  // namespace vyre
