#include "Platform/Foundation/WorkerPool.hpp"

#include <sched.h>
#include <unistd.h>

namespace vyre {

std::size_t activeProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

WorkerPool::WorkerPool(std::size_t threads) : threadCount_(threads), pool_(threads) {}

WorkerPool& WorkerPool::shared() {
    // At exit the pool stops taking jobs and waits for the running ones.
    static WorkerPool pool(activeProcessorCount());
    return pool;
}

}  // namespace vyre
