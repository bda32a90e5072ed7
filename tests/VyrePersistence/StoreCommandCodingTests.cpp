#include <gtest/gtest.h>

#include <set>

#include "StoreSamples.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {
namespace {

using namespace storesamples;

template <class T>
std::string encoded(const T& value) {
    return encodeJSON(value);
}

template <class T>
T decoded(std::string_view text) {
    return decodeJSON<T>(text);
}

// The only member of the object's text, and the object it holds.
std::pair<std::string, JSONValue> soleMember(const std::string& text) {
    const JSONValue value = JSONValue::parse(text);
    const JSONObject* object = value.objectValue();
    if (!object || object->size() != 1) return {};
    const auto& [key, inner] = *object->begin();
    return {key, inner};
}

template <class T>
void expectEveryCaseRoundTrips(const std::vector<Named<T>>& samples, std::size_t caseCount) {
    std::set<std::string> names;
    for (const auto& [name, value] : samples) {
        SCOPED_TRACE(name);
        const std::string text = encoded(value);
        const auto [key, inner] = soleMember(text);
        EXPECT_EQ(key, name);
        EXPECT_TRUE(inner.objectValue() != nullptr) << text;
        names.insert(key);
        // Every member survives: what is read back writes the same text.
        const T back = decoded<T>(text);
        EXPECT_EQ(encoded(back), text);
        EXPECT_EQ(wire::caseName(back), wire::caseName(value));
    }
    EXPECT_EQ(names.size(), caseCount);
}

TEST(StoreCommandCoding, EveryCommandReplyAndFailureRoundTripsUnderItsOwnName) {
    expectEveryCaseRoundTrips(allStoreCommands(), std::variant_size_v<StoreCommand::Case>);
    expectEveryCaseRoundTrips(allStoreReplies(), std::variant_size_v<StoreReply::Case>);
    std::set<std::string> failureNames;
    for (const auto& [name, failure] : allStoreFailures()) {
        SCOPED_TRACE(name);
        const std::string text = encoded(failure);
        EXPECT_EQ(soleMember(text).first, name);
        EXPECT_EQ(decoded<StoreFailure>(text), failure);
        failureNames.insert(name);
    }
    EXPECT_EQ(failureNames.size(), std::variant_size_v<StoreFailure::Case>);
}

TEST(StoreCommandCoding, ExactFormsOfTheEdgeCases) {
    using C = StoreCommand;
    const std::string space = kSpace.uuidString();
    struct Case {
        std::string name;
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"empty case", encoded(StoreCommand{C::EnsureDefaultSpace{}}), R"({"ensureDefaultSpace":{}})"},
        {"labelled values", encoded(StoreCommand{C::SetRuleFolderEnabled{kFolder, true, kSpace}}),
         R"({"setRuleFolderEnabled":{"id":")" + kFolder.uuidString() + R"(","isEnabled":true,"space":")" + space + R"("}})"},
        {"theme without bytes", encoded(StoreCommand{C::SaveSpaceTheme{std::nullopt, kSpace}}),
         R"({"saveSpaceTheme":{"space":")" + space + R"("}})"},
        {"reply theme without bytes", encoded(StoreReply{StoreReply::Theme{std::nullopt}}), R"({"theme":{}})"},
        {"top-level folder", encoded(StoreCommand{C::CreateRuleFolder{kFolder, "F", std::nullopt, false, kSpace}}),
         R"({"createRuleFolder":{"id":")" + kFolder.uuidString() + R"(","name":"F","isAgentFolder":false,"space":")" +
             space + R"("}})"},
        {"move to the top level", encoded(StoreCommand{C::MoveRuleTreeItem{RuleTree::Item::folder(kFolder), std::nullopt, 0, kSpace}}),
         R"({"moveRuleTreeItem":{"_0":{"folder":{"_0":")" + kFolder.uuidString() + R"("}},"index":0,"space":")" + space +
             R"("}})"},
        {"binding without a path", encoded(StoreCommand{C::SetMapLocalFileBinding{std::nullopt, kRule, kSpace}}),
         R"({"setMapLocalFileBinding":{"rule":")" + kRule.uuidString() + R"(","space":")" + space + R"("}})"},
        {"not archived", encoded(StoreCommand{C::CaptureSetArchived{kRun, std::nullopt}}),
         R"({"captureSetArchived":{"id":")" + kRun.uuidString() + R"("}})"},
        {"response without first byte",
         encoded(StoreCommand{C::CaptureUpdateResponse{kTransaction, 204, "", {}, 0, ContentType(), std::nullopt, Date{10.5}}}),
         R"({"captureUpdateResponse":{"transactionId":")" + kTransaction.uuidString() +
             R"(","statusCode":204,"statusMessage":"","headers":[],"responseSize":0,"contentType":{"unknown":{}},"completionTime":10.5}})"},
        {"failed other", encoded(StoreReply{StoreReply::Failed{StoreFailure(StoreFailure::Other{"T"})}}),
         R"({"failed":{"_0":{"other":{"_0":"T"}}}})"},
        {"rule error", encoded(RulePersistenceError(RulePersistenceError::Case::agentFolderIsFixed)),
         R"({"agentFolderIsFixed":{}})"},
        {"muted hosts as an array", encoded(StoreCommand{C::SaveMutedHosts{{"b.test", "a.test"}, kSpace}}),
         R"({"saveMutedHosts":{"_0":["a.test","b.test"],"space":")" + space + R"("}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.json);
    }
}

TEST(StoreCommandCoding, ASchemaMapAlternatesIdsAndValuesWithNullForNoBytes) {
    const UUID other = id("8A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    const std::map<UUID, std::optional<SharedBytes>> schemas = {{kRule, bytes("ab")}, {other, std::nullopt}};
    const JSONValue json = JSONValue::parse(encoded(StoreCommand{StoreCommand::SetMapLocalSchemas{schemas, kSpace}}));
    const JSONArray& array = *json.objectValue()->find("setMapLocalSchemas")->objectValue()->find("_0")->arrayValue();
    ASSERT_EQ(array.size(), 4u);
    std::map<std::string, JSONValue> pairs = {{*array[0].stringValue(), array[1]}, {*array[2].stringValue(), array[3]}};
    EXPECT_TRUE(pairs.at(other.uuidString()).isNull());
    EXPECT_EQ(*pairs.at(kRule.uuidString()).stringValue(), "YWI=");

    // Read back, the entry order does not matter and a null is no bytes.
    const std::string reordered = R"({"setMapLocalSchemas":{"_0":[")" + other.uuidString() + R"(",null,")" +
                                  kRule.uuidString() + R"(","YWI="],"space":")" + kSpace.uuidString() + R"("}})";
    const auto command = decoded<StoreCommand>(reordered);
    const auto& read = std::get<StoreCommand::SetMapLocalSchemas>(command.value).schemas;
    EXPECT_EQ(read, schemas);
}

TEST(StoreCommandCoding, ReadingIsLenientAboutExtrasAndStrictAboutCasesAndRequiredValues) {
    const std::string space = kSpace.uuidString();
    struct Case {
        std::string name;
        std::string json;
        std::optional<JSONDecodeError::Kind> failure;  // nothing: it reads
        std::string description = {};
    };
    const std::string invalid(kInvalidNumberOfKeysDescription);
    const std::vector<Case> cases = {
        {"no key", "{}", JSONDecodeError::Kind::typeMismatch, invalid},
        {"two case names", R"({"ensureDefaultSpace":{},"prepareRuleOrder":{}})", JSONDecodeError::Kind::typeMismatch, invalid},
        {"only an unknown key", R"({"deleteEverything":{}})", JSONDecodeError::Kind::typeMismatch, invalid},
        {"a case name in another letter case", R"({"EnsureDefaultSpace":{}})", JSONDecodeError::Kind::typeMismatch, invalid},
        {"an unknown key beside the case", R"({"ensureDefaultSpace":{},"extra":1})", std::nullopt},
        {"members inside an empty case", R"({"ensureDefaultSpace":{"x":1}})", std::nullopt},
        {"not an object", R"(["ensureDefaultSpace"])", JSONDecodeError::Kind::typeMismatch},
        {"a case holding a string", R"({"ensureDefaultSpace":"yes"})", JSONDecodeError::Kind::typeMismatch},
        {"missing completion time",
         R"({"captureUpdateResponse":{"transactionId":")" + kTransaction.uuidString() +
             R"(","statusCode":200,"statusMessage":"OK","headers":[],"responseSize":0,"contentType":{"json":{}}}})",
         JSONDecodeError::Kind::keyNotFound},
        {"null required value", R"({"deleteSpace":{"_0":null}})", JSONDecodeError::Kind::valueNotFound},
        {"theme _0 null", R"({"saveSpaceTheme":{"_0":null,"space":")" + space + R"("}})", std::nullopt},
        {"unknown member of a case", R"({"deleteSpace":{"_0":")" + space + R"(","why":"tidy"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)decoded<StoreCommand>(c.json);
            EXPECT_FALSE(c.failure) << "read";
        } catch (const JSONDecodeError& error) {
            ASSERT_TRUE(c.failure) << error.what();
            EXPECT_EQ(error.kind(), *c.failure);
            if (!c.description.empty()) {
                EXPECT_EQ(error.description(), c.description);
            }
        }
    }
    const auto theme = decoded<StoreCommand>(R"({"saveSpaceTheme":{"_0":null,"space":")" + space + R"("}})");
    EXPECT_FALSE(std::get<StoreCommand::SaveSpaceTheme>(theme.value).themeData);
    // The same rule holds for replies, failures and the store errors.
    for (const char* json : {"{}", R"({"done":{},"count":{"_0":1}})"}) {
        EXPECT_THROW((void)decoded<StoreReply>(json), JSONDecodeError);
        EXPECT_THROW((void)decoded<StoreFailure>(json), JSONDecodeError);
        EXPECT_THROW((void)decoded<RulePersistenceError>(json), JSONDecodeError);
        EXPECT_THROW((void)decoded<SpacePersistenceError>(json), JSONDecodeError);
    }
    EXPECT_EQ(decoded<RulePersistenceError>(R"({"ruleFolderUnavailable":{"x":[]},"other":0})"),
              RulePersistenceError(RulePersistenceError::Case::ruleFolderUnavailable));
    for (const char* json : {R"({"ruleFolderUnavailable":null})", R"({"ruleFolderUnavailable":"x"})", R"({"ruleFolderUnavailable":[]})", "null"})
        EXPECT_THROW((void)decoded<RulePersistenceError>(json), JSONDecodeError) << json;
}

TEST(StoreCommandCoding, RepeatedResponseHeadersKeepTheirOrder) {
    const auto original = std::get<StoreCommand::CaptureUpdateResponse>(allStoreCommands()[39].value.value);
    const auto back = decoded<StoreCommand>(encoded(StoreCommand{original}));
    EXPECT_EQ(std::get<StoreCommand::CaptureUpdateResponse>(back.value).headers, original.headers);
}

// --- Failures and errors ----------------------------------------------------

struct Catalogued : std::exception, CatalogError {
    std::string message(const Locale&) const override { return "Catalogue text."; }
    const char* what() const noexcept override { return "internal"; }
};

TEST(StoreFailure, IsMadeFromAnyErrorAndThrowsBackWhatItStandsFor) {
    using F = StoreFailure;
    struct Case {
        std::string name;
        std::exception_ptr error;
        F expected;
    };
    const F existing(F::Rule{RulePersistenceError::Case::duplicateRuleIdentifier});
    const std::vector<Case> cases = {
        {"Space store error", std::make_exception_ptr(SpacePersistenceError(SpacePersistenceError::Case::spaceUnavailable)),
         F(F::Space{SpacePersistenceError::Case::spaceUnavailable})},
        {"rule store error", std::make_exception_ptr(RulePersistenceError(RulePersistenceError::Case::agentFolderIsFixed)),
         F(F::Rule{RulePersistenceError::Case::agentFolderIsFixed})},
        {"workspace write error", std::make_exception_ptr(WorkspaceWriteError::unknownCollection(kFolder)),
         F(F::Workspace{WorkspaceWriteError::unknownCollection(kFolder)})},
        {"a failure", std::make_exception_ptr(existing), existing},
        {"any other error", std::make_exception_ptr(std::runtime_error("disk I/O error")), F(F::Other{"disk I/O error"})},
        {"a catalogue error", std::make_exception_ptr(Catalogued()), F(F::Other{"Catalogue text."})},
        {"an error without text", std::make_exception_ptr(std::runtime_error("")), F(F::Other{std::string(F::genericMessage)})},
        {"not an exception", std::make_exception_ptr(42), F(F::Other{std::string(F::genericMessage)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(F::from(c.error), c.expected);
    }

    // Thrown again: the store errors as themselves, `other` as StoreUnavailable.
    try {
        F(F::Other{"T"}).raise();
    } catch (const StoreUnavailable& unavailable) {
        EXPECT_EQ(unavailable, StoreUnavailable("T"));
        EXPECT_STREQ(unavailable.what(), "T");
    }
    try {
        F(F::Rule{RulePersistenceError::Case::agentFolderIsFixed}).raise();
    } catch (const RulePersistenceError& error) {
        EXPECT_EQ(error.value(), RulePersistenceError::Case::agentFolderIsFixed);
        EXPECT_STREQ(error.what(), "The Agent changes folder keeps its name and place, so agents' rules stay in one spot.");
    }
    EXPECT_THROW(F(F::Workspace{WorkspaceWriteError::unknownRequest(kRule)}).raise(), WorkspaceWriteError);
    EXPECT_THROW(F(F::Space{SpacePersistenceError::Case::invalidSpaceOrder}).raise(), SpacePersistenceError);
    EXPECT_NE(StoreUnavailable("a"), StoreUnavailable("b"));
}

TEST(StoreErrors, TextsAreExactASCIISentences) {
    // The lengths pin the ASCII apostrophes and the final stops.
    const std::vector<std::size_t> lengths = {46, 56, 63, 36, 48, 56, 54, 85};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const RulePersistenceError error(static_cast<RulePersistenceError::Case>(i));
        SCOPED_TRACE(RulePersistenceError::caseNames[i]);
        EXPECT_EQ(error.errorDescription().size(), lengths[i]);
        EXPECT_EQ(encoded(error), "{\"" + std::string(RulePersistenceError::caseNames[i]) + "\":{}}");
    }
    EXPECT_EQ(RulePersistenceError(RulePersistenceError::Case::folderCannotContainItself).errorDescription(),
              "A folder can't move into itself or a folder inside it.");
    EXPECT_EQ(catalogMessage(SpacePersistenceError(SpacePersistenceError::Case::workspaceReadOnly)),
              "This shared Space is read-only.");
    EXPECT_STREQ(WorkspaceWriteError::unknownRequest(kRule).what(), WorkspaceWriteError::unknownCollection(kRule).what());
}

TEST(StoreErrors, EachSpaceErrorHasItsSentenceAndItsOneKeyObject) {
    using E = SpacePersistenceError;
    const std::pair<E::Case, std::string> cases[] = {
        {E::Case::defaultSpaceCannotBeDeleted, "The Default Space cannot be deleted."},
        {E::Case::invalidSpaceOrder, "The Space order no longer matches the stored Spaces."},
        {E::Case::sharedSpaceRequiresSharingWorkflow, "Use the sharing workflow to stop sharing or leave this Space."},
        {E::Case::spaceUnavailable, "The Space is no longer available."},
        {E::Case::workspaceReadOnly, "This shared Space is read-only."},
    };
    for (const auto& [value, text] : cases) {
        const E error(value);
        const std::string name(E::caseNames[static_cast<std::size_t>(value)]);
        SCOPED_TRACE(name);
        EXPECT_EQ(error.message(Locale::english()), text);
        EXPECT_STREQ(error.what(), text.c_str());
        EXPECT_EQ(encoded(error), "{\"" + name + "\":{}}");
        EXPECT_EQ(decoded<E>(encoded(error)), error);
    }
    for (const char* json : {"{}", R"({"spaceUnavailable":{},"workspaceReadOnly":{}})", R"({"readOnly":{}})"}) {
        SCOPED_TRACE(json);
        try {
            (void)decoded<E>(json);
            ADD_FAILURE() << "read";
        } catch (const JSONDecodeError& error) {
            EXPECT_EQ(error.kind(), JSONDecodeError::Kind::typeMismatch);
            EXPECT_EQ(error.description(), kInvalidNumberOfKeysDescription);
        }
    }
}

// --- Workspace writes ---------------------------------------------------------

TEST(WorkspaceWriteCoding, EveryWriteResultAndErrorRoundTrips) {
    using W = WorkspaceWrite;
    RepeatableRequest request;
    request.id = kTransaction;
    request.name = "Orders";
    request.method = "GET";
    request.urlString = "https://api.example.com/{{path}}";
    request.headers = {{"Accept", "*/*"}};
    request.body = bytes("q=1");
    const SaveRequestWrite save{request, "Orders", {SaveRequestWrite::Destination::New{"Inbox"}}, kSpace, kRule, kFolder, 10.0,
                                true};
    const std::vector<W> writes = {
        {W::CreateCollection{kFolder, "Orders", kFolder, kSpace, 10.0}},
        {W::RenameCollection{kFolder, "Orders 2", kSpace}},
        {W::MoveCollectionItem{CollectionTree::Item::leaf(kRule), std::nullopt, std::nullopt, kSpace}},
        {W::DeleteCollection{kFolder, kSpace}},
        {W::SaveRequest{save}},
        {W::UpdateSavedRequest{kRule, request, kSpace}},
        {W::PutSavedRequest{{kRule, kFolder, "Orders", "GET", "https://x.test", bytes(R"([{"name":"A","value":"1"}])"),
                             std::nullopt, kSpace}}},
        {W::DeleteSavedRequest{kRule, kSpace}},
        {W::SetRequestVariable{{kRule, kSpace, "token", "abc", true, 11.0}}},
        {W::DeleteRequestVariable{kRule}},
        {W::StoreCapturedVariables{{{{"id", "7"}, {"token", "x"}}, "Login", kSpace, 12.0, {{"id", kRule}}}}},
        {W::SetCaptureRunPinned{kRun, true}},
        {W::SetCaptureRunArchived{kRun, std::nullopt}},
        {W::RenameCaptureRun{kRun, "Renamed"}},
        {W::DeleteCaptureRun{kRun}},
    };
    std::set<std::string_view> names;
    for (const auto& write : writes) {
        const std::string text = encoded(write);
        SCOPED_TRACE(text);
        names.insert(wire::caseName(write));
        EXPECT_EQ(encoded(decoded<W>(text)), text);
    }
    EXPECT_EQ(names.size(), std::variant_size_v<W::Case>);
    EXPECT_EQ(encoded(writes[14]), R"({"deleteCaptureRun":{"id":")" + kRun.uuidString() + R"("}})");
    EXPECT_EQ(std::get<W::SaveRequest>(decoded<W>(encoded(writes[4])).value).write, save);

    const std::vector<WorkspaceWriteResult> results = {
        {WorkspaceWriteResult::Done{}},
        {WorkspaceWriteResult::CollectionRemoved{{3, 2}}},
        {WorkspaceWriteResult::SavedInCollection{kFolder}},
        {WorkspaceWriteResult::RequestDeleted{SavedRequest{kRule, kFolder, "Orders", "GET", "https://x.test", Blob("[]"),
                                                           std::nullopt, 0, 10.0}}},
    };
    for (const auto& result : results) EXPECT_EQ(decoded<WorkspaceWriteResult>(encoded(result)), result);
    EXPECT_EQ(decoded<WorkspaceWriteResult>(R"({"done":{"anything":1}})"), results[0]);
    const auto error = WorkspaceWriteError::unknownCollection(kFolder);
    EXPECT_EQ(decoded<WorkspaceWriteError>(encoded(error)), error);
    EXPECT_EQ(encoded(error), R"({"unknownCollection":{"_0":")" + kFolder.uuidString() + R"("}})");
}

}  // namespace
}  // namespace vyre
