#pragma once

// A whole capture sent to the core in pages. The sender splits the
// transactions into pages of at most 500 transactions and 32 MiB of body and
// payload bytes (a larger transaction travels alone), sends every page but
// the last as `captureStageSnapshot`, then the last with
// `captureSaveSnapshot` and the number of transactions staged before it.
// The core keeps the staged pages per run here until the save joins them
// with the last page; pages never saved are dropped `lifetime` after the
// newest of them arrived. A save whose count does not match what is staged
// fails and drops the run's pages, so a retry sends every page again.
//
// Thread-safe: the table is guarded by its own mutex, never held while
// anything waits. Each staged page starts one expiry task on `executor`
// (the shared worker pool unless given), sleeping on `clock`; tasks hold the table weakly and do nothing once it is
// gone.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"

namespace vyre {

class CaptureStore;

inline constexpr std::int64_t snapshotPageByteLimit = 33'554'432;
inline constexpr std::int64_t snapshotPageTransactionLimit = 500;

// The transactions in order, cut into pages before a transaction that would
// take a page past `maxBytes` (a page that sums exactly to it still takes
// it) or that finds the page full; no page is empty.
std::vector<std::vector<TrafficBodies>> snapshotPages(std::vector<TrafficBodies> transactions, std::int64_t maxBytes,
                                                      std::int64_t maxTransactions);

class StagedSnapshots : public std::enable_shared_from_this<StagedSnapshots> {
public:
    struct Pages {
        std::vector<TrafficBodies> transactions;  // every page staged so far, in arrival order
        std::int64_t page = 0;                     // pages staged; identifies the newest
    };

    static constexpr SleepClock::Duration standardLifetime = std::chrono::seconds(60);

    static std::shared_ptr<StagedSnapshots> make(SleepClock::Duration lifetime = standardLifetime,
                                                 std::shared_ptr<SleepClock> clock = SleepClock::continuous(),
                                                 std::optional<asio::any_io_executor> executor = std::nullopt);

    // Appends the page to the run's entry and starts its expiry.
    void stage(std::vector<TrafficBodies> page, const UUID& run);
    // Removes and returns the run's entry.
    std::optional<Pages> take(const UUID& run);
    bool isStaged(const UUID& run) const;

    // The save of a paged capture: takes the run's staged transactions (none
    // without an entry); when they are not `staged` in number, fails with
    // StoreUnavailable (the capture did not all arrive); else saves the run
    // with them followed by `lastPage`, rebuilt into transactions, through
    // `store` (which has no route).
    void save(const CaptureRunRecord& run, std::vector<TrafficBodies> lastPage, std::optional<std::int64_t> bodyLimit,
              std::int64_t staged, const CaptureStore& store);

    StagedSnapshots(const StagedSnapshots&) = delete;
    StagedSnapshots& operator=(const StagedSnapshots&) = delete;

private:
    StagedSnapshots(SleepClock::Duration lifetime, std::shared_ptr<SleepClock> clock, asio::any_io_executor executor);
    // Drops the run's entry unless a newer page came.
    void expire(const UUID& run, std::int64_t page);

    const SleepClock::Duration lifetime_;
    const std::shared_ptr<SleepClock> clock_;
    const asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::unordered_map<UUID, Pages> staged_;
};

}  // namespace vyre
