#include "Platform/Foundation/LogFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Internal/LoggerHook.hpp"

namespace vyre::LogFile {

namespace {

void moveAsideWhenFull(const std::filesystem::path& file, std::uintmax_t limit) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (static_cast<std::uintmax_t>(info.st_size) < limit) return;
    auto old = file;
    old += ".old";
    if (::rename(file.c_str(), old.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot move " + file.string() + " aside");
    }
}

}  // namespace

FileDescriptor openForAppend(const std::filesystem::path& file, std::uintmax_t limit) {
    createPrivateDirectories(file.parent_path());
    moveAsideWhenFull(file, limit);
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    return fd;
}

bool boundStandardError(const std::filesystem::path& file, std::uintmax_t limit) {
    struct stat standardError {}, named {};
    if (::fstat(STDERR_FILENO, &standardError) != 0 || !S_ISREG(standardError.st_mode)) return false;
    if (::stat(file.c_str(), &named) != 0) return false;
    if (standardError.st_dev != named.st_dev || standardError.st_ino != named.st_ino) return false;
    detail::setLoggerAfterWrite([file, limit] {
        struct stat now {};
        if (::fstat(STDERR_FILENO, &now) != 0 || static_cast<std::uintmax_t>(now.st_size) < limit) return;
        try {
            auto fresh = openForAppend(file, limit);
            ::dup2(fresh.get(), STDERR_FILENO);
        } catch (const std::exception&) {
            // Unchanged: the log goes on growing rather than being lost.
        }
    });
    return true;
}

void unboundStandardError() { detail::setLoggerAfterWrite(nullptr); }

}  // namespace vyre::LogFile
