#include <gtest/gtest.h>

#include <sched.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Processors.hpp"
#include "Platform/Foundation/UUID.hpp"

using namespace vyre;
namespace fs = std::filesystem;

namespace {

// A cgroup file system laid out under a folder of the test: files by their
// path below it, and mount-info lines whose mount points are below it too.
struct CgroupFolders {
    fs::path root = fs::temp_directory_path() / ("vyre-cgroups-" + UUID::random().uuidString());
    explicit CgroupFolders(const std::map<std::string, std::string>& files) {
        for (const auto& [path, text] : files) {
            fs::create_directories((root / path).parent_path());
            std::ofstream(root / path) << text;
        }
    }
    ~CgroupFolders() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

}  // namespace

TEST(ProcessorsTest, TheSmallestQuotaOfTheCgroupAndThoseAboveItRoundedUp) {
    struct Case {
        std::string label;
        std::map<std::string, std::string> files;
        // Mount lines as (cgroup root, mount point below the folder, type, super options).
        std::vector<std::array<std::string, 4>> mounts;
        std::string cgroups;
        std::optional<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"v2: the quota of a parent, rounded up",
         {{"unified/app/cpu.max", "150000 100000\n"}, {"unified/app/core/cpu.max", "max 100000\n"}},
         {{"/", "unified", "cgroup2", "rw"}},
         "0::/app/core\n",
         2},
        {"v2: the smallest of several",
         {{"unified/cpu.max", "400000 100000\n"}, {"unified/a/cpu.max", "100000 100000\n"},
          {"unified/a/b/cpu.max", "300000 100000\n"}},
         {{"/", "unified", "cgroup2", "rw"}},
         "0::/a/b\n",
         1},
        {"v2: no quota anywhere",
         {{"unified/a/cpu.max", "max 100000\n"}},
         {{"/", "unified", "cgroup2", "rw"}},
         "0::/a\n",
         std::nullopt},
        {"v1 beside an unlimited v2: the cpu controller's quota",
         {{"cpu,cpuacct/svc/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"},
          {"unified/svc/cpu.max", "max 100000\n"}},
         {{"/", "cpu,cpuacct", "cgroup", "rw,cpu,cpuacct"}, {"/", "unified", "cgroup2", "rw"},
          {"/", "memory", "cgroup", "rw,memory"}},
         "9:memory:/svc\n4:cpu,cpuacct:/svc\n0::/svc\n",
         3},
        {"v1 without a quota (-1)",
         {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         {{"/", "cpu", "cgroup", "rw,cpu"}},
         "3:cpu:/\n",
         std::nullopt},
        {"a container: the mount shows its own cgroup at the mount point",
         {{"cpu/cpu.cfs_quota_us", "50000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         {{"/docker/abc", "cpu", "cgroup", "rw,cpu"}},
         "3:cpu:/docker/abc\n",
         1},
        {"a mount point with a space in it",
         {{"my cgroups/x/cpu.max", "200000 100000\n"}},
         {{"/", "my\\040cgroups", "cgroup2", "rw"}},
         "0::/x\n",
         2},
        {"a controller only a memory hierarchy has is no CPU quota",
         {{"memory/cpu.cfs_quota_us", "100000\n"}, {"memory/cpu.cfs_period_us", "100000\n"}},
         {{"/", "memory", "cgroup", "rw,memory"}},
         "5:memory:/\n",
         std::nullopt},
        {"unreadable text", {{"unified/cpu.max", "lots 100000\n"}}, {{"/", "unified", "cgroup2", "rw"}}, "0::/\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CgroupFolders folders(c.files);
        std::string mountInfo = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
        for (const auto& [cgroupRoot, point, type, options] : c.mounts) {
            mountInfo += "30 25 0:26 " + cgroupRoot + " " + folders.root.string() + "/" + point +
                         " rw,nosuid shared:9 - " + type + " cgroup " + options + "\n";
        }
        EXPECT_EQ(cgroupProcessorQuota(mountInfo, c.cgroups), c.expected) << mountInfo;
    }
}

TEST(ProcessorsTest, TheActiveCountFollowsTheAffinity) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // One processor this thread may run on.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const auto pinned = activeProcessorCount();
    sched_setaffinity(0, sizeof(saved), &saved);
    EXPECT_EQ(pinned, 1u);
    EXPECT_LE(activeProcessorCount(), std::size_t(CPU_COUNT(&saved)));
}
