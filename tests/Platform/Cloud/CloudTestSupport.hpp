#pragma once

// What the container tests share: scratch folders, identities over one
// container, a file system whose chosen calls fail with a chosen errno (CI
// runs as root, whom permissions never stop), and the log lines written.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Database/DatabaseTestSupport.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre::test {

inline constexpr std::string_view kContainerID = "iCloud.com.vyre.Vyre";
inline const std::string kZoneName = "VyreWorkspace";

// Fails the calls `fails` picks (by operation and path) with its errno.
class FaultyFileSystem : public CloudFileSystem {
public:
    enum class Operation { read, list, makeFolders, write, probe, probeForWriting };
    std::function<int(Operation, const std::filesystem::path&)> fails = [](Operation, const auto&) { return 0; };

    CloudFileResult<std::string> read(const CloudPath& file, std::size_t limit, std::size_t head,
                                      const HeadCheck& proceed) const override {
        if (auto error = check(Operation::read, file)) return error;
        return CloudFileSystem::read(file, limit, head, proceed);
    }
    CloudFileResult<std::vector<CloudFolderEntry>> list(const CloudPath& folder) const override {
        if (auto error = check(Operation::list, folder)) return error;
        return CloudFileSystem::list(folder);
    }
    CloudFileError makeFolders(const CloudPath& folder, mode_t mode) const override {
        if (auto error = check(Operation::makeFolders, folder)) return error;
        return CloudFileSystem::makeFolders(folder, mode);
    }
    CloudFileError write(const CloudPath& file, std::string_view bytes, mode_t mode, bool replace) const override {
        if (auto error = check(Operation::write, file)) return error;
        return CloudFileSystem::write(file, bytes, mode, replace);
    }
    int probe(const CloudPath& folder, bool forWriting) const override {
        if (const int error = fails(forWriting ? Operation::probeForWriting : Operation::probe, folder.path())) return error;
        return CloudFileSystem::probe(folder, forWriting);
    }

private:
    CloudFileError check(Operation operation, const CloudPath& path) const {
        return {fails(operation, path.path()), path.path().string()};
    }
};

// Counts what is read of the files `counts` picks: the files opened and read
// (in part or whole), and the bytes that came back; and the looks at what it
// picks (statuses and listings, whatever they found).
class CountingFileSystem : public CloudFileSystem {
public:
    struct Reads {
        std::size_t files = 0;
        std::size_t bytes = 0;
        std::size_t looks = 0;
    };
    explicit CountingFileSystem(std::function<bool(const std::filesystem::path&)> counts) : counts_(std::move(counts)) {}

    CloudFileResult<std::string> read(const CloudPath& file, std::size_t limit, std::size_t head,
                                      const HeadCheck& proceed) const override {
        auto bytes = CloudFileSystem::read(file, limit, head, proceed);
        if (bytes && counts_(file.path())) {
            std::lock_guard lock(mutex_);
            reads_.files += 1;
            reads_.bytes += bytes->size();
        }
        return bytes;
    }
    CloudEntryStatus status(const CloudPath& path) const override {
        look(path);
        return CloudFileSystem::status(path);
    }
    CloudFileResult<std::vector<CloudFolderEntry>> list(const CloudPath& folder) const override {
        look(folder);
        return CloudFileSystem::list(folder);
    }
    // What was read since the last call.
    Reads take() {
        std::lock_guard lock(mutex_);
        return std::exchange(reads_, {});
    }

private:
    void look(const CloudPath& path) const {
        if (!counts_(path.path())) return;
        std::lock_guard lock(mutex_);
        reads_.looks += 1;
    }

    std::function<bool(const std::filesystem::path&)> counts_;
    mutable std::mutex mutex_;
    mutable Reads reads_;
};

// A wall clock a test moves on instead of waiting for change times to
// settle: what the container and its writer judge by reads it.
class TestClock {
public:
    CloudClock clock() const {
        return [offset = offset_] { return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset->load()); };
    }
    // As if `by` had passed.
    void advance(std::chrono::nanoseconds by) { *offset_ += by.count(); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// The inotify watches this process holds, as the kernel counts them.
inline std::size_t inotifyWatches() {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(it->path(), unreadable).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + it->path().filename().string());
        for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
    }
    return count;
}

// The warning and error lines logged while it lives.
class CloudLogCapture {
public:
    CloudLogCapture() {
        Logger::setSink([this](LogLevel level, std::string_view line) {
            std::lock_guard lock(mutex_);
            if (level >= LogLevel::warning) lines_.emplace_back(line);
        });
    }
    ~CloudLogCapture() { Logger::setSink(nullptr); }
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A container folder made ready for one account.
struct ContainerFixture {
    ScratchFolder scratch;
    std::shared_ptr<FaultyFileSystem> files = std::make_shared<FaultyFileSystem>();
    std::filesystem::path folder = scratch.path() / "Container";
    CloudContainer container{folder, std::string(kContainerID), files};
    CloudIdentity owner = CloudIdentity::create(std::string(kContainerID), folder);
    std::string device = UUID::random().lowercaseString();

    ContainerFixture() {
        container.create();
        container.registerAccount(owner);
    }
    CloudZoneID zone() const { return {owner.userRecordName(), kZoneName}; }
    CloudJournalID journal() const { return {zone(), owner.userRecordName(), device}; }
    CloudBatchFile::ZoneKeyLookup keys(const CloudIdentity& reader) const {
        return [this, &reader](std::string_view id) { return container.readingKey(zone(), id, reader); };
    }
};

// Random bytes of the file's very size put in its place, its modification
// time set back: into the file itself (what a program of the same user, or
// another machine over a network file system, can do), or as a new file
// under its name. Answers them.
inline std::string replaceBySameSize(const std::filesystem::path& file, bool inPlace) {
    struct stat before {};
    EXPECT_EQ(::lstat(file.c_str(), &before), 0);
    std::mt19937 generator(std::random_device{}());
    std::string junk(static_cast<std::size_t>(before.st_size), '\0');
    for (char& byte : junk) byte = static_cast<char>(generator());
    if (inPlace) {
        const int fd = ::open(file.c_str(), O_WRONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
        ::close(fd);
    } else {
        std::filesystem::remove(file);
        writeFileAtomically(file, junk, 0644);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return junk;
}

inline CloudRecordEntry save(std::string name, std::int64_t lamport, std::string fields = R"({"name":"a"})") {
    return {CloudRecordEntry::Kind::save, "ruleRecords", std::move(name), std::nullopt, lamport, std::move(fields)};
}
inline CloudRecordEntry deletion(std::string name, std::int64_t lamport) {
    return {CloudRecordEntry::Kind::deletion, "ruleRecords", std::move(name), std::nullopt, lamport, ""};
}

}  // namespace vyre::test
