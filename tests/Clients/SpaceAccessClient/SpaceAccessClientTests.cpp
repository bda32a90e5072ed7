#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <map>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include "Clients/SpaceAccessClient/Sources/SpaceAccessClient.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"

namespace vyre {
namespace {

using Error = WorkspaceMutationError;
using Commit = WorkspaceMutationCommit;
using Settlement = WorkspaceMutationSettlement;

const std::string kReadOnly = "This shared Space is read-only. Refresh access before making shared changes.";
const std::string kUnavailable = "This shared Space is unavailable. Reconnect it before making shared changes.";

// A client whose access and settlement are given, and which counts what it is asked.
struct ScriptedAccess {
    SpaceAccess access = SpaceAccess::personal;
    Settlement settlement = Settlement::synchronized(SpaceAccess::personal);
    std::vector<UUID> refreshes{};
    std::vector<UUID> settled{};

    SpaceAccessClient client() {
        return {[this](UUID) { return access; },
                [] { return true; },
                [](UUID) {},
                [this](UUID space) { refreshes.push_back(space); },
                [this](UUID space) -> Task<Settlement> {
                    settled.push_back(space);
                    co_return settlement;
                }};
    }
};

TEST(SpaceAccessClient, OnlyViewersAndUnavailableSpacesAreRefusedEachWithARefresh) {
    struct Case {
        SpaceAccess access;
        std::optional<Error> beforeAChange;
        std::optional<Error> availability;
    };
    const Case cases[] = {
        {SpaceAccess::personal, std::nullopt, std::nullopt},
        {SpaceAccess::owner, std::nullopt, std::nullopt},
        {SpaceAccess::editor, std::nullopt, std::nullopt},
        {SpaceAccess::setupIncomplete, std::nullopt, std::nullopt},
        {SpaceAccess::viewer, Error::Case::readOnly, std::nullopt},
        {SpaceAccess::unavailable, Error::Case::unavailable, Error::Case::unavailable},
    };
    const UUID space = UUID::random();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.access)));
        ScriptedAccess scripted{c.access};
        const auto client = scripted.client();
        EXPECT_EQ(client.mutationRejection(space), c.beforeAChange);
        EXPECT_EQ(scripted.refreshes, std::vector<UUID>(c.beforeAChange ? 1 : 0, space));
        scripted.refreshes.clear();
        EXPECT_EQ(client.availabilityRejection(space), c.availability);
        EXPECT_EQ(scripted.refreshes, std::vector<UUID>(c.availability ? 1 : 0, space));
    }
}

TEST(SpaceAccessClient, ACommitIsJudgedByTheAccessFoundOnceItSettled) {
    const std::string prefix = "The change was saved on this Mac but has not synchronized yet. ";
    struct Case {
        const char* what;
        SpaceAccess before;
        Settlement settlement;
        Commit expected;
        bool settles;       // the settlement was awaited
        bool refreshes;     // and a refresh asked for
    };
    const Case cases[] = {
        {"personal: nothing awaited", SpaceAccess::personal, Settlement::synchronized(SpaceAccess::viewer),
         Commit::committed(), false, false},
        {"pending without a reason", SpaceAccess::owner, Settlement::pending(""), Commit::pending(prefix), true, false},
        {"pending with its reason", SpaceAccess::editor, Settlement::pending("Turn on Personal Space sync first."),
         Commit::pending(prefix + "Turn on Personal Space sync first."), true, false},
        {"became a viewer", SpaceAccess::editor, Settlement::synchronized(SpaceAccess::viewer),
         Commit::rejected(Error::Case::readOnly), true, true},
        {"became unavailable", SpaceAccess::owner, Settlement::synchronized(SpaceAccess::unavailable),
         Commit::rejected(Error::Case::unavailable), true, true},
        {"set-up incomplete stays editable", SpaceAccess::setupIncomplete,
         Settlement::synchronized(SpaceAccess::setupIncomplete), Commit::committed(), true, false},
        {"a viewer raised meanwhile", SpaceAccess::viewer, Settlement::synchronized(SpaceAccess::editor),
         Commit::committed(), true, false},
        {"synchronized as personal", SpaceAccess::unavailable, Settlement::synchronized(SpaceAccess::personal),
         Commit::committed(), true, false},
    };
    const UUID space = UUID::random();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedAccess scripted{c.before, c.settlement};
        const Commit commit = testing::runOnMain(scripted.client().commitWorkspaceMutation(space));
        EXPECT_EQ(commit, c.expected);
        EXPECT_EQ(scripted.settled, std::vector<UUID>(c.settles ? 1 : 0, space));
        EXPECT_EQ(scripted.refreshes, std::vector<UUID>(c.refreshes ? 1 : 0, space));
    }
}

TEST(SpaceAccessClient, TheSentencesOfCommitsSettlementsAndErrors) {
    const std::string pending = "The change was saved on this Mac but has not synchronized yet. Try again.";
    EXPECT_EQ(Commit::rejected(Error::Case::readOnly).message(), kReadOnly);
    EXPECT_EQ(Commit::rejected(Error::Case::unavailable).message(), kUnavailable);
    EXPECT_EQ(Commit::pending("Exactly this.").message(), "Exactly this.");
    EXPECT_EQ(Commit::committed().message(), std::nullopt);
    EXPECT_EQ(Settlement::pending("Try again.").message(), pending);
    EXPECT_EQ(Settlement::synchronized(SpaceAccess::viewer).message(), std::nullopt);
    for (const auto& [error, text] : {std::pair{Error(Error::Case::readOnly), kReadOnly},
                                      std::pair{Error(Error::Case::unavailable), kUnavailable}}) {
        EXPECT_EQ(error.message(Locale::english()), text);
        EXPECT_EQ(catalogMessage(error), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(SpaceAccessClient, OnlyTheSyncEnginesReadOnlyRefusalReadsAsTheReadOnlySentence) {
    struct Catalogued : std::exception, CatalogError {
        std::string message(const Locale&) const override { return "Catalogue text."; }
    };
    const std::string engineText(CloudError::readOnlyShareMessage);
    const DatabaseError unique(SQLITE_CONSTRAINT, "UNIQUE constraint failed");
    struct Case {
        const char* what;
        std::exception_ptr error;
        std::string expected;
        bool refreshes;
    };
    const Case cases[] = {
        {"the engine's refusal", std::make_exception_ptr(CloudError::readOnlyShare()), kReadOnly, true},
        {"the refusal as a database error", std::make_exception_ptr(DatabaseError(SQLITE_CONSTRAINT, engineText)),
         kReadOnly, true},
        {"a folder that can't be written",
         std::make_exception_ptr(CloudError::of(CloudError::Code::permissionFailure)),
         CloudError::of(CloudError::Code::permissionFailure).what(), false},
        {"the same text under another code",
         std::make_exception_ptr(CloudError(CloudError::Code::internalError, engineText)), engineText, false},
        {"another database error", std::make_exception_ptr(unique), unique.what(), false},
        {"a catalogue error", std::make_exception_ptr(Catalogued()), "Catalogue text.", false},
        {"an error without text", std::make_exception_ptr(std::runtime_error("")), "The operation couldn't be completed.",
         false},
    };
    const UUID space = UUID::random();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedAccess scripted{SpaceAccess::editor};
        EXPECT_EQ(scripted.client().message(c.error, space), c.expected);
        EXPECT_EQ(scripted.refreshes, std::vector<UUID>(c.refreshes ? 1 : 0, space));
    }
}

TEST(SpaceAccessClient, AllowingPersonalPassesEveryCheckAndCommitsEveryChange) {
    const auto client = SpaceAccessClient::allowingPersonal();
    const UUID space = UUID::random();
    EXPECT_EQ(client.access(space), SpaceAccess::personal);
    EXPECT_TRUE(client.workspaceMutationsAllowed());
    client.personalSpaceCreated(space);
    EXPECT_EQ(client.mutationRejection(space), std::nullopt);
    EXPECT_EQ(client.availabilityRejection(space), std::nullopt);
    EXPECT_EQ(testing::runOnMain(client.commitWorkspaceMutation(space)), Commit::committed());
    EXPECT_EQ(testing::runOnMain(client.workspaceMutationCommitted(space)), Settlement::synchronized(SpaceAccess::personal));
}

TEST(SpaceAccessClient, ReadingTheAccessAfterACommitSettlesWithItBackOnTheMainThread) {
    asio::thread_pool pool(1);
    std::vector<UUID> read;
    auto reader = [&](UUID space) -> Task<SpaceAccess> {
        read.push_back(space);
        // Read elsewhere, as a database read is.
        co_return co_await runOn(pool.get_executor(), [] { return SpaceAccess::viewer; });
    };
    std::vector<UUID> refreshes;
    const auto client = SpaceAccessClient::withAccessAfterCommit(
        [](UUID) { return SpaceAccess::editor; }, [] { return false; }, [](UUID) {},
        [&](UUID space) { refreshes.push_back(space); }, reader);
    const UUID space = UUID::random();
    auto committing = [&]() -> Task<std::pair<Commit, bool>> {
        const Commit commit = co_await client.commitWorkspaceMutation(space);
        co_return std::pair{commit, MainExecutor::shared().isCurrent()};
    };
    const auto [commit, onMain] = testing::runOnMain(committing());
    EXPECT_EQ(commit, Commit::rejected(Error::Case::readOnly));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(read, std::vector<UUID>{space});
    EXPECT_EQ(refreshes, std::vector<UUID>{space});
    EXPECT_FALSE(client.workspaceMutationsAllowed());
    pool.join();
}

TEST(ActiveSpaceID, IsTheDefaultSpaceUntilSet) {
    MainExecutor::shared().adoptCurrentThread();
    EXPECT_EQ(ActiveSpaceID::value(), Space::defaultID);
    const UUID chosen = UUID::random();
    ActiveSpaceID::set(chosen);
    EXPECT_EQ(ActiveSpaceID::value(), chosen);
    ActiveSpaceID::set(Space::defaultID);
}

}  // namespace
}  // namespace vyre
