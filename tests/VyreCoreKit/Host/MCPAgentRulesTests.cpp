#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreCoreKit/Host/MCPAgentRules.hpp"
#include "VyreTelemetry/TelemetryTestSupport.hpp"

namespace vyre {
namespace {

using Kind = MCPAgentRules::Entry::Kind;

const UUID kRule = *UUID::parse("7a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");
const UUID kOther = *UUID::parse("11111111-2222-4333-8444-555555555555");
const UUID kSpace = *UUID::parse("c0ffee00-1234-4abc-8def-0123456789ab");
const UUID kSecondSpace = *UUID::parse("00000000-0000-0000-0000-000000000000");

// A private preferences domain for the ledger.
class MCPAgentRulesTest : public ::testing::Test {
protected:
    MCPAgentRulesTest() { MainExecutor::shared().adoptCurrentThread(); }

    std::optional<JSONValue> stored() const { return domain_.value(MCPAgentRules::storageKey); }
    // The JSON the stored Base64 text holds.
    std::optional<std::string> storedJSON() const {
        const auto value = stored();
        return value && value->stringValue() ? base64Decoded(*value->stringValue()) : std::nullopt;
    }
    void store(std::string_view json) {
        domain_.setValue(MCPAgentRules::storageKey, JSONValue(base64Encoded(json)));
    }
    // Whether `change` wrote the domain; the stored value is removed first
    // so a write shows as its reappearance.
    template <class F>
    bool writes(F change) {
        const auto before = stored();
        domain_.setValue(MCPAgentRules::storageKey, std::nullopt);
        change();
        const bool wrote = stored().has_value();
        if (!wrote && before) domain_.setValue(MCPAgentRules::storageKey, before);
        return wrote;
    }

    testing::TelemetryFolder folder_;
    PreferenceDomain domain_{"com.vyre.LedgerTests"};
};

TEST_F(MCPAgentRulesTest, WithoutAStoredValueTheLedgerIsEmpty) {
    MCPAgentRules ledger(domain_);
    EXPECT_TRUE(ledger.entries().empty());
    EXPECT_FALSE(ledger.contains(kRule));
    EXPECT_TRUE(ledger.ruleIDs(kSpace).empty());
}

TEST_F(MCPAgentRulesTest, TheStoredFormOfOneEntry) {
    MCPAgentRules ledger(domain_);
    ledger.record(kRule, Kind::breakpoint, kSpace, "Claude Code", Date{0});
    EXPECT_EQ(storedJSON(), R"([{"ruleID":"7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","spaceID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB",)"
                            R"("kind":"breakpoint","createdAt":0,"client":"Claude Code"}])");
    MCPAgentRules reloaded(domain_);
    EXPECT_EQ(reloaded.entries(), ledger.entries());
    EXPECT_TRUE(reloaded.contains(kRule));
}

TEST_F(MCPAgentRulesTest, LoadingKeepsTheEntriesItCanRead) {
    struct Case {
        const char* what;
        const char* stored;
        std::vector<UUID> kept;
    };
    const std::string good = R"({"ruleID":"7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","spaceID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","kind":"mapLocal","createdAt":12.5,"client":"Codex"})";
    const std::string filter = R"({"ruleID":"11111111-2222-4333-8444-555555555555","spaceID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","kind":"filter","createdAt":1,"client":"Codex"})";
    const std::string noClient = R"({"ruleID":"11111111-2222-4333-8444-555555555555","spaceID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","kind":"rewrite","createdAt":1})";
    const std::string badID = R"({"ruleID":"nope","spaceID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","kind":"rewrite","createdAt":1,"client":"x"})";
    const std::string listA = "[" + filter + "]";
    const std::string listB = "[" + filter + "," + good + "," + noClient + "," + badID + ",3]";
    const Case cases[] = {
        {"one entry of an unknown kind", listA.c_str(), {}},
        {"good entries among bad ones", listB.c_str(), {kRule}},
        {"not an array", R"({"ruleID":"x"})", {}},
        {"text", R"("[]")", {}},
        {"not JSON", "[{", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store(c.stored);
        MCPAgentRules ledger(domain_);
        std::vector<UUID> ids;
        for (const auto& entry : ledger.entries()) ids.push_back(entry.ruleID);
        EXPECT_EQ(ids, c.kept);
    }
    store(listB);
    MCPAgentRules ledger(domain_);
    ASSERT_EQ(ledger.entries().size(), 1u);
    EXPECT_EQ(ledger.entries()[0], (MCPAgentRules::Entry{kRule, kSpace, Kind::mapLocal, Date{12.5}, "Codex"}));
}

TEST_F(MCPAgentRulesTest, AnUnreadableEntryIsDroppedAtTheNextSaveNotTheGoodOnes) {
    store(R"([{"ruleID":"7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","spaceID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","kind":"rewrite","createdAt":5,"client":"Codex"},)"
          R"({"ruleID":"7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E0","kind":"filter"}])");
    MCPAgentRules ledger(domain_);
    ledger.record(kOther, Kind::breakpoint, kSpace, "Cursor", Date{9});
    MCPAgentRules reloaded(domain_);
    ASSERT_EQ(reloaded.entries().size(), 2u);
    EXPECT_EQ(reloaded.entries()[0].ruleID, kRule);
    EXPECT_EQ(reloaded.entries()[1].ruleID, kOther);
}

TEST_F(MCPAgentRulesTest, RecordingARuleTwiceKeepsTheFirstEntryAndWritesOnce) {
    MCPAgentRules ledger(domain_);
    EXPECT_TRUE(writes([&] { ledger.record(kRule, Kind::rewrite, kSpace, "Codex", Date{1}); }));
    EXPECT_FALSE(writes([&] { ledger.record(kRule, Kind::breakpoint, kSecondSpace, "Cursor", Date{2}); }));
    ASSERT_EQ(ledger.entries().size(), 1u);
    EXPECT_EQ(ledger.entries()[0], (MCPAgentRules::Entry{kRule, kSpace, Kind::rewrite, Date{1}, "Codex"}));
    EXPECT_EQ(ledger.ruleIDs(kSpace), std::unordered_set<UUID>{kRule});
    EXPECT_TRUE(ledger.ruleIDs(kSecondSpace).empty());
}

TEST_F(MCPAgentRulesTest, ForgetAlwaysWritesPruneOnlyWhenSomethingWent) {
    MCPAgentRules ledger(domain_);
    ledger.record(kRule, Kind::rewrite, kSpace, "Codex", Date{1});
    ledger.record(kOther, Kind::mapLocal, kSpace, "Codex", Date{2});
    const UUID elsewhere = UUID::random();
    ledger.record(elsewhere, Kind::breakpoint, kSecondSpace, "Codex", Date{3});

    EXPECT_TRUE(writes([&] { ledger.forget(UUID::random()); }));
    EXPECT_EQ(ledger.entries().size(), 3u);
    EXPECT_FALSE(writes([&] { ledger.prune({kRule, kOther}, kSpace); }));
    EXPECT_TRUE(writes([&] { ledger.prune({kOther}, kSpace); }));
    EXPECT_EQ(ledger.ruleIDs(kSpace), std::unordered_set<UUID>{kOther});
    EXPECT_TRUE(writes([&] { ledger.prune({}, kSpace); }));
    EXPECT_TRUE(ledger.ruleIDs(kSpace).empty());
    // Other Spaces are never touched.
    EXPECT_EQ(ledger.ruleIDs(kSecondSpace), std::unordered_set<UUID>{elsewhere});
    EXPECT_TRUE(writes([&] { ledger.forget(elsewhere); }));
    EXPECT_TRUE(ledger.entries().empty());
    EXPECT_EQ(storedJSON(), "[]");
}

TEST_F(MCPAgentRulesTest, AValueThatIsNotBase64TextIsAnEmptyLedger) {
    const JSONValue values[] = {JSONValue::parse(R"([{"ruleID":"7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"}])"),
                                JSONValue("not base64 at all!"), JSONValue(3)};
    for (const auto& value : values) {
        domain_.setValue(MCPAgentRules::storageKey, value);
        EXPECT_TRUE(MCPAgentRules(domain_).entries().empty()) << value.jsonString();
    }
}

TEST_F(MCPAgentRulesTest, AListThatCannotBeEncodedIsNotStored) {
    MCPAgentRules ledger(domain_);
    ledger.record(kRule, Kind::rewrite, kSpace, "Codex", Date{1});
    ledger.record(kOther, Kind::rewrite, kSpace, "Codex", Date{std::nan("")});
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_TRUE(MCPAgentRules(domain_).entries().empty());
}

}  // namespace
}  // namespace vyre
