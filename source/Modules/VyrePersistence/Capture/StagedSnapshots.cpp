#include "VyrePersistence/Capture/StagedSnapshots.hpp"

#include "Platform/Foundation/WorkerPool.hpp"
#include "VyrePersistence/Capture/CaptureStore.hpp"
#include "VyrePersistence/Commands/StoreFailure.hpp"

namespace vyre {

std::vector<std::vector<TrafficBodies>> snapshotPages(std::vector<TrafficBodies> transactions, std::int64_t maxBytes,
                                                      std::int64_t maxTransactions) {
    std::vector<std::vector<TrafficBodies>> pages;
    std::vector<TrafficBodies> page;
    std::int64_t bytes = 0;
    for (auto& transaction : transactions) {
        const std::int64_t size = transaction.byteCount();
        const bool full = static_cast<std::int64_t>(page.size()) >= maxTransactions;
        // Written so that no sum can overflow: `bytes` never exceeds the limit
        // unless one transaction alone does.
        if (!page.empty() && (size > maxBytes - bytes || full)) {
            pages.push_back(std::move(page));
            page.clear();
            bytes = 0;
        }
        page.push_back(std::move(transaction));
        bytes += size;
    }
    if (!page.empty()) pages.push_back(std::move(page));
    return pages;
}

std::shared_ptr<StagedSnapshots> StagedSnapshots::make(SleepClock::Duration lifetime, std::shared_ptr<SleepClock> clock,
                                                       std::optional<asio::any_io_executor> executor) {
    return std::shared_ptr<StagedSnapshots>(new StagedSnapshots(
        lifetime, std::move(clock), executor ? std::move(*executor) : asio::any_io_executor(WorkerPool::shared().executor())));
}

StagedSnapshots::StagedSnapshots(SleepClock::Duration lifetime, std::shared_ptr<SleepClock> clock,
                                 asio::any_io_executor executor)
    : lifetime_(lifetime), clock_(std::move(clock)), executor_(std::move(executor)) {}

void StagedSnapshots::stage(std::vector<TrafficBodies> page, const UUID& run) {
    std::int64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        Pages& entry = staged_[run];
        entry.transactions.insert(entry.transactions.end(), std::make_move_iterator(page.begin()),
                                  std::make_move_iterator(page.end()));
        number = ++entry.page;
    }
    const std::weak_ptr<StagedSnapshots> table = weak_from_this();
    const auto deadline = clock_->now() + lifetime_;
    spawn(executor_, [table, clock = clock_, deadline, run, number]() -> Task<void> {
        try {
            co_await clock->sleep(deadline);
        } catch (...) {
            // Cut short: the entry expires all the same.
        }
        if (const auto staged = table.lock()) staged->expire(run, number);
    });
}

std::optional<StagedSnapshots::Pages> StagedSnapshots::take(const UUID& run) {
    std::lock_guard lock(mutex_);
    const auto found = staged_.find(run);
    if (found == staged_.end()) return std::nullopt;
    Pages pages = std::move(found->second);
    staged_.erase(found);
    return pages;
}

bool StagedSnapshots::isStaged(const UUID& run) const {
    std::lock_guard lock(mutex_);
    return staged_.contains(run);
}

void StagedSnapshots::expire(const UUID& run, std::int64_t page) {
    std::lock_guard lock(mutex_);
    const auto found = staged_.find(run);
    if (found != staged_.end() && found->second.page == page) staged_.erase(found);
}

void StagedSnapshots::save(const CaptureRunRecord& run, std::vector<TrafficBodies> lastPage,
                           std::optional<std::int64_t> bodyLimit, std::int64_t staged, const CaptureStore& store) {
    std::vector<TrafficBodies> bodies;
    if (auto pages = take(run.id)) bodies = std::move(pages->transactions);
    if (static_cast<std::int64_t>(bodies.size()) != staged)
        throw StoreUnavailable(std::string(StoreUnavailable::incompleteCapture));
    bodies.insert(bodies.end(), std::make_move_iterator(lastPage.begin()), std::make_move_iterator(lastPage.end()));
    std::vector<std::shared_ptr<HttpTransaction>> transactions;
    transactions.reserve(bodies.size());
    for (const auto& transaction : bodies) transactions.push_back(HttpTransaction::fromBodies(transaction));
    store.saveSnapshot(run, transactions, bodyLimit);
}

}  // namespace vyre
