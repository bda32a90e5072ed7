#pragma once

// One core per socket path, however many programs start it at once. Two
// locks on files beside the socket, in its own folder: the core that serves
// the path holds its core lock for its whole life, taken before anything
// else it does, and binds, renames over or removes the socket only while it
// holds it; a launcher holds the launch lock while it decides whether to
// start a core, so launchers started together start one and the others wait
// for its socket.
//
// The kernel holds them (open-file-description locks): one ends with the
// last descriptor of its open file, so a crashed holder leaves nothing that
// blocks the next start, and the descriptor is close-on-exec, so no child
// keeps it. Unlike flock, such a lock can be looked at without being taken.

#include <optional>
#include <string>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace vyre {

class SocketLock {
public:
    enum class Kind { core, launch };

    // "<socket>.lock" for the core, "<socket>.launch.lock" for launchers.
    static std::string filePath(const std::string& socketPath, Kind kind);

    // Takes the lock without waiting; nothing while another open file holds
    // it (in this process too). Makes the socket's folder (0700) and the lock
    // file (0600) when missing; throws std::system_error when it cannot.
    static std::optional<SocketLock> tryAcquire(const std::string& socketPath, Kind kind);

    // Whether anyone holds the lock now, without taking it; false when its
    // file is not there.
    static bool isHeld(const std::string& socketPath, Kind kind);

private:
    explicit SocketLock(FileDescriptor file) : file_(std::move(file)) {}

    FileDescriptor file_;
};

}  // namespace vyre
