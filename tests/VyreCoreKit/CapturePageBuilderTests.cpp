#include <gtest/gtest.h>

#include "VyreCoreKit/Wire/CapturePageBuilder.hpp"
#include "WireSamples.hpp"

namespace vyre::testing {
namespace {

// A transaction whose bodies count `size` bytes.
TrafficBodies transactionOf(std::int64_t sequenceNumber, std::size_t size) {
    TrafficBodies bodies;
    bodies.row.sequenceNumber = sequenceNumber;
    bodies.requestBody = SharedBytes(std::string(size, 'x'));
    return bodies;
}

// Fills one page from `sizes` (sequence numbers 1, 2, ...) as the core does.
CoreReply::CapturePage page(const std::vector<std::size_t>& sizes, std::int64_t budget) {
    CapturePageBuilder builder(budget);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (!builder.takesMore()) return std::move(builder).finish(true);
        builder.append(transactionOf(static_cast<std::int64_t>(i + 1), sizes[i]));
    }
    return std::move(builder).finish(false);
}

TEST(CapturePageBuilder, EndsThePageOnceTheBudgetIsReachedAndNamesTheNextCursor) {
    struct Case {
        std::string name;
        std::vector<std::size_t> sizes;
        std::size_t count;
        std::optional<std::int64_t> next;
    };
    const std::vector<Case> cases = {
        {"nothing after the cursor", {}, 0, std::nullopt},
        {"all within the budget", {3, 3, 3}, 3, std::nullopt},
        {"budget reached exactly", {5, 5, 1}, 2, 2},
        {"passed by the last one taken", {4, 7, 1}, 2, 2},
        {"first alone over the budget, more follow", {50, 1}, 1, 1},
        {"first alone over the budget, last one", {50}, 1, std::nullopt},
        {"budget reached by the last transaction", {5, 5}, 2, std::nullopt},
        {"empty bodies never fill it", {0, 0, 0}, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = page(c.sizes, 10);
        EXPECT_EQ(result.transactions.size(), c.count);
        EXPECT_EQ(result.next, c.next);
    }
}

TEST(CapturePageBuilder, CountsEveryBodyAndWebSocketPayloadAgainstTheDefaultBudget) {
    EXPECT_EQ(CoreProtocol::capturePageByteBudget, 32 * 1024 * 1024);
    CapturePageBuilder builder;
    TrafficBodies bodies = sampleBodies();  // 23 + 12 + 0 + 3 body bytes
    builder.append(bodies);
    EXPECT_TRUE(builder.takesMore());

    CapturePageBuilder full(bodies.byteCount());
    full.append(bodies);
    EXPECT_FALSE(full.takesMore());
    EXPECT_EQ(std::move(full).finish(true).next, 42);
}

}  // namespace
}  // namespace vyre::testing
