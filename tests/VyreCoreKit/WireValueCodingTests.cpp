#include <gtest/gtest.h>

#include "JSONCodingTestSupport.hpp"
#include "WireSamples.hpp"

// The JSON forms of values that only the core wire carries.

namespace vyre::testing {
namespace {

TEST(SpacesSyncCoding, KeepsEveryFieldAndLeavesAbsentOnesOut) {
    SpacesSync failed;
    failed.accountStatus = SpacesSync::AccountStatus::failed("No network.");
    EXPECT_EQ(encodeJSON(failed),
              R"({"accountStatus":{"failed":{"_0":"No network."}},"isConfigured":false,"isEnabled":false,"isRunning":false,)"
              R"("isSynchronizing":false,"canSyncNow":false,"hasSharedSpaces":false,"canUseSynchronizedSpaces":false,)"
              R"("workspaceMutationsAreBlocked":false})");

    SpacesSync full;
    full.accountStatus = SpacesSync::AccountStatus::available();
    full.isConfigured = full.isEnabled = full.isRunning = full.canSyncNow = true;
    full.lastSyncActivityDate = Date{789012345.123456789};
    full.accountChange = SpacesSync::AccountChange::signedOut;
    full.lastError = "iCloud is full.";
    full.workspaceMutationsAreBlocked = true;
    EXPECT_EQ(roundTrip(full), full);
    EXPECT_EQ(roundTrip(failed), failed);

    SpacesSync otherReason = failed;
    otherReason.accountStatus = SpacesSync::AccountStatus::failed("Other.");
    EXPECT_NE(otherReason, failed);
}

TEST(SpacesSyncCoding, RefusesMissingFlagsAndWrongEnumerations) {
    const std::string flags =
        R"("isConfigured":true,"isEnabled":true,"isRunning":false,"isSynchronizing":false,"canSyncNow":false,)"
        R"("hasSharedSpaces":false,"canUseSynchronizedSpaces":true,"workspaceMutationsAreBlocked":false)";
    const std::string wrongCount(kInvalidNumberOfKeysDescription);
    struct Case {
        std::string text;
        std::string failure;  // empty: it reads
    };
    const std::vector<Case> cases = {
        {R"({"accountStatus":{"available":{},"bogus":1},"lastError":null,)" + flags + "}", ""},
        {R"({"accountStatus":{"checking":{}},"accountChange":{"switchedAccounts":{}},)" + flags + "}", ""},
        {R"({"accountStatus":{},)" + flags + "}", wrongCount},
        {R"({"accountStatus":{"checking":{},"available":{}},)" + flags + "}", wrongCount},
        {R"({"accountStatus":{"failed":{}},)" + flags + "}", "No value associated with key \"_0\"."},
        {R"({"accountStatus":{"checking":{}},"accountChange":"signedOut",)" + flags + "}", "Expected object but found string."},
        {R"({"accountStatus":{"checking":{}},"isConfigured":true})", "No value associated with key \"isEnabled\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.failure.empty()) {
            EXPECT_NO_THROW(decodeJSON<SpacesSync>(c.text));
        } else {
            EXPECT_EQ(decodeFailure<SpacesSync>(c.text).description(), c.failure);
        }
    }
}

TEST(SharingValueCoding, TheProjectionAndContextKeepEveryFact) {
    using P = SpaceAccessProjection::ParticipantPermission;
    for (P permission : {P::readOnly, P::readWrite, P::unavailable}) {
        const SpaceAccessProjection projection{true, false, true, true, false, true, false, permission, 7, false, true};
        EXPECT_EQ(roundTrip(projection), projection);
        const CoreSharingContext context{sampleSpaceRecord(), projection};
        EXPECT_EQ(roundTrip(context), context);
    }
    EXPECT_EQ(encodeJSON(P::readWrite), R"({"readWrite":{}})");
    const std::string wrongCount(kInvalidNumberOfKeysDescription);
    EXPECT_EQ(decodeFailure<P>(R"({})").description(), wrongCount);
    EXPECT_EQ(decodeFailure<P>(R"({"readOnly":{},"readWrite":{}})").description(), wrongCount);
    EXPECT_EQ(decodeFailure<SpaceAccessProjection>(R"({"isDefault":true})").kind(), JSONDecodeError::Kind::keyNotFound);
    EXPECT_EQ(encodeJSON(sampleSpaceRecord()),
              R"({"id":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","name":"Checkout team","colorHex":"#3D5BF2","sortOrder":2,)"
              R"("createdAtTimeInterval":789000000.5,"isShared":true})");
}

TEST(ActivityAndClientCoding, OptionalMembersAreLeftOutAndReadAsAbsent) {
    const MCPActivityLog::Entry entry{kRule, kStart, "AI client", "Start the proxy", std::nullopt};
    EXPECT_EQ(encodeJSON(entry), R"({"id":"7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","date":789012345.25,"client":"AI client",)"
                                 R"("action":"Start the proxy"})");
    EXPECT_EQ(roundTrip(entry), entry);
    const ConnectedClient client{kRule, std::nullopt, 77, kStart, std::nullopt};
    EXPECT_EQ(roundTrip(client), client);
    EXPECT_EQ(decodeFailure<MCPActivityLog::Entry>(R"({"id":"7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","date":1,"client":"c"})").kind(),
              JSONDecodeError::Kind::keyNotFound);
    const CoreToolCall call{3, "save_request", JSONObject{{"url", "https://x/y"}}, ClientIdentity{"codex", "1"}};
    EXPECT_EQ(roundTrip(call), call);
    EXPECT_EQ(encodeJSON(call), R"({"call":3,"tool":"save_request","arguments":{"url":"https:\/\/x\/y"},)"
                                R"("client":{"name":"codex","version":"1"}})");
    EXPECT_EQ(CoreToolAnswer({"done"}, true).result(), (ToolResult{{"done"}, true, false}));
}

}  // namespace
}  // namespace vyre::testing
