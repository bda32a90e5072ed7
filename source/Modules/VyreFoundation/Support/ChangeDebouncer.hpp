#pragma once

// Runs an action once a burst of changes under one key has gone quiet: each
// schedule under a key cancels the one still waiting there and starts the
// delay again, so only the last of a burst runs. Keys are the caller's texts;
// one debouncer serves many subjects. Main thread only; actions run there.
//
//     debouncer.schedule("rule:" + id, std::chrono::seconds(1), [=] { save(id); });

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/Foundation/Async.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"

namespace vyre {

class ChangeDebouncer {
public:
    explicit ChangeDebouncer(std::shared_ptr<SleepClock> clock = SleepClock::continuous());
    // Waiting actions still run after the debouncer is gone.
    ~ChangeDebouncer() = default;
    ChangeDebouncer(const ChangeDebouncer&) = delete;
    ChangeDebouncer& operator=(const ChangeDebouncer&) = delete;

    // The action runs on a later turn of the main thread once `delay` has
    // passed without another schedule or a cancel under the key.
    void schedule(std::string key, SleepClock::Duration delay, std::function<void()> action);
    // Drops the waiting action of the key, if any.
    void cancel(std::string_view key);
    bool isWaiting(std::string_view key) const;

private:
    struct Waiting {
        std::shared_ptr<bool> cancelled;  // read by the task when it wakes
        TaskHandle task;
    };
    using Table = std::unordered_map<std::string, Waiting>;

    std::shared_ptr<SleepClock> clock_;
    std::shared_ptr<Table> tasks_ = std::make_shared<Table>();
};

}  // namespace vyre
