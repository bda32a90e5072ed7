#include "Platform/Foundation/Logger.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Platform/Foundation/Internal/LoggerHook.hpp"

namespace vyre {

namespace {

LogLevel initialLevel() {
    if (const char* env = std::getenv("VYRE_LOG_LEVEL")) {
        if (auto level = logLevelFromName(env)) return *level;
    }
    return LogLevel::notice;
}

std::atomic<LogLevel>& currentLevel() {
    static std::atomic<LogLevel> level{initialLevel()};
    return level;
}

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

Logger::Sink& sink() {
    static Logger::Sink value;
    return value;
}

std::function<void()>& afterWrite() {
    static std::function<void()> value;
    return value;
}

std::string readableFunctionName(std::string_view name) {
    // g++ names a coroutine by its frame, "void f(f()::_ZN4vyre1fEv.Frame*)":
    // the mangled name in it is the function's own.
    const auto frame = name.rfind(".Frame*");
    if (frame == std::string_view::npos) return std::string(name);
    const auto start = name.rfind("_Z", frame);
    if (start == std::string_view::npos) return std::string(name);
    const std::string mangled(name.substr(start, frame - start));
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled) return std::string(name);
    return demangled.get();
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::trace: return "trace";
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
        case LogLevel::critical: return "critical";
    }
    return "info";
}

std::optional<LogLevel> logLevelFromName(std::string_view name) {
    for (auto level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::warning,
                       LogLevel::error, LogLevel::critical}) {
        if (logLevelName(level) == name) return level;
    }
    return std::nullopt;
}

Logger::Logger(std::string category, bool recordsFunction)
    : category_(std::move(category)), recordsFunction_(recordsFunction) {}

bool Logger::isEnabled(LogLevel level) const { return level >= currentLevel().load(std::memory_order_relaxed); }

void Logger::log(LogLevel level, std::string_view message, std::source_location where) const {
    if (!isEnabled(level)) return;
    std::string line;
    line.reserve(category_.size() + message.size() + 32);
    line.append(logLevelName(level)).append(" ").append(category_).append(": ").append(message);
    if (recordsFunction_) line.append(" (").append(readableFunctionName(where.function_name())).append(")");
    std::lock_guard lock(sinkMutex());
    if (sink()) {
        sink()(level, line);
        return;
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (afterWrite()) afterWrite()();
}

void Logger::setMinimumLevel(LogLevel level) { currentLevel().store(level); }
LogLevel Logger::minimumLevel() { return currentLevel().load(); }

void Logger::setSink(Sink newSink) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(newSink);
}

void detail::setLoggerAfterWrite(std::function<void()> action) {
    std::lock_guard lock(sinkMutex());
    afterWrite() = std::move(action);
}

const Logger& proxyServerLogger() {
    static const Logger logger(std::string(kProxyServerLoggerLabel), true);
    return logger;
}

}  // namespace vyre
