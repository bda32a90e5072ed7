#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/CloudWatch.hpp"
#include <thread>

namespace vyre {
namespace {

// The reports of a watch, waited for one by one.
class Reports {
public:
    CloudWatch::Callback callback() {
        return [this](CloudWatch::Reason reason, const std::filesystem::path& path) {
            std::lock_guard lock(mutex_);
            if (reason == CloudWatch::Reason::tick) ++ticks_;
            if (reason == CloudWatch::Reason::changed) paths_.push_back(path);
            changed_.notify_all();
        };
    }
    bool waitFor(const std::filesystem::path& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
        });
    }
    bool waitForTicks(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ticks_ >= count; });
    }
    bool saw(const std::string& fragment) {
        std::lock_guard lock(mutex_);
        return std::any_of(paths_.begin(), paths_.end(),
                           [&](const auto& p) { return p.string().find(fragment) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::filesystem::path> paths_;
    int ticks_ = 0;
};

TEST(CloudWatch, ReportsFilesInFoldersMadeLaterAndTicks) {
    test::ScratchFolder folder;
    const auto zone = folder.path() / "zone";
    const auto data = folder.path() / "data";
    std::filesystem::create_directories(data);
    Reports reports;
    {
        // The zone folder does not exist yet: the first tick finds it.
        CloudWatch watch({{zone, true}, {data, false}}, std::chrono::milliseconds(100), reports.callback());
        CloudFileSystem::posix()->write(data / "cloud-identity.json", "{}", 0600, true);
        EXPECT_TRUE(reports.waitFor(data / "cloud-identity.json"));

        std::filesystem::create_directories(zone / "journals");
        ASSERT_TRUE(reports.waitForTicks(2));
        std::filesystem::create_directories(zone / "journals" / "_author" / "device");
        // The new folders are watched as soon as the watch hears of them: a
        // file written in the deepest one is reported (a few tries, as the
        // watch catches up with the folders).
        bool reported = false;
        for (int i = 1; i <= 50 && !reported; ++i) {
            const auto batch = zone / "journals" / "_author" / "device" / CloudBatchFile::fileName(i);
            CloudFileSystem::posix()->write(batch, "{}", 0644, false);
            reported = reports.waitFor(batch, std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(reported);
    }
    EXPECT_FALSE(reports.saw(".tmp"));
}

}  // namespace
}  // namespace vyre
