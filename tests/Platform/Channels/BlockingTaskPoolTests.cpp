#include <gtest/gtest.h>

#include <system_error>

#include "ChannelTestSupport.hpp"
#include "Platform/Channels/Core/BlockingTaskPool.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Turns thread refusal off again however the test ends.
struct RefusedThreads {
    RefusedThreads() { BlockingTaskPool::refuseThreadsForTesting(true); }
    ~RefusedThreads() { BlockingTaskPool::refuseThreadsForTesting(false); }
};

}  // namespace

// A task that cannot have a thread is refused to its submitter, and the pool
// does not count the thread it never got: the next task starts one.
TEST(BlockingTaskPoolTest, ATaskWithoutAThreadIsRefusedAndTheNextOneRunsOnceThreadsComeBack) {
    BlockingTaskPool pool(1);
    Signal done;
    int ran = 0;
    {
        RefusedThreads refused;
        EXPECT_THROW(pool.submit([&] { done.update([&] { ran += 1; }); }), std::system_error);
    }
    pool.submit([&] { done.update([&] { ran += 10; }); });
    EXPECT_TRUE(done.waitUntil([&] { return ran != 0; }));
    EXPECT_EQ(ran, 10);
}
