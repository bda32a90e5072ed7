#pragma once

// The sync engine over a container folder (Platform/Cloud): the workspace
// database's synced tables (tracked by FileSyncMetadatabase) sent as batches
// to this device's journals and fetched from the journals of the signed-in
// account's zones and of the shares accepted here. How it works, shares and
// problems included: docs/ARCHITECTURE.md, "The sync metadatabase and the
// engine".
//
// Contract:
// - Callers are the main thread's; built stopped. While running it sends a
//   moment after local changes, fetches when a folder it reads changes and
//   looks again every rescan interval; explicit and automatic work take
//   turns, and both raise `isSynchronizing`.
// - It neither sends nor fetches for another account than the one the local
//   data belongs to; the delegate hears account changes (at start, and as the
//   identity file changes, running or stopped), the quota (a full disk fails
//   a send with CloudError quotaExceeded), notices, and the problem the user
//   can act on (a stuck journal, an account past its bound, the folder away).
// - A write a share refuses is refused before it is written (CloudError
//   permissionFailure); a fetch asked for fails while a journal is stuck.
// - Threads: container reads, writes and the fold run on the engine's own
//   thread, database work on the database's, never on the main thread or an
//   event loop. The engine thread's state is reached only by work run there,
//   the main thread's only on the main thread (their types say so).

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/MainThreadBound.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreSync/Engine/SyncEngine.hpp"

namespace vyre {

namespace SyncRecordStore {
struct Outgoing;
struct KeptBatch;
}
namespace FolderSyncParts {
struct ZoneReaders;
}

class FolderSyncEngine final : public SyncEngine, public std::enable_shared_from_this<FolderSyncEngine> {
public:
    struct Configuration {
        std::shared_ptr<DatabasePool> database;  // opened with `metadatabase`
        std::shared_ptr<const FileSyncMetadatabase> metadatabase;
        std::filesystem::path dataFolder;  // the identity's and the device's
        std::string containerIdentifier = PersonalSyncEngine::containerIdentifier();
        std::string zoneName = std::string(PersonalSyncEngine::defaultZoneName);
        std::shared_ptr<CloudFileSystem> files = CloudFileSystem::posix();
        // What the container and the writer judge change times by.
        CloudClock clock = systemCloudClock();
        std::chrono::milliseconds rescanInterval{30000};
        std::chrono::milliseconds sendDelay{2000};   // after a local change
        std::chrono::milliseconds fetchDelay{500};   // after a change in the zone's folder
        // A file a journal's reading stops at is stuck once it stayed as it
        // is for two fetches, this long apart at least.
        std::chrono::milliseconds stuckFileGrace{5000};
        // What one round of reading takes of batch files at most, so a pass's
        // memory stays bounded; a pass reads on in more rounds.
        std::size_t readBudget = CloudContainer::readBudget;
        // What a shared zone keeps of one account but its owner (the stamps,
        // places and parents of its versions) and how many of its journals
        // are read: past either, only that account's further batches are left
        // out, and the user is told. Honest use stays far below both. Of any
        // account's journals that hold only files known not to verify, as
        // many are looked at (CloudContainer::journalsToRead).
        std::int64_t maximumKeptBytesPerAccount = CloudContainer::maximumKeptBytesPerAccount;
        std::size_t maximumJournalsPerAccount = CloudContainer::maximumJournalsPerAccount;
        // Of the account's zones (those its devices made), how many are read
        // and watched: a user has one per shared Space.
        std::size_t maximumZonesPerAccount = 1024;
    };

    // Built stopped.
    static std::shared_ptr<FolderSyncEngine> make(Configuration configuration);
    ~FolderSyncEngine() override;

    Task<void> start() override;
    void stop() override;
    bool isRunning() const override { return running_; }
    bool isSynchronizing() const override { return activity_ > 0; }
    Task<void> fetchChanges() override;
    Task<void> sendChanges() override;
    Task<void> synchronizeChanges() override;
    Task<void> deleteLocalData() override;
    void setDelegate(std::weak_ptr<SyncEngineDelegate> delegate) override { delegate_ = std::move(delegate); }
    Task<CloudAccountStatus> accountStatus() override;
    // The account this data folder's local data belongs to, or the last one the engine saw here.
    Task<bool> remembersAccount() override;
    Task<void> fetchRecord(CloudRecordID id, PersonalSyncEngine::DatabaseScope scope) override;
    Task<SyncEngineShare> share(SpaceRecord space, std::function<void(CloudShare&)> configure) override;
    Task<void> unshare(SpaceRecord space) override;
    Task<void> acceptShare(CloudShareMetadata metadata) override;

private:
    struct Account;
    struct EngineState;
    class EngineThread;
    struct MainState;
    class Gate;
    class Activity;
    enum class Kind { fetch, send, both };

    explicit FolderSyncEngine(Configuration configuration);

    template <class F>
    auto onEngineThread(F work);

    Task<void> run(Kind kind, bool automatic);
    // The account's zones but its own one that its devices made (FolderSyncParts::OwnZones). The engine's thread.
    std::vector<CloudZoneID> otherZonesOf(EngineState& engine, const Account& account) const;
    // What a fetch met that the user is to hear of.
    struct Reading {
        std::vector<CloudJournalStop> stops;  // files the reading of journals stopped at
        std::vector<std::pair<CloudZoneID, std::string>> capped;  // accounts past their bound, by zone
        std::vector<CloudJournalID> frozen;   // journals whose history was rewritten
    };
    // Work asked for; a folder it found away or read-only stays a problem until a run gets through.
    Task<void> runAsked(Kind kind);
    // The zones a pass reads, with their readers as the database keeps them: the account's own zone first.
    Task<std::vector<FolderSyncParts::ZoneReaders>> zoneReaders(const Account& account);
    // One round of reading a zone as its readers say, within the bounds every round keeps.
    CloudJournalReader::Round roundOf(EngineState& engine, const Account& account,
                                      const FolderSyncParts::ZoneReaders& readers) const;
    // A fetch: this device's journals repaired, then rounds of read and fold of the account's own zone, then
    // of each shared zone; answers what keeps a journal from being read (a sentence), if anything does.
    struct Fetched;
    Task<Fetched> fetchWork(const Account& account, bool apply);
    Task<void> repairOwnJournals(const Account& account);
    Task<void> readOwnZone(const Account& account, FolderSyncParts::ZoneReaders& own, Reading& reading);
    struct SharedFetch {
        // The share archive of each root whose share was folded (none: no live share).
        std::vector<std::pair<std::string, std::optional<std::string>>> columns;
    };
    // Per zone, rounds of read, fold and supply fields, until nothing more is to be read there; the readers
    // follow what each round folded. Answers false when the zone is gone here (its share stopped or left).
    Task<bool> fetchSharedZone(const Account& account, FolderSyncParts::ZoneReaders& readers, Reading& reading,
                               SharedFetch& fetched);
    // The accounts past their bound in the zone, and those whose files there are ignored, noted.
    Task<void> noteSharedBounds(const FolderSyncParts::ZoneReaders& readers, const std::set<std::string>& grown,
                                Reading& reading);
    // Fields a shared zone's fold gave up and wants again, read from their batches; answers how many came back.
    Task<std::size_t> supplyFields(const Account& account, const CloudZoneID& zone,
                                   const std::vector<SyncRecordStore::KeptBatch>& wanted);
    // The bounds every round of reading keeps.
    CloudJournalReader::Policy readingPolicy() const;
    // What a round met, taken into the fetch (whose trouble `counts`, anyone's when empty), into the back-off
    // and the log. The engine's thread.
    void takeIn(EngineState& engine, const CloudZoneID& zone, CloudJournalReader::RoundRead& round,
                const std::function<bool(const std::string&)>& counts, Reading& reading);
    // The fetched versions applied, the shares put on their roots.
    Task<void> applyFetched(const Account& account, const SharedFetch& shared, bool apply);
    // What the reading met, told: notices, and the problem a stuck journal or an account past its bound is.
    Task<std::optional<std::string>> tellReading(const Account& account, Reading reading);
    Task<void> sendWork(const Account& account);
    // The watch follows the folders a pass reads, as its readers name them.
    void watchReaders(const Account& account, const std::vector<FolderSyncParts::ZoneReaders>& readers);
    // The last batch this device wrote to one of its journals.
    Task<CloudJournalCursor> lastWritten(const Account& account, const CloudJournalID& journal);
    // Logs once each account with files in the zone whose writes cannot count there.
    void noteIgnored(EngineState& engine, const CloudZoneID& zone, const std::vector<std::string>& readers);
    Task<std::vector<CloudBatch>> appendTo(const Account& account, const CloudJournalID& journal,
                                          std::vector<CloudRecordEntry> entries);
    // A copy of this data folder wrote this device's journal: this one takes a device of its own and sends
    // again what it kept of the journal from the fork on (FolderSyncFork.cpp).
    Task<void> resolveFork(const Account& account, const CloudJournalForked& fork);
    // Sends again, in this device's journal of the zone, what this data folder kept of a journal it left (a
    // fork's, or one its account retired) from `from` on, then gives those kept batches up; answers the last
    // batch kept before them. The engine's thread.
    CloudJournalCursor sendKeptAgain(EngineState& engine, const Account& account, const CloudJournalID& left,
                                     std::int64_t from);
    // Writes the deletions of records that moved out of the default zone (each naming where to).
    Task<void> writeMoves(const Account& account, std::vector<SyncRecordStore::Outgoing> moved);
    // The prologue of share, unshare and acceptShare.
    struct ShareOperation;
    Task<std::unique_ptr<ShareOperation>> beginShareOperation();
    // Where the account's data keeps a Space, once that data is checked to be the account's.
    Task<std::optional<CloudZoneID>> zoneOfSpace(const Account& account, const SpaceRecord& space);
    Task<void> checkAccount();
    // The signed-in account, its container made ready (the engine's thread's).
    std::shared_ptr<const Account> loadAccount(EngineState& engine, bool forWriting);

    void schedule(Kind kind, std::chrono::milliseconds delay);
    // The problem the delegate hears of: a stuck journal first, else the last automatic run's failure.
    void publishProblem();
    void automaticRunEnded(const std::exception* failure);
    void noticeMovedAside(const std::vector<std::filesystem::path>& files);
    void watchChanged(bool tick, const std::filesystem::path& path);
    void rewatch();
    void watchAccount();
    void identityChanged();

    Configuration configuration_;
    // Whose each part is: the engine's thread's (only as the argument of work run there), the main
    // thread's (checked at each reach; gone first, so no watch calls back after), any thread's.
    std::unique_ptr<EngineThread> engine_;
    std::unique_ptr<MainThreadBound<MainState>> main_;
    // The one thing any thread reads (the metadatabase's listener, on the database's threads): a local change
    // told the main thread and not taken up there yet.
    std::shared_ptr<std::atomic<bool>> changeSignalled_ = std::make_shared<std::atomic<bool>>(false);
    // The rest is the main thread's, as every caller of the engine is.
    std::unique_ptr<Gate> gate_;
    std::weak_ptr<SyncEngineDelegate> delegate_;
    bool running_ = false;
    bool starting_ = false;
    int activity_ = 0;
    bool sendScheduled_ = false;
    bool fetchScheduled_ = false;
    std::uint64_t generation_ = 0;  // raised by stop: automatic work of an earlier run ends
    std::optional<std::string> readingProblem_;
    std::optional<std::string> automaticFailure_;  // or a folder fault that work asked for met
    std::optional<std::string> publishedProblem_;
};

}  // namespace vyre
