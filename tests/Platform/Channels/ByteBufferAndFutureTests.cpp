#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <thread>

#include "ChannelTestSupport.hpp"
#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/Processors.hpp"

using namespace vyre;
using namespace vyre::testing;

TEST(ByteBufferTest, SlicesShareStorageAndWritesCopyOnlyWhenShared) {
    ByteBuffer buffer("hello, world");
    auto slice = buffer.readSlice(5);
    EXPECT_EQ(slice.readableView(), "hello");
    EXPECT_EQ(buffer.readableView(), ", world");
    EXPECT_TRUE(slice.sharesStorageWith(buffer));

    // Writing to a shared buffer leaves the other views untouched.
    buffer.writeString("!");
    EXPECT_EQ(buffer.readableView(), ", world!");
    EXPECT_EQ(slice.readableView(), "hello");
    EXPECT_FALSE(slice.sharesStorageWith(buffer));

    // A buffer that is the only owner grows in place.
    auto owned = ByteBuffer::allocate(64);
    owned.writeString("abc");
    const auto* before = owned.readPointer();
    owned.writeString("def");
    EXPECT_EQ(owned.readPointer(), before);
    EXPECT_EQ(owned.readableView(), "abcdef");
}

TEST(ByteBufferTest, CopiesAreIndependentViews) {
    ByteBuffer original("0123456789");
    ByteBuffer copy = original;
    copy.moveReaderIndex(4);
    EXPECT_EQ(original.readableBytes(), 10u);
    EXPECT_EQ(copy.readableView(), "456789");
    auto* bytes = copy.mutableReadPointer();  // shared: copies first
    bytes[0] = 'X';
    EXPECT_EQ(copy.readableView(), "X56789");
    EXPECT_EQ(original.readableView(), "0123456789");
}

TEST(ByteBufferTest, IntegersAreBigEndianAndBoundsAreChecked) {
    ByteBuffer buffer;
    buffer.writeInteger<std::uint16_t>(0x1234);
    buffer.writeInteger<std::uint64_t>(0x0102030405060708ull);
    EXPECT_EQ(buffer.readableBytes(), 10u);
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer.readInteger<std::uint16_t>(), 0x1234);
    EXPECT_EQ(buffer.getInteger<std::uint64_t>(0), 0x0102030405060708ull);
    EXPECT_EQ(buffer.getInteger<std::uint64_t>(1), std::nullopt);
    EXPECT_THROW(buffer.slice(4, 5), std::out_of_range);
    EXPECT_THROW(buffer.moveReaderIndex(9), std::out_of_range);
}

TEST(ByteBufferTest, DiscardReadBytesReclaimsTheFront) {
    auto buffer = ByteBuffer::allocate(16);
    buffer.writeString("0123456789");
    buffer.moveReaderIndex(8);
    buffer.discardReadBytes();
    EXPECT_EQ(buffer.readerIndex(), 0u);
    EXPECT_EQ(buffer.readableView(), "89");
    EXPECT_GE(buffer.writableBytes(), 14u);
}

TEST(ByteBufferTest, AnEventLoopReusesAFreedReadStorageButNeverOneStillShared) {
    auto group = EventLoopGroup::make(1);
    auto result = group->next().submit([] {
        constexpr std::size_t size = ByteBuffer::largestKeptCapacity;
        std::vector<std::string> faults;
        auto first = ByteBuffer::allocate(size);
        first.writeString(std::string(size, 'a'));
        const auto* firstBytes = first.readPointer();
        // A slice still queued somewhere keeps the storage out of reuse.
        auto queued = first.slice(0, 10);
        first = ByteBuffer();
        auto second = ByteBuffer::allocate(size);
        second.writeString(std::string(size, 'b'));
        if (second.readPointer() == firstBytes) faults.push_back("a storage still shared was handed out again");
        if (queued.readableView() != std::string(10, 'a')) faults.push_back("the queued bytes changed");
        // Once its last view is gone, the next buffer of that size takes it.
        queued = ByteBuffer();
        auto third = ByteBuffer::allocate(size);
        if (third.readPointer() != firstBytes) faults.push_back("a freed storage was not reused");
        // Other sizes come from the heap as before.
        third = ByteBuffer();
        auto odd = ByteBuffer::allocate(size - 1);
        if (odd.readPointer() == firstBytes) faults.push_back("an odd size took a kept storage");
        return faults;
    });
    EXPECT_EQ(waitFor(result), std::vector<std::string>{});
    group->syncShutdownGracefully();
}

namespace {

// Whether some mapping of this process holds the address.
bool isMapped(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto dash = line.find('-');
        const auto start = std::stoull(line.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16);
        if (at >= start && at < end) return true;
    }
    return false;
}

}  // namespace

// A large body held a while and then dropped goes back to the system at
// once, whatever the allocator did with the large blocks before it (freeing
// one makes it keep the next of that size in its own heap).
TEST(ByteBufferTest, ALargeStorageIsGivenBackWhenItsLastBufferGoesAndGrowsWithItsBytesKept) {
    const std::string part(ByteBuffer::smallestMappedCapacity, 'p');
    ByteBuffer::allocate(16 * ByteBuffer::smallestMappedCapacity) = ByteBuffer();
    auto body = ByteBuffer::allocate(ByteBuffer::smallestMappedCapacity);
    for (int count = 0; count < 6; ++count) body.writeString(part);
    auto slice = body.slice(body.readableBytes() - 3, 3);
    EXPECT_EQ(body.readableBytes(), 6 * part.size());
    EXPECT_EQ(body.readableView(), std::string(6 * part.size(), 'p'));
    const void* bytes = body.readPointer();
    ASSERT_TRUE(isMapped(bytes));
    body = ByteBuffer();
    EXPECT_TRUE(isMapped(bytes)) << "a slice still holds it";
    EXPECT_EQ(slice.readableView(), "ppp");
    slice = ByteBuffer();
    EXPECT_FALSE(isMapped(bytes));
}

class FutureTest : public ::testing::Test {
protected:
    std::shared_ptr<EventLoopGroup> group = EventLoopGroup::make(1);
    EventLoop& loop = group->next();
    void TearDown() override { group->syncShutdownGracefully(); }
};

TEST_F(FutureTest, CallbacksRunOnTheLoopWhenCompletedFromAnotherThread) {
    auto promise = loop.makePromise<int>();
    std::promise<std::pair<int, bool>> seen;
    promise.future().whenSuccess([&](int value) { seen.set_value({value, loop.inEventLoop()}); });
    std::thread([promise] { promise.succeed(42); }).join();
    auto [value, onLoop] = seen.get_future().get();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(onLoop);
}

TEST_F(FutureTest, FirstCompletionWinsAndMapPropagatesErrors) {
    auto promise = loop.makePromise<int>();
    auto doubled = promise.future().map([](int v) { return v * 2; });
    auto chained = doubled.flatMap([this](int v) { return loop.makeSucceededFuture(std::to_string(v)); });
    promise.succeed(21);
    promise.fail(std::runtime_error("ignored"));
    EXPECT_EQ(waitFor(chained), "42");

    auto failing = loop.makePromise<int>();
    auto mapped = failing.future().map([](int v) { return v + 1; });
    failing.fail(std::runtime_error("boom"));
    auto error = waitForFailure(mapped);
    EXPECT_EQ(describeError(error), "boom");
}

TEST_F(FutureTest, WhenAllSucceedFailsWithTheFirstFailure) {
    auto a = loop.makePromise<void>();
    auto b = loop.makePromise<void>();
    auto all = whenAllSucceed({a.future(), b.future()}, loop);
    a.succeed();
    b.fail(std::runtime_error("second"));
    EXPECT_EQ(describeError(waitForFailure(all)), "second");
    EXPECT_NO_THROW(waitFor(whenAllSucceed({}, loop)));
}

TEST_F(FutureTest, MainThreadCoroutineAwaitsALoopFuture) {
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    auto future = loop.submit([] { return std::string("from the loop"); });
    std::string received;
    bool ranOnMain = false;
    // The closure outlives the coroutine that refers to its captures.
    auto body = [&]() -> Task<void> {
        received = co_await future.get();
        ranOnMain = MainExecutor::shared().isCurrent();
    };
    spawnOnMain(body());
    ASSERT_TRUE(main.runUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received, "from the loop");
    EXPECT_TRUE(ranOnMain);
}

TEST_F(FutureTest, ScheduledTasksRunLaterUnlessCancelled) {
    Signal signal;
    std::vector<int> ran;
    auto cancelled = loop.scheduleTask(std::chrono::milliseconds(1), [&] { signal.update([&] { ran.push_back(1); }); });
    cancelled.cancel();
    loop.scheduleTask(std::chrono::milliseconds(5), [&] { signal.update([&] { ran.push_back(2); }); });
    ASSERT_TRUE(signal.waitUntil([&] { return !ran.empty(); }));
    // The cancelled task was due first; it never ran.
    std::lock_guard lock(signal.mutex());
    EXPECT_EQ(ran, std::vector<int>{2});
}

TEST(EventLoopGroupTest, OneLoopPerUsableProcessorAndTasksRunInOrder) {
    auto group = EventLoopGroup::make();
    EXPECT_EQ(group->size(), activeProcessorCount());
    auto& loop = group->next();
    Signal signal;
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) loop.execute([&, i] { signal.update([&] { order.push_back(i); }); });
    ASSERT_TRUE(signal.waitUntil([&] { return order.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    group->syncShutdownGracefully();
    // A loop that has ended drops new work instead of running it.
    bool ran = false;
    loop.execute([&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(EventLoopGroupTest, AGracefulShutdownHoldsTheGroupUntilItHasEnded) {
    auto group = EventLoopGroup::make(2);
    std::weak_ptr<EventLoopGroup> weak = group;
    auto groupAliveAtTheEnd = std::make_shared<std::promise<bool>>();
    auto ended = groupAliveAtTheEnd->get_future();
    group->shutdownGracefully([weak, groupAliveAtTheEnd](std::exception_ptr error) {
        groupAliveAtTheEnd->set_value(!error && !weak.expired());
    });
    group.reset();  // the caller lets go at once
    ASSERT_EQ(ended.wait_for(kTestTimeout), std::future_status::ready);
    EXPECT_TRUE(ended.get());
}
