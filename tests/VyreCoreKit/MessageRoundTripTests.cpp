#include <gtest/gtest.h>

#include <set>

#include "WireMessages.hpp"

namespace vyre::testing {
namespace {

std::string_view caseOf(const CoreEnvelope& envelope) {
    if (envelope.request) return wire::caseName(*envelope.request);
    if (envelope.reply) return wire::caseName(*envelope.reply);
    if (envelope.event) return wire::caseName(*envelope.event);
    return {};
}

// Every member survives: the decoded message frames to the same bytes.
void expectRoundTrip(const std::vector<NamedEnvelope>& messages, std::size_t caseCount) {
    std::set<std::string> names;
    for (const auto& [name, envelope] : messages) {
        SCOPED_TRACE(name);
        names.insert(name);
        const WireFrame frame = frameOf(envelope);
        const CoreEnvelope back = decoded(frame);
        EXPECT_EQ(back.type, envelope.type);
        EXPECT_EQ(back.id, envelope.id);
        EXPECT_EQ(caseOf(back), caseOf(envelope));
        EXPECT_EQ(frameOf(back), frame);
    }
    EXPECT_EQ(names.size(), caseCount);
}

TEST(CoreWireRoundTrip, EveryRequestCaseComesBackAsSent) {
    expectRoundTrip(allRequests(), std::variant_size_v<CoreRequest::Case>);
}

TEST(CoreWireRoundTrip, EveryReplyCaseComesBackAsSent) {
    expectRoundTrip(allReplies(), std::variant_size_v<CoreReply::Case>);
}

TEST(CoreWireRoundTrip, EveryEventCaseComesBackAsSent) {
    expectRoundTrip(allEvents(), std::variant_size_v<CoreEvent::Case>);
}

TEST(CoreWireRoundTrip, EverySyncAndSharingCommandComesBackAsSent) {
    using S = CoreSyncCommand;
    using H = CoreSharingCommand;
    const std::vector<CoreRequest> requests = {
        {CoreRequest::Sync{{S::SetEnabled{false}}}},       {CoreRequest::Sync{{S::SyncNow{}}}},
        {CoreRequest::Sync{{S::FetchRemoteChanges{}}}},    {CoreRequest::Sync{{S::RefreshAccountStatus{}}}},
        {CoreRequest::Sync{{S::RefreshSharing{}}}},        {CoreRequest::Sync{{S::DismissAccountChange{}}}},
        {CoreRequest::Sync{{S::DismissError{}}}},          {CoreRequest::Sharing{{H::SpaceIDs{}}}},
        {CoreRequest::Sharing{{H::Context{kSpace}}}},      {CoreRequest::Sharing{{H::Prepare{}}}},
        {CoreRequest::Sharing{{H::CreateShare{sampleSpaceRecord()}}}},
        {CoreRequest::Sharing{{H::ExistingShare{kSpace}}}},
        {CoreRequest::Sharing{{H::AcceptShare{wireBytes("bplist00")}}}},
        {CoreRequest::Sharing{{H::StopSharing{sampleSpaceRecord()}}}},
        {CoreRequest::Sharing{{H::RefreshAfterSharing{}}}},
    };
    std::set<std::size_t> syncCases, sharingCases;
    for (const auto& request : requests) {
        const WireFrame frame = frameOf(CoreEnvelope::makeRequest(1, request));
        SCOPED_TRACE(frame.header);
        const CoreEnvelope back = decoded(frame);
        ASSERT_TRUE(back.request);
        EXPECT_EQ(frameOf(back), frame);
        if (const auto* sync = std::get_if<CoreRequest::Sync>(&back.request->value)) syncCases.insert(sync->command.value.index());
        if (const auto* sharing = std::get_if<CoreRequest::Sharing>(&back.request->value)) sharingCases.insert(sharing->command.value.index());
    }
    EXPECT_EQ(syncCases.size(), std::variant_size_v<CoreSyncCommand::Case>);
    EXPECT_EQ(sharingCases.size(), std::variant_size_v<CoreSharingCommand::Case>);
}

TEST(CoreWireRoundTrip, DecodedValuesEqualTheSentOnes) {
    // Beside the byte comparison: the values that have an equality.
    const auto interception = sampleInterception();
    const CoreEnvelope back = decoded(frameOf(CoreEnvelope::makeRequest(4, {CoreRequest::ResumeInterception{kInterception, interception}})));
    const auto* resume = std::get_if<CoreRequest::ResumeInterception>(&back.request->value);
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->interception, kInterception);
    EXPECT_EQ(resume->edited, interception);

    MapLocalEngine::MatchCounts counts{{kRule, {2, 5}}, {kSpace, {0, 1}}};
    const CoreEnvelope replyBack = decoded(frameOf(CoreEnvelope::makeReply(5, {CoreReply::MapLocalMatchCounts{counts}})));
    EXPECT_EQ(std::get_if<CoreReply::MapLocalMatchCounts>(&replyBack.reply->value)->counts, counts);

    const CoreEnvelope listenerBack = decoded(frameOf(CoreEnvelope::makeEvent(6, {CoreEvent::ProxyListenerChanged{sampleListener()}})));
    EXPECT_EQ(std::get_if<CoreEvent::ProxyListenerChanged>(&listenerBack.event->value)->listener, sampleListener());
}

}  // namespace
}  // namespace vyre::testing
