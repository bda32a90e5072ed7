#pragma once

// A fatal signal as the native crash handler records it, to be sent at the
// next start: written inside the signal handler with nothing but write(2)
// (no allocation, no locks, no stdio), read back by a parser that trusts
// nothing in the file. Text lines "<key> <value>"; texts of any content as
// "<key> <length>" followed by that many bytes and a newline; the copy of
// /proc/self/maps last, after a line "maps".

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VyreTelemetry/CrashReports/CrashReportingClient.hpp"

namespace vyre {

struct CrashRecord {
    int signal = 0;
    int code = 0;  // si_code
    std::uint64_t faultAddress = 0;
    std::uint64_t programCounter = 0;
    std::int64_t seconds = 0;  // since 1970
    std::int64_t nanoseconds = 0;
    std::int64_t threadID = 0;
    std::string threadName;
    std::vector<std::uint64_t> frames;  // innermost first, as unwound in the handler
    // An uncaught C++ exception that ended the process through std::terminate.
    std::optional<std::string> exceptionType;
    std::optional<std::string> exceptionValue;
    std::string scope;  // the run's scope as JSON (CrashScopeSnapshot)
    std::string maps;   // /proc/self/maps at the time of the crash

    static constexpr std::size_t maximumFrames = 128;

    // Nothing for bytes that are not a whole record.
    static std::optional<CrashRecord> parse(std::string_view bytes);

    // The event of the crash: the signal (or the exception) with the crashed
    // thread's frames, the loaded modules as debug images, and what the scope
    // held (release, environment, tags, contexts, breadcrumbs).
    CrashEvent event(std::string eventID) const;

    friend bool operator==(const CrashRecord&, const CrashRecord&) = default;
};

// A module mapped into the process: its file and the address range of all
// its mappings.
struct MappedImage {
    std::string path;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const MappedImage&, const MappedImage&) = default;
};
// The files of /proc/<pid>/maps text that have an executable mapping, by start.
std::vector<MappedImage> mappedImages(std::string_view maps);

// "SIGSEGV" and "Segmentation fault" for 11; "SIG<n>" and "Signal <n>" for others.
std::string signalName(int signal);
std::string signalDescription(int signal);

// What the handler writes. Every pointer refers to memory made ready before
// the crash (or to the handler's own stack).
struct CrashRecordFields {
    int signal = 0;
    int code = 0;
    std::uint64_t faultAddress = 0;
    std::uint64_t programCounter = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::int64_t threadID = 0;
    const char* threadName = nullptr;
    std::size_t threadNameLength = 0;
    void* const* frames = nullptr;
    std::size_t frameCount = 0;
    const char* exceptionType = nullptr;  // with its length; none when null
    std::size_t exceptionTypeLength = 0;
    const char* exceptionValue = nullptr;
    std::size_t exceptionValueLength = 0;
    const char* scope = nullptr;
    std::size_t scopeLength = 0;
    bool copyMaps = true;
};

// Writes one record to `fd`. Async-signal-safe: only write(2), open(2),
// read(2) and close(2), with a buffer on the stack.
void writeCrashRecord(int fd, const CrashRecordFields& fields);

}  // namespace vyre
