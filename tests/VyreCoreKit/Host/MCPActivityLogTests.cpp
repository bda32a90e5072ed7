#include <gtest/gtest.h>

#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreCoreKit/Host/MCPActivityLog.hpp"

namespace vyre {
namespace {

class MCPActivityLogTest : public ::testing::Test {
protected:
    MCPActivityLogTest() {
        main_.adoptCurrentThread();
        main_.drain();
    }
    void append(std::string action, std::optional<std::string> failure = std::nullopt) {
        log_.append("Claude Code", std::move(action), std::move(failure), Date{1000});
    }
    static std::vector<std::string> actions(const std::vector<MCPActivityLog::Entry>& entries) {
        std::vector<std::string> texts;
        for (const auto& entry : entries) texts.push_back(entry.action);
        return texts;
    }

    MainExecutor& main_ = MainExecutor::shared();
    MCPActivityLog log_;
};

TEST_F(MCPActivityLogTest, KeepsTheNewest200NewestFirst) {
    for (int i = 1; i <= 201; ++i) append("action " + std::to_string(i));
    ASSERT_EQ(log_.entries().size(), MCPActivityLog::capacity);
    EXPECT_EQ(log_.entries().front().action, "action 201");
    EXPECT_EQ(log_.entries().back().action, "action 2");
    for (int i = 202; i <= 1000; ++i) append("action " + std::to_string(i));
    ASSERT_EQ(log_.entries().size(), 200u);
    EXPECT_EQ(log_.entries().front().action, "action 1000");
    EXPECT_EQ(log_.entries().back().action, "action 801");
}

TEST_F(MCPActivityLogTest, EachAppendIsAFreshEntryWithTheGivenFields) {
    append("Stop the proxy");
    append("Stop the proxy", "Vyre's proxy isn't running.");
    const auto& entries = log_.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].id, entries[1].id);
    EXPECT_EQ(entries[0].failure, "Vyre's proxy isn't running.");
    EXPECT_EQ(entries[1].failure, std::nullopt);
    EXPECT_EQ(entries[0].client, "Claude Code");
    EXPECT_EQ(entries[0].date, Date{1000});
}

TEST_F(MCPActivityLogTest, ObserversAreToldOfEachAppendAndOfTheTrim) {
    for (int i = 0; i < 200; ++i) append("a");
    int changes = 0;
    auto token = log_.observe(MCPActivityLog::Property::entries, [&](auto) { ++changes; });
    append("b");  // inserted, then trimmed
    EXPECT_EQ(changes, 2);
}

TEST_F(MCPActivityLogTest, AReaderGetsTheCurrentListAtOnceThenEveryWholeList) {
    auto first = log_.updates();
    EXPECT_EQ(first.tryNext(), std::vector<MCPActivityLog::Entry>{});
    EXPECT_EQ(first.tryNext(), std::nullopt);
    append("Start the proxy");
    auto second = log_.updates();
    EXPECT_EQ(actions(*second.tryNext()), std::vector<std::string>{"Start the proxy"});
    append("Arm breakpoints");
    const auto one = first.tryNext();
    const auto two = second.tryNext();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(actions(*first.tryNext()), (std::vector<std::string>{"Arm breakpoints", "Start the proxy"}));
    EXPECT_EQ(actions(*one), std::vector<std::string>{"Start the proxy"});
    EXPECT_EQ(actions(*two), (std::vector<std::string>{"Arm breakpoints", "Start the proxy"}));
    EXPECT_EQ(log_.entries(), *two);
}

TEST_F(MCPActivityLogTest, AnEndedReaderIsRemovedOnALaterMainTurn) {
    {
        auto stream = log_.updates();
        auto kept = log_.updates();
        EXPECT_EQ(log_.listenerCount(), 2u);
        // `stream` ends here; `kept` too.
    }
    auto reader = log_.updates();
    EXPECT_EQ(log_.listenerCount(), 3u);
    append("Pause capture");  // still handed to the ended streams, which drop it
    main_.drain();
    EXPECT_EQ(log_.listenerCount(), 1u);
    append("Resume capture");
    EXPECT_EQ(reader.tryNext()->size(), 0u);
    EXPECT_EQ(reader.tryNext()->size(), 1u);
    EXPECT_EQ(reader.tryNext()->size(), 2u);
}

}  // namespace
}  // namespace vyre
