#include "VyreFoundation/Support/ChangeDebouncer.hpp"

namespace vyre {

ChangeDebouncer::ChangeDebouncer(std::shared_ptr<SleepClock> clock) : clock_(std::move(clock)) {}

void ChangeDebouncer::schedule(std::string key, SleepClock::Duration delay, std::function<void()> action) {
    VYRE_ASSERT_MAIN();
    cancel(key);
    auto cancelled = std::make_shared<bool>(false);
    const auto deadline = clock_->now() + delay;
    auto task = spawnOnMain([weakTasks = std::weak_ptr<Table>(tasks_), clock = clock_, key, deadline, cancelled,
                             action = std::move(action)]() -> Task<void> {
        try {
            co_await clock->sleep(deadline);
        } catch (const asio::system_error&) {
            // Cancelled: the flag below says so.
        }
        if (*cancelled) co_return;
        action();
        // Only this task's own entry goes: a schedule made by the action
        // under the same key stays reachable.
        if (const auto tasks = weakTasks.lock()) {
            const auto found = tasks->find(key);
            if (found != tasks->end() && found->second.cancelled == cancelled) tasks->erase(found);
        }
    });
    (*tasks_)[std::move(key)] = Waiting{std::move(cancelled), std::move(task)};
}

void ChangeDebouncer::cancel(std::string_view key) {
    VYRE_ASSERT_MAIN();
    const auto found = tasks_->find(std::string(key));
    if (found == tasks_->end()) return;
    *found->second.cancelled = true;
    found->second.task.cancel();
    tasks_->erase(found);
}

bool ChangeDebouncer::isWaiting(std::string_view key) const { return tasks_->contains(std::string(key)); }

}  // namespace vyre
