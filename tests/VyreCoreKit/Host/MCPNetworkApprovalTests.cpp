#include <gtest/gtest.h>

#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Preferences/PreferenceDomain.hpp"
#include "VyreCoreKit/Host/MCPNetworkApproval.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"
#include "VyreTelemetry/TelemetryTestSupport.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using Answer = MCPNetworkApproval::Answer;
using Approval = ReplayOutcome::Approval;

// What one authorize call came to: an approval or a failure text.
struct Outcome {
    std::optional<Approval> approval;
    std::optional<std::string> failure;
    bool done = false;
};

class MCPNetworkApprovalTest : public ::testing::Test {
protected:
    MCPNetworkApprovalTest() {
        main_.adoptCurrentThread();
        main_.drain();
    }

    MCPNetworkApproval::Presenter presenter() {
        return {[this](const MCPNetworkApproval::Prompt& prompt, MCPNetworkApproval::Reply reply) {
                    shown_.push_back(prompt);
                    reply_ = std::move(reply);
                },
                [this] { ++dismissals_; }};
    }
    std::unique_ptr<MCPNetworkApproval> makeGate() {
        auto gate = std::make_unique<MCPNetworkApproval>(domain_, 60s, presenter(), nullptr, clock_);
        gate->onChange = [this] { ++changes_; };
        return gate;
    }
    static MCPNetworkApproval::Prompt prompt(std::string host) {
        return {"Claude Code", std::move(host), "GET https://example.test/v1", true};
    }
    // Starts an authorize call on the main thread; the outcome fills in as it runs.
    std::shared_ptr<Outcome> start(MCPNetworkApproval& gate, std::string host) {
        auto outcome = std::make_shared<Outcome>();
        spawnOnMain([&gate, outcome, p = prompt(std::move(host))]() -> Task<void> {
            try {
                outcome->approval = co_await gate.authorize(p);
            } catch (const ControlFailure& failure) {
                outcome->failure = failure.message;
            }
            outcome->done = true;
        });
        main_.drain();
        return outcome;
    }
    void answer(std::optional<Answer> value) {
        ASSERT_TRUE(reply_);
        reply_(value);
        main_.drain();
    }
    void advance(SleepClock::Duration duration) {
        clock_->advance(duration);
        main_.drain();
    }
    std::optional<JSONValue> stored() const { return domain_.value(MCPNetworkApproval::approvedHostsKey); }
    void store(JSONValue value) { domain_.setValue(MCPNetworkApproval::approvedHostsKey, std::move(value)); }

    testing::TelemetryFolder folder_;
    PreferenceDomain domain_{"com.vyre.ApprovalTests"};
    MainExecutor& main_ = MainExecutor::shared();
    std::shared_ptr<testing::ManualSleepClock> clock_ = std::make_shared<testing::ManualSleepClock>();
    std::vector<MCPNetworkApproval::Prompt> shown_;
    MCPNetworkApproval::Reply reply_;
    int dismissals_ = 0;
    int changes_ = 0;
};

TEST_F(MCPNetworkApprovalTest, PromptTexts) {
    MCPNetworkApproval::Prompt with{"Codex", "api.shop.test", "POST https://api.shop.test/orders", true};
    EXPECT_EQ(with.title(), "Codex wants to send a request to api.shop.test");
    EXPECT_EQ(with.body(), "POST https://api.shop.test/orders\n\n"
                           "Vyre sends it through its proxy with this Space's rules, and captures the response.");
    with.appliesRules = false;
    EXPECT_EQ(with.body(), "POST https://api.shop.test/orders\n\n"
                           "Vyre sends it through its proxy without this Space's rules, and captures the response.");
}

TEST_F(MCPNetworkApprovalTest, ApprovedHostsMatchWholeHostNamesWithoutCase) {
    struct Case {
        const char* host;
        bool remembered;
    };
    const Case cases[] = {
        {"api.shop.test", true},   {"API.Shop.TEST", true},  {"shop.test", false},
        {"v2.api.shop.test", false}, {"api.shop.test.evil", false},
    };
    store(JSONArray{"api.shop.test"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        shown_.clear();
        auto gate = makeGate();
        auto outcome = start(*gate, c.host);
        if (c.remembered) {
            EXPECT_TRUE(outcome->done);
            EXPECT_EQ(outcome->approval, Approval::remembered);
            EXPECT_TRUE(shown_.empty());
        } else {
            EXPECT_FALSE(outcome->done);
            ASSERT_EQ(shown_.size(), 1u);
            EXPECT_EQ(shown_[0].host, c.host);
            answer(Answer::once);
            EXPECT_EQ(outcome->approval, Approval::once);
        }
    }
}

TEST_F(MCPNetworkApprovalTest, StoredValuesThatAreNotListsOfTextsApproveNothing) {
    const JSONValue values[] = {JSONValue("api.shop.test"), JSONValue(JSONArray{"api.shop.test", 3}),
                                JSONValue(JSONObject{{"api.shop.test", true}})};
    for (const auto& value : values) {
        SCOPED_TRACE(value.jsonString());
        store(value);
        EXPECT_TRUE(makeGate()->approvedHosts().empty());
    }
}

TEST_F(MCPNetworkApprovalTest, ThreeSendsToANewHostAskOnceWhenTheAnswerIsAlways) {
    auto gate = makeGate();
    auto first = start(*gate, "Api.Shop.Test");
    auto second = start(*gate, "api.shop.test");
    auto third = start(*gate, "API.SHOP.TEST");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(gate->pendingPrompt(), prompt("Api.Shop.Test"));
    EXPECT_FALSE(first->done || second->done || third->done);

    answer(Answer::always);
    EXPECT_EQ(first->approval, Approval::always);
    EXPECT_EQ(second->approval, Approval::remembered);
    EXPECT_EQ(third->approval, Approval::remembered);
    EXPECT_EQ(shown_.size(), 1u);
    EXPECT_EQ(dismissals_, 1);
    EXPECT_EQ(gate->pendingPrompt(), std::nullopt);
    EXPECT_EQ(gate->approvedHosts(), std::vector<std::string>{"api.shop.test"});
    EXPECT_EQ(stored(), JSONValue(JSONArray{"api.shop.test"}));
    EXPECT_EQ(changes_, 1);
}

TEST_F(MCPNetworkApprovalTest, SendsAnsweredOnceAskInTurnInArrivalOrder) {
    auto gate = makeGate();
    auto first = start(*gate, "a.test");
    auto second = start(*gate, "b.test");
    auto third = start(*gate, "a.test");
    for (const char* host : {"a.test", "b.test", "a.test"}) {
        ASSERT_FALSE(shown_.empty());
        EXPECT_EQ(shown_.back().host, host);
        answer(Answer::once);
    }
    EXPECT_EQ(shown_.size(), 3u);
    for (const auto& outcome : {first, second, third}) EXPECT_EQ(outcome->approval, Approval::once);
    EXPECT_TRUE(gate->approvedHosts().empty());
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(changes_, 0);
}

TEST_F(MCPNetworkApprovalTest, DenyAndNoAnswerRefuseWithTheirTexts) {
    auto gate = makeGate();
    auto denied = start(*gate, "Api.Shop.Test");
    answer(Answer::deny);
    EXPECT_EQ(denied->failure, "The user denied sending this request to api.shop.test.");

    auto unanswered = start(*gate, "api.shop.test");
    answer(std::nullopt);  // a presenter that gives up
    EXPECT_EQ(unanswered->failure, "Nobody approved sending this request to api.shop.test within 60 seconds. "
                                   "Ask the user to watch for Vyre's prompt, then try again.");
    EXPECT_EQ(dismissals_, 2);
    EXPECT_TRUE(gate->approvedHosts().empty());
}

TEST_F(MCPNetworkApprovalTest, APromptNobodyAnswersIsWithdrawnAfterTheTimeOut) {
    auto gate = makeGate();
    auto outcome = start(*gate, "api.shop.test");
    auto queued = start(*gate, "api.shop.test");
    advance(59s);
    EXPECT_FALSE(outcome->done);
    EXPECT_TRUE(gate->pendingPrompt());
    advance(1s);
    EXPECT_EQ(outcome->failure, "Nobody approved sending this request to api.shop.test within 60 seconds. "
                                "Ask the user to watch for Vyre's prompt, then try again.");
    EXPECT_EQ(dismissals_, 1);
    // The queued send gets its turn and asks afresh.
    EXPECT_FALSE(queued->done);
    ASSERT_EQ(shown_.size(), 2u);
    // A click on the first prompt arriving now belongs to no send: it only dismisses.
    auto lateReply = reply_;
    answer(Answer::always);
    EXPECT_EQ(queued->approval, Approval::always);
    lateReply(Answer::deny);
    main_.drain();
    EXPECT_EQ(gate->approvedHosts(), std::vector<std::string>{"api.shop.test"});
    EXPECT_EQ(clock_->sleeperCount(), 0u);
}

TEST_F(MCPNetworkApprovalTest, AnApprovedHostPassesWhileAnotherPromptIsShown) {
    store(JSONArray{"known.test"});
    auto gate = makeGate();
    auto asking = start(*gate, "new.test");
    auto known = start(*gate, "KNOWN.test");
    EXPECT_EQ(known->approval, Approval::remembered);
    EXPECT_FALSE(asking->done);
    EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(MCPNetworkApprovalTest, AlwaysForAHostAnotherProcessAddedMeanwhileDoesNotDuplicateIt) {
    auto gate = makeGate();
    auto outcome = start(*gate, "api.shop.test");
    store(JSONArray{"other.test", "api.shop.test"});
    answer(Answer::always);
    EXPECT_EQ(outcome->approval, Approval::always);
    EXPECT_EQ(gate->approvedHosts(), (std::vector<std::string>{"other.test", "api.shop.test"}));
    EXPECT_EQ(stored(), JSONValue(JSONArray{"other.test", "api.shop.test"}));
    EXPECT_EQ(changes_, 1);
}

TEST_F(MCPNetworkApprovalTest, ClearingForgetsEveryApproval) {
    store(JSONArray{"api.shop.test"});
    auto gate = makeGate();
    gate->clearApprovedHosts();
    EXPECT_EQ(stored(), JSONValue(JSONArray{}));
    EXPECT_EQ(changes_, 1);
    auto outcome = start(*gate, "api.shop.test");
    EXPECT_FALSE(outcome->done);
    EXPECT_EQ(shown_.size(), 1u);
    answer(Answer::once);
}

TEST_F(MCPNetworkApprovalTest, APrompterAsksInsteadOfThePresenter) {
    std::vector<std::string> asked;
    MCPNetworkApproval gate(domain_, 60s, presenter(),
                            [&asked](MCPNetworkApproval::Prompt p) -> Task<std::optional<Answer>> {
                                asked.push_back(p.host);
                                co_return Answer::deny;
                            },
                            clock_);
    auto outcome = start(gate, "api.shop.test");
    EXPECT_EQ(outcome->failure, "The user denied sending this request to api.shop.test.");
    EXPECT_EQ(asked, std::vector<std::string>{"api.shop.test"});
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(gate.pendingPrompt(), std::nullopt);
}

}  // namespace
}  // namespace vyre
