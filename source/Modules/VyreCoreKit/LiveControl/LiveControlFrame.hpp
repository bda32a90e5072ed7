#pragma once

// What every area of the live control shares: the coordinator, the activity
// log, what the core host lends, and the Space-access service; the frame of
// a changing operation (on the main thread, one activity entry once its
// outcome is known, under the caller's display name, with the same failure
// text the caller receives); and the steps around a workspace write (the
// persistence manager or the needs-the-app answer, the Space's write access
// checked before, the write settled after).
//
// Owned by CoreLiveControl, which outlives every area; all of it is used on
// the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Platform/Database/DatabasePool.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"
#include "VyreCoreKit/Host/MCPActivityLog.hpp"
#include "VyreCoreKit/Internal/MainThread.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre {

class PersistenceManager;
class ProxyCoordinator;

class LiveControlFrame {
public:
    static constexpr std::string_view needsAppText = "This needs the Vyre app, which isn't open. Open Vyre, then try again.";

    // What the core host lends: each is asked on the main thread at every call.
    struct Accessors {
        // The stored proxy configuration to start the listener with.
        std::function<Task<ProxyConfiguration>()> configuration;
        // The workspace database for reads; nothing when there is none.
        std::function<std::shared_ptr<DatabasePool>()> database;
        // The persistence manager every workspace write goes through; nothing
        // while the app is attached or the core may not write.
        std::function<Task<std::shared_ptr<PersistenceManager>>()> writes;
        // Where recordings keep their journal; none: recordings wait in memory only.
        std::filesystem::path recordingJournal;
        // Done once what an earlier process left in the journal is written;
        // none: nothing to wait for.
        std::function<Task<void>()> journalRecovered;
        // How far a recording may fall behind, in bytes; none: the recorder's default.
        std::function<std::uint64_t()> journalLimit;
    };

    // A workspace write under way: the persistence manager, the active
    // Space, and the access its check answered (for the settle).
    struct SpaceWrite {
        std::shared_ptr<PersistenceManager> persistence;
        UUID spaceID;
        SpaceAccess access;
    };

    LiveControlFrame(std::shared_ptr<ProxyCoordinator> coordinator, std::shared_ptr<MCPActivityLog> activity,
                     Accessors accessors, std::optional<CoreSpaceAccess> spaceAccess);
    LiveControlFrame(const LiveControlFrame&) = delete;
    LiveControlFrame& operator=(const LiveControlFrame&) = delete;

    const std::shared_ptr<ProxyCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<MCPActivityLog>& activity() const { return activity_; }
    const Accessors& accessors() const { return accessors_; }

    // "Vyre CLI" for the command-line tool, the reported name otherwise, "AI client" without one.
    static std::string displayName(const ToolClient& client);

    // The frame of a changing operation: on the main thread, `operation`
    // runs and one entry follows its outcome; it fails with ControlFailure.
    template <class T, class Operation>
    Task<T> changing(ToolClient client, std::string action, Operation operation);
    // The same, its action named on the main thread first by `naming`
    // (a coroutine answering the text) from what the change touches.
    template <class T, class Naming, class Operation>
    Task<T> changingNamed(ToolClient client, Naming naming, Operation operation);

    std::shared_ptr<DatabasePool> database() const;
    Task<std::shared_ptr<PersistenceManager>> writes() const;
    // The persistence manager, or the needs-the-app failure.
    Task<std::shared_ptr<PersistenceManager>> requireWrites() const;

    // Starts a workspace write: the persistence manager (else the needs-the-app
    // failure), the active Space, and its write access checked ("The Space …
    // is read-only for you, so Vyre can't change its <subject>.").
    Task<SpaceWrite> beginWrite(std::string subject) const;
    // After the write: a shared Space that turned out read-only or unavailable
    // has its rules reloaded and the change reported as not kept.
    Task<void> settleWrite(SpaceWrite write) const;
    // Whether the user may change the Space (true without a Space-access service).
    Task<bool> canEdit(UUID spaceID) const;

private:
    void record(const ToolClient& client, std::string action, std::optional<std::string> failure);

    std::shared_ptr<ProxyCoordinator> coordinator_;
    std::shared_ptr<MCPActivityLog> activity_;
    Accessors accessors_;
    std::optional<CoreSpaceAccess> spaceAccess_;
};

// detail::onMainThread for results that have no default value (co_spawn needs one).
template <class T, class F>
Task<T> onMain(F work) {
    if constexpr (std::is_void_v<T>) {
        co_await detail::onMainThread(std::move(work));
    } else if constexpr (std::is_default_constructible_v<T>) {
        co_return co_await detail::onMainThread(std::move(work));
    } else {
        auto wrapped = [work = std::move(work)]() mutable -> Task<std::optional<T>> {
            T value = co_await work();
            co_return std::optional<T>(std::move(value));
        };
        std::optional<T> result = co_await detail::onMainThread(std::move(wrapped));
        co_return std::move(*result);
    }
}

template <class T, class Operation>
Task<T> LiveControlFrame::changing(ToolClient client, std::string action, Operation operation) {
    auto work = [this, client = std::move(client), action = std::move(action),
                 operation = std::move(operation)]() mutable -> Task<T> {
        std::string failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await operation();
                record(client, std::move(action), std::nullopt);
                co_return;
            } else {
                T value = co_await operation();
                record(client, std::move(action), std::nullopt);
                co_return value;
            }
        } catch (const ControlFailure& error) {
            failure = error.message;
        } catch (const std::exception& error) {
            // Never let a call go without its entry.
            failure = catalogMessage(error);
        }
        record(client, std::move(action), failure);
        throw ControlFailure(std::move(failure));
    };
    co_return co_await onMain<T>(std::move(work));
}

template <class T, class Naming, class Operation>
Task<T> LiveControlFrame::changingNamed(ToolClient client, Naming naming, Operation operation) {
    auto work = [this, client = std::move(client), naming = std::move(naming),
                 operation = std::move(operation)]() mutable -> Task<T> {
        std::string action = co_await naming();
        co_return co_await changing<T>(std::move(client), std::move(action), std::move(operation));
    };
    co_return co_await onMain<T>(std::move(work));
}

}  // namespace vyre
