#include <gtest/gtest.h>

#include <functional>

#include "Reseed/ReseedFixtures.hpp"
#include "VyreDatabase/MigratedDatabase.hpp"
#include "VyreDatabase/Records/ReseedSnapshotRecord.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"

namespace vyre {
namespace {

using PersonalSyncEngine::LegacyWorkspaceSnapshot;
using PersonalSyncEngine::WorkspaceReseedEnvelope;
using Envelope = WorkspaceReseedEnvelope;

const UUID kWork = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");
const UUID kOther = *UUID::parse("0D4E1F2A-3B4C-4D5E-8F60-718293A4B5C6");
constexpr std::string_view kInvalidText = "The local Workspace recovery plan is invalid.";

Envelope sample() {
    return test::envelopeOf({test::spaceRows(Space::defaultID, "Default", false), test::spaceRows(kWork, "Work", true)});
}

// The JSON object of an envelope, to take apart.
JSONObject objectOf(const Envelope& envelope) { return *JSONValue::parse(encodeJSON(envelope)).objectValue(); }
std::string textOf(const JSONObject& object) { return JSONValue(object).jsonString(); }

void expectInvalid(const Envelope& envelope) {
    try {
        PersonalSyncEngine::validateReseedEnvelope(envelope);
        ADD_FAILURE() << "accepted";
    } catch (const PersonalSyncConfigurationError& error) {
        EXPECT_EQ(error.kind(), PersonalSyncConfigurationError::Kind::invalidReseedEnvelope);
        EXPECT_EQ(std::string(error.what()), kInvalidText);
        EXPECT_EQ(catalogMessage(error), kInvalidText);
    }
}

TEST(WorkspaceReseedEnvelope, WritesItsEighteenKeysInOrderAndReadsBackEqual) {
    const Envelope envelope = sample();
    const std::string text = encodeJSON(envelope);
    const char* keys[] = {"version", "retainedSpaceIDs", "spaces", "themes", "spacePreferences", "localProvenance",
                          "savedRequestCollections", "savedRequests", "savedRequestCaptures", "requestVariables",
                          "breakpointRules", "mapLocalRules", "mapLocalFileBindings", "mapLocalRuleSchemas",
                          "rewriteRules", "ruleFolders", "mutedHosts", "captureSpaceBindings"};
    std::size_t last = 0;
    for (const char* key : keys) {
        const std::size_t at = text.find("\"" + std::string(key) + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at + 1, last) << key;
        last = at + 1;
    }
    EXPECT_EQ(text.rfind("{\"version\":2,\"retainedSpaceIDs\":[\"00000000-0000-0000-0000-000000000000\",\"6F1D2C3B", 0), 0u);
    EXPECT_NE(text.find("\"themeData\":\"eyJhY2NlbnQiOiJXb3JrIn0=\""), std::string::npos);  // bytes as Base64
    EXPECT_NE(text.find("\"createdAtTimeInterval\":700000000"), std::string::npos);      // times as numbers
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(decodeJSON<Envelope>(text), envelope);
}

TEST(WorkspaceReseedEnvelope, TheFourOptionalArraysMayBeMissingOrNull) {
    for (const bool asNull : {false, true}) {
        SCOPED_TRACE(asNull ? "null" : "missing");
        JSONObject object = objectOf(sample());
        for (const char* key : {"savedRequestCaptures", "requestVariables", "mapLocalRuleSchemas", "ruleFolders"}) {
            if (asNull) {
                object[key] = nullptr;
            } else {
                object.erase(key);
            }
        }
        const auto envelope = decodeJSON<Envelope>(textOf(object));
        EXPECT_FALSE(envelope.savedRequestCaptures || envelope.requestVariables || envelope.mapLocalRuleSchemas ||
                     envelope.ruleFolders);
        EXPECT_NO_THROW(PersonalSyncEngine::validateReseedEnvelope(envelope));
        // Absent in memory is left out, never written as null.
        EXPECT_EQ(encodeJSON(envelope).find("ruleFolders"), std::string::npos);
    }
}

TEST(WorkspaceReseedEnvelope, EveryRequiredKeyMissingOrOfAnotherTypeFailsTheDecoding) {
    for (const char* key : {"version", "retainedSpaceIDs", "spaces", "themes", "spacePreferences", "localProvenance",
                            "savedRequestCollections", "savedRequests", "breakpointRules", "mapLocalRules",
                            "mapLocalFileBindings", "rewriteRules", "mutedHosts", "captureSpaceBindings"}) {
        SCOPED_TRACE(key);
        JSONObject missing = objectOf(sample());
        missing.erase(key);
        EXPECT_THROW(decodeJSON<Envelope>(textOf(missing)), JSONDecodeError);
        JSONObject wrongType = objectOf(sample());
        wrongType[key] = "text";
        EXPECT_THROW(decodeJSON<Envelope>(textOf(wrongType)), JSONDecodeError);
    }
}

TEST(WorkspaceReseedEnvelope, EachBrokenRuleIsRefusedWithTheRecoveryPlanText) {
    const UUID stranger = UUID::nameBased("not in the plan");
    struct Case {
        const char* what;
        std::function<void(Envelope&)> breakIt;
    };
    const Case cases[] = {
        {"version 1", [](Envelope& e) { e.version = 1; }},
        {"version 3", [](Envelope& e) { e.version = 3; }},
        {"a retained id without its Space", [&](Envelope& e) { e.retainedSpaceIDs.push_back(stranger); }},
        {"a Space that is not retained", [](Envelope& e) { e.retainedSpaceIDs.pop_back(); }},
        {"a theme of another Space", [&](Envelope& e) { e.themes[1].id = stranger; }},
        {"a preference of another Space", [&](Envelope& e) { e.spacePreferences[1].spaceId = stranger; }},
        {"provenance of another Space", [&](Envelope& e) { e.localProvenance[0].id = stranger; }},
        {"a collection of another Space", [&](Envelope& e) { e.savedRequestCollections[1].spaceId = stranger; }},
        {"a saved request whose collection is missing", [](Envelope& e) { e.savedRequestCollections.pop_back(); }},
        {"captures whose saved request is missing", [&](Envelope& e) { (*e.savedRequestCaptures)[0].id = stranger; }},
        {"a variable of another Space", [&](Envelope& e) { (*e.requestVariables)[1].spaceId = stranger; }},
        {"a breakpoint rule of another Space", [&](Envelope& e) { e.breakpointRules[0].spaceId = stranger; }},
        {"a map local rule of another Space", [&](Envelope& e) { e.mapLocalRules[0].spaceId = stranger; }},
        {"a file binding whose rule is missing", [&](Envelope& e) { e.mapLocalFileBindings[1].id = stranger; }},
        {"a rewrite rule of another Space", [&](Envelope& e) { e.rewriteRules[1].spaceId = stranger; }},
        {"a rule folder of another Space", [&](Envelope& e) { (*e.ruleFolders)[0].spaceId = stranger; }},
        {"a muted host of another Space", [&](Envelope& e) { e.mutedHosts[1].spaceId = stranger; }},
        {"a capture run bound to another Space", [&](Envelope& e) { e.captureSpaceBindings[0].spaceID = stranger; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Envelope envelope = sample();
        c.breakIt(envelope);
        expectInvalid(envelope);
    }
}

TEST(WorkspaceReseedEnvelope, WhatTheRulesLeaveUncheckedPasses) {
    const UUID stranger = UUID::nameBased("not in the plan");
    struct Case {
        const char* what;
        std::function<void(Envelope&)> change;
    };
    const Case cases[] = {
        {"nothing at all", [](Envelope& e) { e = Envelope{}; }},
        {"a Space twice, retained once", [](Envelope& e) { e.spaces.push_back(e.spaces[1]); }},
        {"a retained id twice", [](Envelope& e) { e.retainedSpaceIDs.push_back(e.retainedSpaceIDs[0]); }},
        {"a schema whose rule is missing", [&](Envelope& e) { (*e.mapLocalRuleSchemas)[0].id = stranger; }},
        {"a parent collection that is missing", [&](Envelope& e) { e.savedRequestCollections[0].parentCollectionId = stranger; }},
        {"a parent folder that is missing", [&](Envelope& e) { (*e.ruleFolders)[0].parentFolderId = stranger; }},
        {"a rule in a folder that is missing", [&](Envelope& e) { e.rewriteRules[0].folderId = stranger; }},
        {"two rules with one id", [](Envelope& e) { e.rewriteRules.push_back(e.rewriteRules[0]); }},
        {"a binding of a capture run that is gone", [&](Envelope& e) { e.captureSpaceBindings[0].captureID = stranger; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Envelope envelope = sample();
        c.change(envelope);
        EXPECT_NO_THROW(PersonalSyncEngine::validateReseedEnvelope(envelope));
    }
}

// --- Reading a stored plan -------------------------------------------------------------

// The JSON of a legacy snapshot of the two sample Spaces.
JSONObject legacyObject() {
    JSONObject object = objectOf(sample());
    for (const char* key : {"version", "retainedSpaceIDs", "spacePreferences", "localProvenance", "savedRequestCaptures",
                            "requestVariables", "mapLocalRuleSchemas", "ruleFolders", "captureSpaceBindings"}) {
        object.erase(key);
    }
    const auto rows = test::spaceRows(kWork, "Work", true);
    object["captureRuns"] = JSONValue::parse("[" + encodeJSON(rows.run) + "]");
    return object;
}

TEST(WorkspaceReseedEnvelope, AStoredVersionTwoPlanIsReadAndValidated) {
    const Envelope envelope = sample();
    const auto plan = PersonalSyncEngine::readStoredReseedPlan(encodeJSON(envelope));
    ASSERT_TRUE(std::holds_alternative<Envelope>(plan));
    EXPECT_EQ(std::get<Envelope>(plan), envelope);

    Envelope broken = envelope;
    broken.mutedHosts[0].spaceId = kOther;
    try {
        PersonalSyncEngine::readStoredReseedPlan(encodeJSON(broken));
        ADD_FAILURE() << "accepted";
    } catch (const PersonalSyncConfigurationError& error) {
        EXPECT_EQ(std::string(error.what()), kInvalidText);
    }
}

TEST(WorkspaceReseedEnvelope, AVersionOneEnvelopeIsTriedAsALegacySnapshotWhichFails) {
    Envelope envelope = sample();
    envelope.version = 1;
    try {
        PersonalSyncEngine::readStoredReseedPlan(encodeJSON(envelope));
        ADD_FAILURE() << "accepted";
    } catch (const JSONDecodeError& error) {
        EXPECT_EQ(error.kind(), JSONDecodeError::Kind::keyNotFound);
        EXPECT_EQ(error.path(), "$.captureRuns");
    }
}

TEST(WorkspaceReseedEnvelope, APlanOfANewerVersionIsRefusedWithItsOwnText) {
    const std::string expected =
        "The local Workspace recovery plan was written by a newer version of Vyre (plan version 3). Update Vyre to "
        "finish preparing Personal Spaces for the current iCloud account.";
    JSONObject complete = objectOf(sample());
    complete["version"] = 3;
    JSONObject changedShape = complete;  // a newer build may also lay its plan out differently
    changedShape.erase("spaces");
    changedShape["workspaces"] = JSONArray{};
    for (const auto& object : {complete, changedShape}) {
        try {
            PersonalSyncEngine::readStoredReseedPlan(textOf(object));
            ADD_FAILURE() << "accepted";
        } catch (const PersonalSyncEngine::UnsupportedReseedEnvelopeVersion& error) {
            EXPECT_EQ(error.version(), 3);
            EXPECT_EQ(std::string(error.what()), expected);
            EXPECT_EQ(catalogMessage(std::make_exception_ptr(error)), expected);  // what the manager shows
        }
    }
}

TEST(WorkspaceReseedEnvelope, ALegacySnapshotIsReadWithItsMissingListsEmpty) {
    const LegacyWorkspaceSnapshot full = decodeJSON<LegacyWorkspaceSnapshot>(textOf(legacyObject()));
    EXPECT_EQ(full.spaces.size(), 2u);
    EXPECT_EQ(full.savedRequests.size(), 2u);
    ASSERT_EQ(full.captureRuns.size(), 1u);
    EXPECT_EQ(full.captureRuns[0].spaceId, kWork);

    for (const bool asNull : {false, true}) {
        JSONObject object = legacyObject();
        for (const char* key : {"savedRequestCollections", "savedRequests"}) {
            if (asNull) {
                object[key] = nullptr;
            } else {
                object.erase(key);
            }
        }
        const auto plan = PersonalSyncEngine::readStoredReseedPlan(textOf(object));
        ASSERT_TRUE(std::holds_alternative<LegacyWorkspaceSnapshot>(plan));
        const auto& snapshot = std::get<LegacyWorkspaceSnapshot>(plan);
        EXPECT_TRUE(snapshot.savedRequestCollections.empty());
        EXPECT_TRUE(snapshot.savedRequests.empty());
        EXPECT_EQ(snapshot.breakpointRules, full.breakpointRules);
    }
    for (const char* key : {"spaces", "themes", "breakpointRules", "mapLocalRules", "mapLocalFileBindings",
                            "rewriteRules", "mutedHosts", "captureRuns"}) {
        SCOPED_TRACE(key);
        JSONObject object = legacyObject();
        object.erase(key);
        EXPECT_THROW(PersonalSyncEngine::readStoredReseedPlan(textOf(object)), JSONDecodeError);
    }
}

TEST(WorkspaceReseedEnvelope, BytesThatAreNotJSONFailWithTheParser) {
    EXPECT_THROW(PersonalSyncEngine::readStoredReseedPlan("{\"version\":2"), JSONParseError);
    EXPECT_THROW(PersonalSyncEngine::readStoredReseedPlan("[]"), JSONDecodeError);
}

TEST(WorkspaceReseedEnvelope, TheStoredRowIsRowOneOfTheSnapshotTable) {
    Database db = test::openMigratedDatabase();
    EXPECT_EQ(PersonalSyncEngine::storedReseedPlan(db), std::nullopt);

    Envelope envelope = sample();
    PersonalSyncEngine::storeReseedEnvelope(db, envelope);
    envelope.mutedHosts.clear();
    PersonalSyncEngine::storeReseedEnvelope(db, envelope);  // over the first
    const auto rows = Query<PersonalSyncReseedSnapshotRecord>().fetchAll(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].snapshotData.bytes, encodeJSON(envelope));
    EXPECT_EQ(PersonalSyncEngine::storedReseedPlan(db), rows[0].snapshotData);

    PersonalSyncEngine::deleteStoredReseedPlan(db);
    EXPECT_EQ(Query<PersonalSyncReseedSnapshotRecord>().fetchCount(db), 0);
    EXPECT_NO_THROW(PersonalSyncEngine::deleteStoredReseedPlan(db));
}

}  // namespace
}  // namespace vyre
