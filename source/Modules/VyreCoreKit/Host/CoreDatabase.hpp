#pragma once

// The core's one database writer, opened on first use and then kept: the
// storage service, the Space access and the workspace writes all share it.
// A failed open is passed on to that caller and tried again by the next.
//
// writer() may be called from any thread but blocks while the database opens
// and migrates (the lock is held meanwhile, so other callers wait for the
// same open); main-thread code awaits openedWriter(), which opens on a
// thread of its own.

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"

namespace vyre {

class BlockingTaskPool;

// Held by shared pointer: an open in progress keeps it alive.
class CoreDatabase : public std::enable_shared_from_this<CoreDatabase> {
public:
    using Open = std::function<std::shared_ptr<DatabasePool>()>;

    explicit CoreDatabase(Open open);
    // "Vyre.sqlite" in the data folder, migrated, never erased on a schema
    // change, with `sync` attached to every connection.
    static std::shared_ptr<CoreDatabase> standard(
        std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard());
    ~CoreDatabase();
    CoreDatabase(const CoreDatabase&) = delete;
    CoreDatabase& operator=(const CoreDatabase&) = delete;

    // The writer, or the open failure thrown.
    std::shared_ptr<DatabasePool> writer();
    // The same without blocking the caller's executor.
    Task<std::shared_ptr<DatabasePool>> openedWriter();

    // The writer the core writes the workspace with itself: nothing while
    // "core.ownsDatabase" is off, or when the database does not open (the
    // next call tries again). The core's sync gates it first (main.cpp).
    Task<std::shared_ptr<DatabasePool>> workspaceWriter(bool ownsDatabase);

private:
    Open open_;
    std::mutex mutex_;
    std::shared_ptr<DatabasePool> opened_;
    std::unique_ptr<BlockingTaskPool> opener_;
};

}  // namespace vyre
