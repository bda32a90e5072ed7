#include "Platform/Foundation/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

namespace {

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string readAll(const FileDescriptor& fd, const std::filesystem::path& path, std::size_t expected = 0) {
    std::string contents;
    contents.reserve(expected);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot read " + path.string());
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    return contents;
}

}  // namespace

std::filesystem::path homeDirectory() {
    const char* home = std::getenv("HOME");
    return (home && *home) ? home : "/";
}

std::filesystem::path applicationSupportDirectory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
    return homeDirectory() / ".local" / "share";
}

void createPrivateDirectories(const std::filesystem::path& path) {
    if (path.empty() || std::filesystem::is_directory(path)) return;
    createPrivateDirectories(path.parent_path());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error("cannot create folder", path,
                                                std::error_code(errno, std::generic_category()));
    }
}

std::filesystem::path dataFolder(std::string_view name) {
    auto folder = applicationSupportDirectory() / std::string(name);
    createPrivateDirectories(folder);
    return folder;
}

std::string readFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno("cannot open " + path.string());
    return readAll(fd, path);
}

std::string readRegularFile(const std::filesystem::path& path) {
    // Opening does not wait for a FIFO's writer; the type is checked on what
    // was opened, so a swapped path cannot slip past.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) throwErrno("cannot open " + path.string());
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throwErrno("cannot read " + path.string());
    if (!S_ISREG(status.st_mode)) {
        throw std::system_error(S_ISDIR(status.st_mode) ? EISDIR : ENODEV, std::generic_category(),
                                path.string() + " is not a regular file");
    }
    return readAll(fd, path, static_cast<std::size_t>(status.st_size));
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path path, mode_t mode) : path_(std::move(path)) {
    temporary_ = path_;
    temporary_ += "." + UUID::random().lowercaseString() + ".tmp";
    fd_.reset(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd_.get() < 0) throwErrno("cannot create " + temporary_.string());
    // The exact mode, whatever the umask.
    ::fchmod(fd_.get(), mode);
}

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_.get() >= 0) ::unlink(temporary_.c_str());
}

void AtomicFileWriter::fail(const std::string& what) {
    const int saved = errno;
    fd_.reset();
    ::unlink(temporary_.c_str());
    errno = saved;
    throwErrno(what);
}

void AtomicFileWriter::write(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + temporary_.string());
        }
        written += static_cast<std::size_t>(n);
    }
}

void AtomicFileWriter::commit() {
    if (::fsync(fd_.get()) != 0) fail("cannot sync " + temporary_.string());
    if (::close(fd_.release()) != 0) {
        const int saved = errno;
        ::unlink(temporary_.c_str());
        errno = saved;
        throwErrno("cannot close " + temporary_.string());
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary_.c_str());
        errno = saved;
        throwErrno("cannot replace " + path_.string());
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    AtomicFileWriter file(path, mode);
    file.write(contents);
    file.commit();
}

}  // namespace vyre
