// The replay send's race between the send and the request's time-out, on a
// clock the test moves; and the send through the coordinator's listener.

#include <gtest/gtest.h>

#include "Sending/SendingTestSupport.hpp"
#include "VyreCoreKit/Sending/ReplaySend.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre::testing {
namespace {

using namespace std::chrono_literals;

ReplayRequest replayTo(std::string url, std::chrono::nanoseconds timeout = 10s) {
    ReplayRequest request;
    request.transactionID = UUID::random();
    request.method = "GET";
    request.url = *URL::parse(url);
    request.timeout = timeout;
    return request;
}

// A sender whose answer the test gives when it wants.
struct HeldSender {
    struct State {
        std::optional<Resumer<std::optional<std::string>>> resumer;
        int calls = 0;
        bool returned = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    ReplaySend::Sender sender() const {
        return [state = state](ReplayRequest) -> Task<std::optional<std::string>> {
            ++state->calls;
            auto hold = [state](Resumer<std::optional<std::string>> resumer) { state->resumer.emplace(std::move(resumer)); };
            auto answer = co_await suspendUntilResumed<std::optional<std::string>>(std::move(hold));
            state->returned = true;
            co_return answer;
        };
    }
    void answer(std::optional<std::string> failure) const { state->resumer->resume(std::move(failure)); }
};

TEST(ReplaySend, TheSendersAnswerBeforeTheTimeOutDecides) {
    struct Case {
        std::optional<std::string> failure;
        std::optional<std::string> thrown;
    };
    for (const auto& c : {Case{std::nullopt, std::nullopt},
                          Case{std::string("Could not connect to the server."),
                               std::string("Vyre couldn't send the request: Could not connect to the server.")},
                          Case{std::string(), std::string("Vyre couldn't send the request: ")}}) {
        SCOPED_TRACE(c.failure.value_or("(none)"));
        auto clock = std::make_shared<ManualSleepClock>();
        HeldSender held;
        auto run = startOnMain([&] { return ReplaySend::run(replayTo("http://example.com/"), held.sender(), clock); });
        mainExecutor().drain();
        EXPECT_EQ(held.state->calls, 1);
        EXPECT_EQ(clock->sleeperCount(), 1u);  // the time-out waits
        held.answer(c.failure);
        if (c.thrown) {
            try {
                run.get();
                ADD_FAILURE() << "no failure thrown";
            } catch (const ControlFailure& failure) {
                EXPECT_EQ(failure.message, *c.thrown);
            }
        } else {
            EXPECT_TRUE(run.get());
        }
        // The time-out task was cancelled: it sleeps no more and changes nothing.
        mainExecutor().drain();
        EXPECT_EQ(clock->sleeperCount(), 0u);
    }
}

TEST(ReplaySend, ATimeOutFirstAnswersFalseAndTheLateResultIsDropped) {
    for (const auto& late : {std::optional<std::string>(), std::optional<std::string>("The network connection was lost.")}) {
        auto clock = std::make_shared<ManualSleepClock>();
        HeldSender held;
        auto run = startOnMain([&] { return ReplaySend::run(replayTo("http://example.com/", 3s), held.sender(), clock); });
        mainExecutor().drain();
        clock->advance(2999ms);
        mainExecutor().drain();
        EXPECT_FALSE(run.done());
        clock->advance(1ms);
        EXPECT_FALSE(run.get());
        // The send goes on in the background and ends without effect.
        EXPECT_FALSE(held.state->returned);
        held.answer(late);
        mainExecutor().drain();
        EXPECT_TRUE(held.state->returned);
    }
}

TEST(ReplaySend, TheEditableRequestCarriesTheTransactionIdAndIsNamedByMethodAndPath) {
    struct Case {
        std::string url;
        std::string name;
    };
    for (const auto& c : {Case{"https://api.example.com/v1/items?page=2", "DELETE /v1/items"},
                          Case{"https://api.example.com", "DELETE "},
                          Case{"http://example.com/a%20b", "DELETE /a b"}}) {
        SCOPED_TRACE(c.url);
        auto request = replayTo(c.url);
        request.method = "DELETE";
        request.headers = {{"B", "2"}, {"a", "1"}, {"B", "3"}};
        request.body = std::string();
        const auto editable = ReplaySend::repeatableRequest(request);
        EXPECT_EQ(editable.id, request.transactionID);
        EXPECT_EQ(editable.source, RepeatableRequest::Source::fresh());
        EXPECT_EQ(editable.name, c.name);
        EXPECT_EQ(editable.method, "DELETE");
        EXPECT_EQ(editable.urlString, c.url);
        EXPECT_EQ(editable.headers, (std::vector<OrderedRequestHeader>{{"B", "2"}, {"a", "1"}, {"B", "3"}}));
        ASSERT_TRUE(editable.body);
        EXPECT_TRUE(editable.body->view().empty());
        EXPECT_TRUE(editable.captures.empty());
    }
}

class ReplaySendLoopbackTests : public CoordinatorFixture {};

TEST_F(ReplaySendLoopbackTests, ASendThroughTheCoordinatorIsCapturedUnderTheRequestsTransactionId) {
    Origin origin;
    startCoordinator();
    auto request = replayTo("http://127.0.0.1:" + std::to_string(origin.port()) + "/replayed?q=1");
    request.method = "PUT";
    request.headers = {{"X-Echo", "yes"}};
    request.body = "12345";
    request.appliesRules = false;
    EXPECT_TRUE(await([&] { return ReplaySend::run(request, ReplaySend::sender(*coordinator)); }));

    auto& store = coordinator->trafficStore();
    ASSERT_TRUE(mainExecutor().runUntil([&] {
        const auto t = store.transaction(request.transactionID);
        return t && t->connectionState() == ConnectionState::completed;
    }, std::chrono::seconds(30)));
    const auto transaction = store.transaction(request.transactionID);
    EXPECT_TRUE(transaction->isSentByVyre());
    EXPECT_EQ(transaction->connectionState(), ConnectionState::completed);
    EXPECT_EQ(transaction->responseBody()->view(), "PUT /replayed?q=1 5");

    // A refused send fails with the prefixed text.
    auto refused = replayTo("http://127.0.0.1:" + std::to_string(unusedPort()) + "/");
    auto stopped = [&]() -> Task<bool> {
        co_await coordinator->stop();
        auto sender = ReplaySend::sender(*coordinator);
        co_return co_await ReplaySend::run(refused, std::move(sender));
    };
    EXPECT_THROW(
        {
            try {
                await(stopped);
            } catch (const ControlFailure& failure) {
                EXPECT_EQ(failure.message, "Vyre couldn't send the request: Start Vyre\u2019s proxy before sending requests.");
                throw;
            }
        },
        ControlFailure);
}

}  // namespace
}  // namespace vyre::testing
