#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vyre {

// The processors this process may use, at least 1: its CPU affinity
// (sched_getaffinity), lowered to the CPU quota of its cgroup where one is
// set. Event loops and thread pools are sized by it, so a pinned service or a
// container's quota is not oversubscribed. (WorkerPool.hpp declares it too.)
std::size_t activeProcessorCount();

// The CPU quota, in processors (rounded up, at least 1), of the cgroup that
// `cgroups` (the text of /proc/self/cgroup) names and of every cgroup above
// it, whichever is smallest: cpu.max of a cgroup v2 hierarchy, or
// cpu.cfs_quota_us over cpu.cfs_period_us of a version 1 hierarchy with the
// cpu controller, found through `mountInfo` (the text of
// /proc/self/mountinfo). Nothing when no quota is set or none can be read.
std::optional<std::size_t> cgroupProcessorQuota(std::string_view mountInfo, std::string_view cgroups);

}  // namespace vyre
