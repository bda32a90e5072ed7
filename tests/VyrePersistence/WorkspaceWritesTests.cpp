#include <gtest/gtest.h>

#include "VyreDatabase/Records/RequestVariableRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrites.hpp"
#include "WorkspaceContent.hpp"

namespace vyre {
namespace {

using test::WorkspaceDatabase;
using W = WorkspaceWrite;
using Result = WorkspaceWriteResult;
using Destination = SaveRequestWrite::Destination;

struct WritesFixture {
    WorkspaceDatabase workspace;
    UUID space = workspace.addSpace(UUID::random());
    UUID otherSpace = workspace.addSpace(UUID::random());

    Result apply(W write) {
        return workspace.pool->write([&](Database& db) { return WorkspaceWrites::apply(write, db); });
    }
    UUID collection(std::string name, std::int64_t sortOrder, std::optional<UUID> parent = std::nullopt,
                    std::optional<UUID> inSpace = std::nullopt) {
        const SavedRequestCollection row{UUID::random(), inSpace.value_or(space), parent, std::move(name), sortOrder, 650000000};
        workspace.pool->write([&](Database& db) { insertRecord(db, row); });
        return row.id;
    }
    UUID request(const UUID& collectionID, std::int64_t sortOrder, std::string name = "R") {
        const SavedRequest row{UUID::random(), collectionID, std::move(name), "GET", "https://a.test/",
                               Blob("[]"), std::nullopt, sortOrder, 650000000};
        workspace.pool->write([&](Database& db) { insertRecord(db, row); });
        return row.id;
    }
    std::optional<SavedRequest> savedRequest(const UUID& id) {
        return workspace.pool->read([&](Database& db) { return findRecord<SavedRequest>(db, id); });
    }
    std::optional<SavedRequestCollection> collectionRow(const UUID& id) {
        return workspace.pool->read([&](Database& db) { return findRecord<SavedRequestCollection>(db, id); });
    }
    SaveRequestWrite save(Destination destination, UUID requestID = UUID::random(), UUID newCollectionID = UUID::random()) {
        return {test::sampleRequest(" Login "), " Login ", std::move(destination), space, requestID, newCollectionID,
                710000000.5, false};
    }
};

template <class F>
void expectWriteError(const WorkspaceWriteError& expected, F&& call) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const WorkspaceWriteError& error) {
        EXPECT_EQ(error, expected);
    }
}

TEST(WorkspaceWrites, CollectionsOfAnotherSpaceCountAsMissing) {
    WritesFixture f;
    const UUID foreign = f.collection("Theirs", 0, std::nullopt, f.otherSpace);
    const UUID foreignRequest = f.request(foreign, 0);
    const auto before = f.workspace.changes();
    struct Row {
        const char* name;
        W write;
        WorkspaceWriteError expected;
    };
    SavedRequestPut put{UUID::random(), foreign, "P", "GET", "https://a.test", SharedBytes::copying("[]"), std::nullopt, f.space};
    const std::vector<Row> rows = {
        {"create under", {W::CreateCollection{UUID::random(), "New", foreign, f.space, 1}}, WorkspaceWriteError::unknownCollection(foreign)},
        {"rename", {W::RenameCollection{foreign, "Mine", f.space}}, WorkspaceWriteError::unknownCollection(foreign)},
        {"save into", {W::SaveRequest{f.save({Destination::Existing{foreign}})}}, WorkspaceWriteError::unknownCollection(foreign)},
        {"put into", {W::PutSavedRequest{put}}, WorkspaceWriteError::unknownCollection(foreign)},
        {"update", {W::UpdateSavedRequest{foreignRequest, test::sampleRequest(), f.space}}, WorkspaceWriteError::unknownRequest(foreignRequest)},
        {"delete", {W::DeleteSavedRequest{foreignRequest, f.space}}, WorkspaceWriteError::unknownRequest(foreignRequest)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expectWriteError(row.expected, [&] { f.apply(row.write); });
    }
    // Deleting a foreign collection is the collection store's refusal.
    try {
        f.apply({W::DeleteCollection{foreign, f.space}});
        ADD_FAILURE() << "no error";
    } catch (const CollectionsError& error) {
        EXPECT_EQ(error.kind(), CollectionsError::Kind::collectionUnavailable);
    }
    EXPECT_EQ(f.workspace.changes(), before);
}

TEST(WorkspaceWrites, CollectionsAreCreatedAtTheEndRenamedVerbatimMovedAndDeleted) {
    WritesFixture f;
    const UUID first = f.collection("First", 0);
    f.collection("Second", 3);
    const UUID created = UUID::random();
    EXPECT_EQ(f.apply({W::CreateCollection{created, "Third", std::nullopt, f.space, 720000000}}), Result{Result::Done{}});
    EXPECT_EQ(f.collectionRow(created), (SavedRequestCollection{created, f.space, std::nullopt, "Third", 4, 720000000}));

    f.apply({W::RenameCollection{created, "  Spaced  ", f.space}});
    EXPECT_EQ(f.collectionRow(created)->name, "  Spaced  ");

    // Without an index the first of three goes last.
    f.apply({W::MoveCollectionItem{CollectionTree::Item::folder(first), std::nullopt, std::nullopt, f.space}});
    EXPECT_EQ(f.collectionRow(first)->sortOrder, 2);

    const UUID inner = f.collection("Inner", 0, created);
    f.request(created, 1);
    f.request(inner, 0);
    EXPECT_EQ(f.apply({W::DeleteCollection{created, f.space}}),
              (Result{Result::CollectionRemoved{CollectionStore::Removed{2, 1}}}));
    EXPECT_FALSE(f.collectionRow(inner));
}

TEST(WorkspaceWrites, UpdatingASavedRequestTrimsItsNameAndKeepsItsPlace) {
    WritesFixture f;
    const UUID collection = f.collection("C", 0);
    const UUID id = f.request(collection, 7);
    RepeatableRequest request = test::sampleRequest("  Renamed\n");
    request.headers = {{"Set", "a"}, {"Set", "b"}};
    request.body.reset();

    f.apply({W::UpdateSavedRequest{id, request, f.space}});
    const auto row = f.savedRequest(id);
    EXPECT_EQ(row->name, "Renamed");
    EXPECT_EQ(row->collectionId, collection);
    EXPECT_EQ(row->sortOrder, 7);
    EXPECT_EQ(row->createdAtTimeInterval, 650000000);
    EXPECT_EQ(row->method, "POST");
    EXPECT_EQ(row->headersData, Blob(R"([{"name":"Set","value":"a"},{"name":"Set","value":"b"}])"));
    EXPECT_EQ(row->bodyData, std::nullopt);
    const auto captures = f.workspace.pool->read([&](Database& db) { return RequestVariableStore::captures(id, db); });
    EXPECT_EQ(captures, request.captures);

    expectWriteError(WorkspaceWriteError::unknownRequest(request.id),
                     [&] { f.apply({W::UpdateSavedRequest{request.id, request, f.space}}); });
}

TEST(WorkspaceWrites, DeletingASavedRequestAnswersItsRowAndLeavesTheGap) {
    WritesFixture f;
    const UUID collection = f.collection("C", 0);
    const UUID a = f.request(collection, 0);
    const UUID b = f.request(collection, 1);
    const UUID c = f.request(collection, 2);
    const auto row = f.savedRequest(b);
    EXPECT_EQ(f.apply({W::DeleteSavedRequest{b, f.space}}), Result{Result::RequestDeleted{*row}});
    EXPECT_FALSE(f.savedRequest(b));
    EXPECT_EQ(f.savedRequest(a)->sortOrder, 0);
    EXPECT_EQ(f.savedRequest(c)->sortOrder, 2);
}

TEST(WorkspaceWrites, SavingIntoANewCollectionPutsItAtTheEndOfTheTopLevel) {
    WritesFixture f;
    f.collection("A", 0);
    f.collection("B", 3);
    const auto write = f.save({Destination::New{" Fresh "}});
    EXPECT_EQ(f.apply({W::SaveRequest{write}}), Result{Result::SavedInCollection{write.newCollectionID}});
    EXPECT_EQ(f.collectionRow(write.newCollectionID),
              (SavedRequestCollection{write.newCollectionID, f.space, std::nullopt, " Fresh ", 4, 710000000.5}));
    const auto row = f.savedRequest(write.requestID);
    EXPECT_EQ(row->name, " Login ");
    EXPECT_EQ(row->sortOrder, 0);
    EXPECT_EQ(row->collectionId, write.newCollectionID);
    EXPECT_EQ(row->urlString, "https://api.example.com/login");
    EXPECT_EQ(row->bodyData, Blob(R"({"user":"a"})"));
    EXPECT_EQ(row->headersData, Blob(R"([{"name":"Accept","value":"application\/json"}])"));
}

TEST(WorkspaceWrites, SavingTheSameRequestTwiceWithoutTheRetryMarkFailsAndKeepsTheFirst) {
    WritesFixture f;
    const UUID collection = f.collection("C", 0);
    const auto write = f.save({Destination::Existing{collection}});
    f.apply({W::SaveRequest{write}});
    const auto first = f.savedRequest(write.requestID);
    const auto before = f.workspace.changes();
    EXPECT_THROW(f.apply({W::SaveRequest{write}}), DatabaseError);
    EXPECT_EQ(f.savedRequest(write.requestID), first);
    EXPECT_EQ(f.workspace.changes(), before);
}

TEST(WorkspaceWrites, RetriedSavesReplaceInPlace) {
    struct Row {
        const char* name;
        bool firstIntoNew;      // the first save: into the new collection, else into `existing`
        bool retryIntoNew;      // the retry: the same
        bool newCollectionLeft;  // the new collection still exists afterwards
    };
    for (const auto& row : {Row{"new, then existing", true, false, false}, Row{"new, then new again", true, true, true},
                            Row{"existing, then existing", false, false, false}}) {
        SCOPED_TRACE(row.name);
        WritesFixture f;
        const UUID existing = f.collection("Existing", 0);
        const UUID other = f.request(existing, 0);
        auto write = f.save(row.firstIntoNew ? Destination{Destination::New{"Fresh"}} : Destination{Destination::Existing{existing}});
        f.apply({W::SaveRequest{write}});
        f.request(existing, 5);  // something saved after it in the existing collection

        write.wasWritten = true;
        write.name = "Again";
        write.createdAt = 730000000;
        write.destination = row.retryIntoNew ? Destination{Destination::New{"Renamed"}} : Destination{Destination::Existing{existing}};
        const auto result = f.apply({W::SaveRequest{write}});

        const UUID receiving = row.retryIntoNew ? write.newCollectionID : existing;
        EXPECT_EQ(result, Result{Result::SavedInCollection{receiving}});
        const auto saved = f.savedRequest(write.requestID);
        EXPECT_EQ(saved->collectionId, receiving);
        EXPECT_EQ(saved->name, "Again");
        EXPECT_EQ(saved->sortOrder, row.retryIntoNew ? 1 : 6);  // at the end, even where it lay already
        EXPECT_EQ(f.collectionRow(write.newCollectionID).has_value(), row.newCollectionLeft);
        if (row.newCollectionLeft) {
            const auto collection = f.collectionRow(write.newCollectionID);
            EXPECT_EQ(collection->name, "Renamed");
            EXPECT_EQ(collection->sortOrder, 1);
            EXPECT_EQ(collection->createdAtTimeInterval, 710000000.5);
        }
        EXPECT_EQ(f.savedRequest(other)->sortOrder, 0);
    }
}

TEST(WorkspaceWrites, ARetryNeverTakesOverAnotherSpacesRows) {
    WritesFixture f;
    const UUID mine = f.collection("Mine", 0);
    const UUID theirs = f.collection("Theirs", 0, std::nullopt, f.otherSpace);
    const UUID theirRequest = f.request(theirs, 0);
    const auto before = f.workspace.changes();

    auto takeCollection = f.save({Destination::New{"Stolen"}}, UUID::random(), theirs);
    takeCollection.wasWritten = true;
    expectWriteError(WorkspaceWriteError::unknownCollection(theirs), [&] { f.apply({W::SaveRequest{takeCollection}}); });

    auto takeRequest = f.save({Destination::Existing{mine}}, theirRequest);
    takeRequest.wasWritten = true;
    expectWriteError(WorkspaceWriteError::unknownRequest(theirRequest), [&] { f.apply({W::SaveRequest{takeRequest}}); });

    EXPECT_EQ(f.workspace.changes(), before);
    EXPECT_EQ(f.collectionRow(theirs)->spaceId, f.otherSpace);
    EXPECT_EQ(f.savedRequest(theirRequest)->collectionId, theirs);
}

TEST(WorkspaceWrites, ASaveWhoseLaterStepFailsLeavesNothing) {
    WritesFixture f;
    f.workspace.refuse("INSERT", "savedRequestCaptureRecords");
    const auto write = f.save({Destination::New{"Fresh"}});
    const auto before = test::tableCounts(f.workspace);
    EXPECT_THROW(f.apply({W::SaveRequest{write}}), DatabaseError);
    EXPECT_FALSE(f.collectionRow(write.newCollectionID));
    EXPECT_FALSE(f.savedRequest(write.requestID));
    EXPECT_EQ(test::tableCounts(f.workspace), before);
}

TEST(WorkspaceWrites, PuttingASavedRequestKeepsItsPlaceOnlyInItsOwnCollection) {
    WritesFixture f;
    const UUID home = f.collection("Home", 0);
    const UUID away = f.collection("Away", 1);
    f.request(away, 4);
    const UUID id = f.request(home, 2);
    const auto put = [&](UUID collection, UUID requestID) {
        return W{W::PutSavedRequest{{requestID, collection, " Name ", "PUT", "https://b.test/x",
                                     SharedBytes::copying(R"([{"name":"A","value":"1"}])"), SharedBytes(), f.space}}};
    };

    f.apply(put(home, id));
    auto row = f.savedRequest(id);
    EXPECT_EQ(row->sortOrder, 2);
    EXPECT_EQ(row->createdAtTimeInterval, 650000000);
    EXPECT_EQ(row->name, " Name ");
    EXPECT_EQ(row->bodyData, Blob(""));  // an empty body is a body

    f.apply(put(away, id));
    row = f.savedRequest(id);
    EXPECT_EQ(row->collectionId, away);
    EXPECT_EQ(row->sortOrder, 5);
    EXPECT_EQ(row->createdAtTimeInterval, 650000000);

    const UUID fresh = UUID::random();
    const double now = Date::now().timeIntervalSinceReferenceDate;
    f.apply(put(away, fresh));
    EXPECT_EQ(f.savedRequest(fresh)->sortOrder, 6);
    EXPECT_NEAR(f.savedRequest(fresh)->createdAtTimeInterval, now, 60);
}

TEST(WorkspaceWrites, PuttingRefusesHeaderBytesThatAreNotAListOfNamesAndValues) {
    WritesFixture f;
    const UUID home = f.collection("Home", 0);
    const auto before = f.workspace.changes();
    for (const std::string_view bytes : {"", "not json", "{}", "[1]", R"([{"name":"A"}])", R"([{"name":"A","value":2}])",
                                         R"([["A","1"]])"}) {
        SCOPED_TRACE(bytes);
        W write{W::PutSavedRequest{{UUID::random(), home, "N", "GET", "https://b.test", SharedBytes::copying(bytes),
                                    std::nullopt, f.space}}};
        EXPECT_ANY_THROW(f.apply(write));
    }
    EXPECT_EQ(f.workspace.changes(), before);
}

TEST(WorkspaceWrites, CapturedVariablesTakeTheGivenIDsOrNewOnes) {
    WritesFixture f;
    const UUID given = UUID::random();
    f.apply({W::StoreCapturedVariables{{{{"token", "t1"}, {"session", "s1"}}, "Login", f.space, 740000000, {{"token", given}}}}});
    std::map<std::string, RequestVariableRecord> byName;
    for (const auto& row : f.workspace.rows<RequestVariableRecord>()) byName.emplace(row.name, row);
    ASSERT_EQ(byName.size(), 2u);
    EXPECT_EQ(byName.at("token").id, given);
    EXPECT_NE(byName.at("session").id, given);
    EXPECT_TRUE(byName.at("session").isSecret);
    EXPECT_EQ(byName.at("session").sourceRequestName, "Login");

    f.apply({W::SetRequestVariable{{given, f.space, "token", "t2", false, 750000000}}});
    EXPECT_EQ(f.workspace.pool->read([&](Database& db) { return RequestVariableStore::values(f.space, db); }).at("token"), "t2");
    f.apply({W::DeleteRequestVariable{given}});
    EXPECT_EQ(f.workspace.count<RequestVariableRecord>(), 1);
}

TEST(WorkspaceWrites, WritesByIDAloneOfNothingAnswerDoneAndChangeNothing) {
    WritesFixture f;
    const UUID nothing = UUID::random();
    const auto before = f.workspace.changes();
    for (const W& write : {W{W::DeleteRequestVariable{nothing}}, W{W::SetCaptureRunPinned{nothing, true}},
                           W{W::SetCaptureRunArchived{nothing, 1.0}}, W{W::RenameCaptureRun{nothing, "x"}},
                           W{W::DeleteCaptureRun{nothing}}}) {
        EXPECT_EQ(f.apply(write), Result{Result::Done{}});
    }
    EXPECT_EQ(f.workspace.changes(), before);
}

TEST(WorkspaceWrites, CaptureRunMarksAreWritten) {
    WritesFixture f;
    CaptureStore captures(f.workspace.pool);
    const auto run = test::recordedRun(f.space);
    captures.saveRun(run);
    const auto stored = [&] { return f.workspace.pool->read([&](Database& db) { return findRecord<CaptureRunRecord>(db, run.id); }); };

    f.apply({W::SetCaptureRunPinned{run.id, true}});
    f.apply({W::SetCaptureRunArchived{run.id, 760000000.5}});
    f.apply({W::RenameCaptureRun{run.id, "  as typed "}});
    EXPECT_TRUE(stored()->isPinned);
    EXPECT_EQ(stored()->archivedAtTimeInterval, 760000000.5);
    EXPECT_EQ(stored()->name, "  as typed ");
    f.apply({W::SetCaptureRunArchived{run.id, std::nullopt}});
    EXPECT_EQ(stored()->archivedAtTimeInterval, std::nullopt);
    f.apply({W::DeleteCaptureRun{run.id}});
    EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace vyre
