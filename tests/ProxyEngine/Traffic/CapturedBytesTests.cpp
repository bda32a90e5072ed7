#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "ProxyEngine/Traffic/CapturedBytes.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

using namespace vyre;

namespace {

// Whether the page holding `address` is still mapped.
bool isMapped(const void* address) {
    auto page = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t(4095);
    unsigned char resident = 0;
    return ::mincore(reinterpret_cast<void*>(page), 1, &resident) == 0 || errno != ENOMEM;
}

// Whether the memory at `address`, which held `byte` (not zero), went back to
// the system: unmapped, or mapped afresh, zeroed, by a block made ahead since.
bool givenBack(const char* address, char byte) {
    return !isMapped(address) || *static_cast<const volatile char*>(address) != byte;
}

}  // namespace

TEST(SharedBytesBuilder, SharedBytesStayAsSharedWhileMoreArrives) {
    const struct {
        std::size_t reserved;  // 0: none
        std::size_t appended;
    } cases[] = {{0, 3'000}, {10, 3'000}, {100'000, 3'000}, {0, 3'000'000}, {3'000'000, 3'000'000}};
    for (const auto& c : cases) {
        SharedBytesBuilder builder;
        if (c.reserved) builder.reserve(c.reserved);
        std::string expected;
        std::vector<SharedBytes> published;
        for (std::size_t i = 0; expected.size() < c.appended; ++i) {
            const std::string part(97 + i % 13, char('a' + i % 26));
            builder.append(part);
            expected += part;
            if (i % 7 == 0) published.push_back(builder.share());
        }
        for (const auto& bytes : published) {
            EXPECT_EQ(bytes.view(), std::string_view(expected).substr(0, bytes.size())) << c.reserved << " " << c.appended;
        }
        const auto whole = builder.take();
        EXPECT_EQ(whole.view(), expected);
        EXPECT_TRUE(builder.empty());
        EXPECT_TRUE(builder.share().empty());
    }
}

TEST(SharedBytesBuilder, AReservedBodyIsNeverMoved) {
    SharedBytesBuilder builder;
    builder.reserve(65'536);
    builder.append(std::string(1'000, 'x'));
    const auto first = builder.share();
    builder.append(std::string(64'536, 'y'));
    const auto whole = builder.take();
    EXPECT_EQ(first.data(), whole.data());
    EXPECT_EQ(whole.size(), 65'536u);
    EXPECT_EQ(first.view(), std::string(1'000, 'x'));
}

// Bytes captured on one thread and freed on another; memory goes back to the
// system once the last bytes of a block are freed, and not before.
TEST(CapturedBytes, MemoryIsGivenBackWhenItsLastBytesAreFreed) {
    std::vector<std::shared_ptr<char>> small;
    std::shared_ptr<char> large;
    std::thread capturing([&] {
        for (int i = 0; i < 100; ++i) {  // more than one block's worth
            small.push_back(allocateCapturedBytes(64 * 1024));
            std::fill_n(small.back().get(), 64 * 1024, char(i + 1));
        }
        large = allocateCapturedBytes(5 * 1024 * 1024);
        std::fill_n(large.get(), 5 * 1024 * 1024, 'L');
    });
    capturing.join();
    const char* firstAddress = small.front().get();
    const char* largeAddress = large.get();
    auto kept = small.front();
    small.erase(small.begin(), small.begin() + 40);  // the first block's storages and more
    ASSERT_TRUE(isMapped(firstAddress));
    EXPECT_EQ(kept.get()[64 * 1024 - 1], char(1));
    kept.reset();
    EXPECT_TRUE(givenBack(firstAddress, char(1)));
    EXPECT_EQ(large.get()[5 * 1024 * 1024 - 1], 'L');
    large.reset();
    EXPECT_TRUE(givenBack(largeAddress, 'L'));
    for (std::size_t i = 0; i < small.size(); ++i) EXPECT_EQ(small[i].get()[0], char(i + 41));
}

// Bodies released while the records carved beside them stay (the capture's
// memory budget) give their memory back: records never share their blocks.
TEST(CapturedBytes, BodiesFreedWhileRecordsStayGiveTheirMemoryBack) {
    std::vector<std::shared_ptr<char>> bodies;
    std::vector<void*> records;
    std::thread capturing([&] {
        for (int i = 0; i < 100; ++i) {  // interleaved as a capture makes them
            records.push_back(allocateCapturedMemory(512));
            bodies.push_back(allocateCapturedBytes(64 * 1024));
            std::fill_n(bodies.back().get(), 64 * 1024, 'B');
        }
    });
    capturing.join();
    const char* first = bodies.front().get();
    bodies.clear();
    EXPECT_TRUE(givenBack(first, 'B'));
    for (void* record : records) releaseCapturedMemory(record);
}

// Several event loops capturing at once, each through many blocks (more than
// are made ahead for them): every storage is its own, none overlaps another,
// and the bytes written stay as written.
TEST(CapturedBytes, StoragesCarvedOnManyThreadsAtOnceNeverOverlap) {
    constexpr int threadCount = 4;
    constexpr int perThread = 150;  // about five blocks each
    constexpr std::size_t size = 64 * 1024;
    std::vector<std::vector<std::shared_ptr<char>>> captured(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                captured[t].push_back(allocateCapturedBytes(size));
                std::fill_n(captured[t].back().get(), size, char(t * perThread + i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<const char*> starts;
    for (int t = 0; t < threadCount; ++t) {
        for (int i = 0; i < perThread; ++i) {
            const char* bytes = captured[t][i].get();
            const char expected = char(t * perThread + i);
            ASSERT_EQ(bytes[0], expected) << t << " " << i;
            ASSERT_EQ(bytes[size / 2], expected) << t << " " << i;
            ASSERT_EQ(bytes[size - 1], expected) << t << " " << i;
            starts.push_back(bytes);
        }
    }
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(std::size_t(starts[i] - starts[i - 1]), size);
}

// The header lists a capture keeps: made on the capturing thread in captured
// memory with their shared storage, freed on another; a copy is the
// copier's, on the heap; the memory goes back once the last list is freed.
TEST(CapturedBytes, KeptHeaderListsLiveInCapturedMemoryAndTheirCopiesOnTheHeap) {
    const std::string longValue(40, 'v');  // not held in place by the string
    std::vector<Shared<HeaderPairs>> lists;
    std::thread capturing([&] {
        for (int i = 0; i < 20'000; ++i) {  // several blocks' worth
            HeaderPairs headers(capturedMemoryResource());
            headers.reserve(3);
            headers.push_back({"Host", "example.test"});
            headers.push_back({"X-Long", longValue});
            headers.push_back({"X-Index", std::to_string(i)});
            lists.push_back(makeCapturedShared(std::move(headers)));
        }
    });
    capturing.join();
    EXPECT_EQ(lists.front()->get_allocator().resource(), capturedMemoryResource());
    const HeaderPairs copy = *lists.front();
    EXPECT_EQ(copy.get_allocator().resource(), std::pmr::get_default_resource());
    EXPECT_EQ(copy, (HeaderPairs{{"Host", "example.test"}, {"X-Long", longValue}, {"X-Index", "0"}}));

    const HeaderPair* firstArray = lists.front()->data();
    auto kept = lists.front();
    lists.erase(lists.begin(), lists.begin() + 10'000);  // the first block's lists and more
    ASSERT_TRUE(isMapped(firstArray));
    EXPECT_EQ(kept->back().value, "0");
    kept = Shared<HeaderPairs>();
    EXPECT_FALSE(isMapped(firstArray));
    for (std::size_t i = 0; i < lists.size(); ++i) {
        ASSERT_EQ(lists[i]->size(), 3u);
        EXPECT_EQ((*lists[i])[1].value, longValue);
        EXPECT_EQ((*lists[i])[2].value, std::to_string(i + 10'000));
    }
}
