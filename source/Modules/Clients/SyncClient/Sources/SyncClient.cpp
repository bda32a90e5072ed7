#include "Clients/SyncClient/Sources/SyncClient.hpp"

#include <array>
#include <memory>
#include <string_view>

#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 7> kStatusNames = {
    "checking", "available", "noAccount", "restricted", "temporarilyUnavailable", "couldNotDetermine", "failed",
};
constexpr std::array<std::string_view, 2> kChangeNames = {"signedOut", "switchedAccounts"};

Task<AsyncStream<SpacesSync>> endedStream() {
    auto [stream, continuation] = AsyncStream<SpacesSync>::make();
    continuation.finish();
    co_return std::move(stream);
}

Task<bool> answer(bool value) { co_return value; }

Task<void> nothing() { co_return; }

}  // namespace

void SyncClient::logIssue(std::string_view message) {
    static const Logger logger("SyncClient");
    logger.error(message);
}

SyncClient SyncClient::unimplemented(IssueReporter report) {
    const auto shared = std::make_shared<const IssueReporter>(std::move(report));
    const auto reporting = [shared](std::string_view operation) {
        (*shared)("Unimplemented: 'SyncClient." + std::string(operation) + "'");
    };
    return SyncClient(
        [reporting] {
            reporting("states");
            return endedStream();
        },
        [reporting](bool enabled) {
            reporting("setEnabled");
            return answer(enabled);
        },
        [reporting] {
            reporting("syncNow");
            return answer(false);
        },
        [reporting] {
            reporting("fetchRemoteChanges");
            return answer(false);
        },
        [reporting] {
            reporting("refreshAccountStatus");
            return nothing();
        },
        [reporting] {
            reporting("refreshSharing");
            return answer(false);
        },
        [reporting] { reporting("dismissAccountChange"); }, [reporting] { reporting("dismissError"); });
}

SyncClient::SyncClient() : SyncClient(unimplemented()) {}

SyncClient::SyncClient(std::function<Task<AsyncStream<SpacesSync>>()> states, std::function<Task<bool>(bool)> setEnabled,
                       std::function<Task<bool>()> syncNow, std::function<Task<bool>()> fetchRemoteChanges,
                       std::function<Task<void>()> refreshAccountStatus, std::function<Task<bool>()> refreshSharing,
                       std::function<void()> dismissAccountChange, std::function<void()> dismissError)
    : states(std::move(states)),
      setEnabled(std::move(setEnabled)),
      syncNow(std::move(syncNow)),
      fetchRemoteChanges(std::move(fetchRemoteChanges)),
      refreshAccountStatus(std::move(refreshAccountStatus)),
      refreshSharing(std::move(refreshSharing)),
      dismissAccountChange(std::move(dismissAccountChange)),
      dismissError(std::move(dismissError)) {}

void JSONCoding<SpacesSync::AccountStatus>::write(JSONWriter& writer, const SpacesSync::AccountStatus& status) {
    using Kind = SpacesSync::AccountStatus::Kind;
    writer.beginCase(kStatusNames[static_cast<std::size_t>(status.kind())]);
    if (status.kind() == Kind::failed) writer.member("_0", status.reason());
    writer.endCase();
}

SpacesSync::AccountStatus JSONCoding<SpacesSync::AccountStatus>::read(const JSONReader& reader) {
    using Status = SpacesSync::AccountStatus;
    const auto found = reader.keyedCase(kStatusNames);
    const auto kind = static_cast<Status::Kind>(found.index);
    if (kind == Status::Kind::failed) return Status::failed(found.values.read<std::string>("_0"));
    return Status::of(kind);
}

void JSONCoding<SpacesSync::AccountChange>::write(JSONWriter& writer, SpacesSync::AccountChange change) {
    writer.emptyCase(kChangeNames[static_cast<std::size_t>(change)]);
}

SpacesSync::AccountChange JSONCoding<SpacesSync::AccountChange>::read(const JSONReader& reader) {
    return static_cast<SpacesSync::AccountChange>(reader.keyedCase(kChangeNames).index);
}

void JSONCoding<SpacesSync>::write(JSONWriter& writer, const SpacesSync& s) {
    writer.beginObject()
        .member("accountStatus", s.accountStatus)
        .member("isConfigured", s.isConfigured)
        .member("isEnabled", s.isEnabled)
        .member("isRunning", s.isRunning)
        .member("isSynchronizing", s.isSynchronizing)
        .member("canSyncNow", s.canSyncNow)
        .memberIfPresent("lastSyncActivityDate", s.lastSyncActivityDate)
        .memberIfPresent("accountChange", s.accountChange)
        .memberIfPresent("lastError", s.lastError)
        .member("hasSharedSpaces", s.hasSharedSpaces)
        .member("canUseSynchronizedSpaces", s.canUseSynchronizedSpaces)
        .member("workspaceMutationsAreBlocked", s.workspaceMutationsAreBlocked)
        .endObject();
}

SpacesSync JSONCoding<SpacesSync>::read(const JSONReader& r) {
    return {r.read<SpacesSync::AccountStatus>("accountStatus"),
            r.read<bool>("isConfigured"),
            r.read<bool>("isEnabled"),
            r.read<bool>("isRunning"),
            r.read<bool>("isSynchronizing"),
            r.read<bool>("canSyncNow"),
            r.readIfPresent<Date>("lastSyncActivityDate"),
            r.readIfPresent<SpacesSync::AccountChange>("accountChange"),
            r.readIfPresent<std::string>("lastError"),
            r.read<bool>("hasSharedSpaces"),
            r.read<bool>("canUseSynchronizedSpaces"),
            r.read<bool>("workspaceMutationsAreBlocked")};
}

}  // namespace vyre
