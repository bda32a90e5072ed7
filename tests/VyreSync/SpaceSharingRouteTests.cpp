#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "SharingWorkflow/FakeSharing.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreSync/Sharing/SpaceSharingRoute.hpp"

namespace vyre {
namespace {

using testing::SharingWorld;
using Calls = std::vector<std::string>;

// The same Space in this process's workspace and in the core's.
struct Worlds {
    Worlds() {
        MainExecutor::shared().adoptCurrentThread();
        local.add("A", SpaceAccess::personal, 0, space);
        core.add("A", SpaceAccess::owner, 2, space);
    }
    UUID space = UUID::random();
    SharingWorld local;
    SharingWorld core;
    std::shared_ptr<SpaceSharingRoute> route = std::make_shared<SpaceSharingRoute>();
    SpaceSharingClient client = SpaceSharingClient::routed(route, local.client());
};

Task<void> discard(Task<SharedBytes> task) { co_await std::move(task); }
Task<void> discardShare(Task<std::optional<SharedBytes>> task) { co_await std::move(task); }
Task<void> discardContext(Task<std::optional<SpaceSharingContext>> task) { co_await std::move(task); }
Task<void> discardIDs(Task<std::vector<UUID>> task) { co_await std::move(task); }

TEST(SpaceSharingRoute, EveryOperationGoesToTheFallbackWithoutARemoteClientAndToTheRemoteWithOne) {
    struct Case {
        const char* call;
        std::function<Task<void>(SpaceSharingClient&, const UUID&)> run;
    };
    SpaceRecord record;
    record.name = "A";
    const Case cases[] = {
        {"spaceIDs", [](SpaceSharingClient& c, const UUID&) { return discardIDs(c.spaceIDs()); }},
        {"context A", [](SpaceSharingClient& c, const UUID& id) { return discardContext(c.context(id)); }},
        {"prepareForSharing", [](SpaceSharingClient& c, const UUID&) { return c.prepareForSharing(); }},
        {"createShare A",
         [&](SpaceSharingClient& c, const UUID& id) {
             auto copy = record;
             copy.id = id;
             return discard(c.createShare(copy));
         }},
        {"existingShare A", [](SpaceSharingClient& c, const UUID& id) { return discardShare(c.existingShare(id)); }},
        {"acceptShare invitation", [](SpaceSharingClient& c, const UUID&) { return c.acceptShare(SharedBytes("invitation")); }},
        {"stopSharing A",
         [&](SpaceSharingClient& c, const UUID& id) {
             auto copy = record;
             copy.id = id;
             return c.stopSharing(copy);
         }},
        {"refreshAfterSharing", [](SpaceSharingClient& c, const UUID&) { return c.refreshAfterSharing(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        Worlds w;
        testing::runOnMain(c.run(w.client, w.space));
        EXPECT_EQ(w.local.calls, (Calls{c.call}));
        w.route->remote = w.core.client();
        testing::runOnMain(c.run(w.client, w.space));
        EXPECT_EQ(w.core.calls, (Calls{c.call}));
        EXPECT_EQ(w.local.calls.size(), 1u);
    }
}

TEST(SpaceSharingRoute, ACallKeepsTheClientItChoseWhenTheRouteChangesMeanwhile) {
    Worlds w;
    w.route->remote = w.core.client();
    w.core.gates["existingShare"].closed = true;
    std::optional<SharedBytes> share;
    auto reading = spawnOnMain([&]() -> Task<void> { share = co_await w.client.existingShare(w.space); });
    MainExecutor::shared().drain();
    w.route->remote.reset();
    const auto after = testing::runOnMain(w.client.context(w.space));
    EXPECT_EQ(after->projection.access(), SpaceAccess::personal);
    w.core.gates["existingShare"].open();
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return reading.isFinished(); }));
    EXPECT_EQ(share, SharingWorld::shareOf("A"));
    EXPECT_EQ(w.core.calls, (Calls{"existingShare A"}));
    EXPECT_EQ(w.local.calls, (Calls{"context A"}));
}

TEST(SpaceSharingRoute, TheChosenClientsResultsAndErrorsPassUnchanged) {
    Worlds w;
    w.route->remote = w.core.client();
    const auto context = testing::runOnMain(w.client.context(w.space));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->projection.access(), SpaceAccess::owner);
    w.core.failing["stopSharing"] = testing::failure("The share could not be removed.");
    SpaceRecord record;
    record.id = w.space;
    try {
        testing::runOnMain(w.client.stopSharing(record));
        ADD_FAILURE() << "stopSharing should have failed";
    } catch (const testing::SharingFailure& error) {
        EXPECT_STREQ(error.what(), "The share could not be removed.");
    }
}

TEST(SpaceSharingRoute, ARoutedCallEnteredOffTheMainThreadReadsTheRouteThere) {
    Worlds w;
    w.route->remote = w.core.client();
    asio::io_context elsewhere;
    std::vector<UUID> ids;
    std::atomic<bool> done = false;
    asio::co_spawn(elsewhere, [&]() -> Task<void> { ids = co_await w.client.spaceIDs(); },
                   [&](std::exception_ptr) { done = true; });
    std::thread thread([&] { elsewhere.run(); });
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return done.load(); }));
    thread.join();
    EXPECT_EQ(ids, (std::vector<UUID>{w.space}));
    EXPECT_EQ(w.core.calls, (Calls{"spaceIDs"}));
}

}  // namespace
}  // namespace vyre
