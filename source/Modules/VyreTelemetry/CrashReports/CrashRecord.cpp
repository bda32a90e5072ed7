#include "VyreTelemetry/CrashReports/CrashRecord.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <map>

#include "Platform/JSON/JSONValue.hpp"
#include "VyreTelemetry/CrashReports/CrashScopeSnapshot.hpp"

namespace vyre {

namespace {

constexpr std::string_view kHeader = "vyre-crash 1";

// Buffered writes to a descriptor, fit for a signal handler.
class SignalSafeWriter {
public:
    explicit SignalSafeWriter(int fd) : fd_(fd) {}
    ~SignalSafeWriter() { flush(); }
    SignalSafeWriter(const SignalSafeWriter&) = delete;
    SignalSafeWriter& operator=(const SignalSafeWriter&) = delete;

    void bytes(const char* data, std::size_t count) {
        while (count > 0) {
            if (used_ == sizeof buffer_) flush();
            const std::size_t chunk = std::min(count, sizeof buffer_ - used_);
            for (std::size_t i = 0; i < chunk; ++i) buffer_[used_ + i] = data[i];
            used_ += chunk;
            data += chunk;
            count -= chunk;
        }
    }
    void text(std::string_view literal) { bytes(literal.data(), literal.size()); }
    void decimal(std::int64_t value) {
        char digits[24];
        std::size_t count = 0;
        std::uint64_t magnitude = value < 0 ? 0 - std::uint64_t(value) : std::uint64_t(value);
        do {
            digits[count++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude > 0);
        if (value < 0) digits[count++] = '-';
        while (count > 0) bytes(&digits[--count], 1);
    }
    void hex(std::uint64_t value) {
        char digits[16];
        std::size_t count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value > 0);
        text("0x");
        while (count > 0) bytes(&digits[--count], 1);
    }
    void field(std::string_view key, std::int64_t value) {
        text(key);
        text(" ");
        decimal(value);
        text("\n");
    }
    void hexField(std::string_view key, std::uint64_t value) {
        text(key);
        text(" ");
        hex(value);
        text("\n");
    }
    void blob(std::string_view key, const char* data, std::size_t count) {
        if (!data) return;
        text(key);
        text(" ");
        decimal(std::int64_t(count));
        text("\n");
        bytes(data, count);
        text("\n");
    }
    void flush() {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t written = ::write(fd_, buffer_ + done, used_ - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            done += std::size_t(written);
        }
        used_ = 0;
    }

private:
    int fd_;
    char buffer_[4096];
    std::size_t used_ = 0;
};

std::optional<std::int64_t> decimalValue(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> hexValue(std::string_view text) {
    if (!text.starts_with("0x") || text.size() == 2) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string hexText(std::uint64_t value) {
    char digits[20];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, 16);
    return "0x" + std::string(digits, end);
}

}  // namespace

void writeCrashRecord(int fd, const CrashRecordFields& fields) {
    SignalSafeWriter out(fd);
    out.text(kHeader);
    out.text("\n");
    out.field("signal", fields.signal);
    out.field("code", fields.code);
    out.hexField("address", fields.faultAddress);
    out.hexField("pc", fields.programCounter);
    out.text("time ");
    out.decimal(fields.seconds);
    out.text(" ");
    out.decimal(fields.nanoseconds);
    out.text("\n");
    out.field("thread", fields.threadID);
    out.blob("thread-name", fields.threadName, fields.threadNameLength);
    out.blob("exception-type", fields.exceptionType, fields.exceptionTypeLength);
    out.blob("exception-value", fields.exceptionValue, fields.exceptionValueLength);
    for (std::size_t i = 0; i < fields.frameCount && i < CrashRecord::maximumFrames; ++i) {
        out.hexField("frame", std::uint64_t(reinterpret_cast<std::uintptr_t>(fields.frames[i])));
    }
    out.blob("scope", fields.scope, fields.scopeLength);
    out.text("maps\n");
    if (!fields.copyMaps) return;
    out.flush();
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(maps, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        out.bytes(chunk, std::size_t(count));
    }
    ::close(maps);
}

std::optional<CrashRecord> CrashRecord::parse(std::string_view bytes) {
    const auto takeLine = [&]() -> std::optional<std::string_view> {
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const auto line = bytes.substr(0, end);
        bytes.remove_prefix(end + 1);
        return line;
    };
    const auto header = takeLine();
    if (!header || *header != kHeader) return std::nullopt;
    CrashRecord record;
    bool hasSignal = false;
    while (auto line = takeLine()) {
        if (*line == "maps") {
            if (!hasSignal) return std::nullopt;
            record.maps = std::string(bytes);
            return record;
        }
        const auto space = line->find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line->substr(0, space);
        const std::string_view value = line->substr(space + 1);
        if (key == "thread-name" || key == "exception-type" || key == "exception-value" || key == "scope") {
            const auto length = decimalValue(value);
            if (!length || *length < 0 || std::uint64_t(*length) >= bytes.size() || bytes[std::size_t(*length)] != '\n') {
                return std::nullopt;
            }
            std::string text(bytes.substr(0, std::size_t(*length)));
            bytes.remove_prefix(std::size_t(*length) + 1);
            if (key == "thread-name") record.threadName = std::move(text);
            else if (key == "exception-type") record.exceptionType = std::move(text);
            else if (key == "exception-value") record.exceptionValue = std::move(text);
            else record.scope = std::move(text);
        } else if (key == "address" || key == "pc" || key == "frame") {
            const auto number = hexValue(value);
            if (!number) return std::nullopt;
            if (key == "address") record.faultAddress = *number;
            else if (key == "pc") record.programCounter = *number;
            else if (record.frames.size() < maximumFrames) record.frames.push_back(*number);
            else return std::nullopt;
        } else if (key == "time") {
            const auto split = value.find(' ');
            const auto seconds = decimalValue(value.substr(0, split));
            const auto nanoseconds = split == std::string_view::npos ? std::nullopt : decimalValue(value.substr(split + 1));
            if (!seconds || !nanoseconds || *nanoseconds < 0 || *nanoseconds >= 1'000'000'000) return std::nullopt;
            record.seconds = *seconds;
            record.nanoseconds = *nanoseconds;
        } else {
            const auto number = decimalValue(value);
            if (!number) return std::nullopt;
            if (key == "thread") {
                record.threadID = *number;
            } else if (key == "signal" || key == "code") {
                if (*number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
                (key == "signal" ? record.signal : record.code) = int(*number);
                hasSignal = hasSignal || key == "signal";
            } else {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::vector<MappedImage> mappedImages(std::string_view maps) {
    std::map<std::string, MappedImage, std::less<>> byPath;
    std::map<std::string, bool, std::less<>> executable;
    while (!maps.empty()) {
        const auto end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);
        // start-end perms offset dev inode [path]
        std::string_view fields[5];
        bool complete = true;
        for (auto& field : fields) {
            const auto begin = line.find_first_not_of(' ');
            if (begin == std::string_view::npos) {
                complete = false;
                break;
            }
            line.remove_prefix(begin);
            const auto stop = line.find(' ');
            field = line.substr(0, stop);
            line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
        }
        const auto pathStart = line.find_first_not_of(' ');
        if (!complete || pathStart == std::string_view::npos || line[pathStart] != '/') continue;
        const std::string_view path = line.substr(pathStart);
        const auto dash = fields[0].find('-');
        if (dash == std::string_view::npos) continue;
        std::uint64_t start = 0, stop = 0;
        const auto range = fields[0];
        if (std::from_chars(range.data(), range.data() + dash, start, 16).ptr != range.data() + dash ||
            std::from_chars(range.data() + dash + 1, range.data() + range.size(), stop, 16).ptr != range.data() + range.size() ||
            stop < start) {
            continue;
        }
        auto [entry, added] = byPath.try_emplace(std::string(path), MappedImage{std::string(path), start, stop});
        if (!added) {
            entry->second.start = std::min(entry->second.start, start);
            entry->second.end = std::max(entry->second.end, stop);
        }
        if (fields[1].find('x') != std::string_view::npos) executable[std::string(path)] = true;
    }
    std::vector<MappedImage> images;
    for (auto& [path, image] : byPath) {
        if (executable.contains(path)) images.push_back(std::move(image));
    }
    std::sort(images.begin(), images.end(), [](const MappedImage& a, const MappedImage& b) { return a.start < b.start; });
    return images;
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return "SIG" + std::to_string(signal);
    }
}

std::string signalDescription(int signal) {
    switch (signal) {
        case SIGSEGV: return "Segmentation fault";
        case SIGBUS: return "Bus error";
        case SIGILL: return "Illegal instruction";
        case SIGFPE: return "Floating-point exception";
        case SIGABRT: return "Aborted";
        case SIGTRAP: return "Trace/breakpoint trap";
        case SIGSYS: return "Bad system call";
        default: return "Signal " + std::to_string(signal);
    }
}

CrashEvent CrashRecord::event(std::string eventID) const {
    const auto images = mappedImages(maps);
    const auto imageOf = [&](std::uint64_t address) -> const MappedImage* {
        auto after = std::upper_bound(images.begin(), images.end(), address,
                                      [](std::uint64_t a, const MappedImage& image) { return a < image.start; });
        if (after == images.begin()) return nullptr;
        const MappedImage& image = *std::prev(after);
        return address < image.end ? &image : nullptr;
    };

    // The unwinder starts inside the handler; the crash is at the interrupted
    // program counter.
    std::size_t first = 0;
    if (programCounter != 0) {
        if (auto at = std::find(frames.begin(), frames.end(), programCounter); at != frames.end()) {
            first = std::size_t(at - frames.begin());
        }
    }
    CrashStackTrace trace;
    for (std::size_t i = frames.size(); i > first; --i) {
        const std::uint64_t address = frames[i - 1];
        CrashStackFrame frame;
        frame.instructionAddress = hexText(address);
        if (const MappedImage* image = imageOf(address)) {
            frame.package = image->path;
            frame.imageAddress = hexText(image->start);
        }
        trace.frames.push_back(std::move(frame));
    }

    CrashEvent event;
    event.eventID = std::move(eventID);
    event.timestamp = Date::fromUnixTime(double(seconds) + double(nanoseconds) / 1e9);
    event.level = "fatal";
    CrashException exception;
    exception.type = exceptionType.value_or(signalName(signal));
    exception.value = exceptionValue ? exceptionValue : std::optional<std::string>(signalDescription(signal));
    exception.mechanism = CrashMechanism{exceptionType ? "onterminate" : "signalhandler", false, signal, code, signalName(signal)};
    exception.stacktrace = std::move(trace);
    exception.threadID = threadID;
    event.exceptions = std::vector<CrashException>{std::move(exception)};
    CrashThread thread;
    thread.id = threadID;
    if (!threadName.empty()) thread.name = threadName;
    thread.crashed = true;
    thread.current = true;
    event.threads = std::vector<CrashThread>{std::move(thread)};
    std::vector<CrashDebugImage> debugImages;
    for (const auto& image : images) debugImages.push_back({"elf", image.path, hexText(image.start), image.end - image.start});
    event.debugImages = std::move(debugImages);
    CrashScopeSnapshot::read(scope).applyTo(event);
    return event;
}

}  // namespace vyre
