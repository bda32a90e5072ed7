#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vyre {

enum class LogLevel { trace, debug, info, notice, warning, error, critical };

std::string_view logLevelName(LogLevel level);
std::optional<LogLevel> logLevelFromName(std::string_view name);

// Writes "level category: message" lines to standard error, where journald
// collects them under systemd. One logger per component; cheap to copy.
class Logger {
public:
    explicit Logger(std::string category, bool recordsFunction = false);

    const std::string& category() const { return category_; }

    void log(LogLevel level, std::string_view message,
             std::source_location where = std::source_location::current()) const;

    void trace(std::string_view m, std::source_location w = std::source_location::current()) const { log(LogLevel::trace, m, w); }
    void debug(std::string_view m, std::source_location w = std::source_location::current()) const { log(LogLevel::debug, m, w); }
    void info(std::string_view m, std::source_location w = std::source_location::current()) const { log(LogLevel::info, m, w); }
    void notice(std::string_view m, std::source_location w = std::source_location::current()) const { log(LogLevel::notice, m, w); }
    void warning(std::string_view m, std::source_location w = std::source_location::current()) const { log(LogLevel::warning, m, w); }
    void error(std::string_view m, std::source_location w = std::source_location::current()) const { log(LogLevel::error, m, w); }
    void critical(std::string_view m, std::source_location w = std::source_location::current()) const { log(LogLevel::critical, m, w); }

    bool isEnabled(LogLevel level) const;

    // Records below this level are dropped. Starts from VYRE_LOG_LEVEL
    // (trace..critical), else notice.
    static void setMinimumLevel(LogLevel level);
    static LogLevel minimumLevel();

    // Replaces standard error as the destination (tests); nullptr restores it.
    using Sink = std::function<void(LogLevel, std::string_view line)>;
    static void setSink(Sink sink);

private:
    std::string category_;
    bool recordsFunction_;
};

// The proxy engine's structured logger: its records carry the function name.
inline constexpr std::string_view kProxyServerLoggerLabel = "com.vyre.proxy-server";
const Logger& proxyServerLogger();

}  // namespace vyre
