#pragma once

// The sync engine over a container folder (Platform/Cloud): the workspace
// database's synced tables, tracked by the file metadatabase
// (FileSyncMetadatabase.hpp), sent as batches to this device's journal in
// the signed-in account's zone and fetched from every journal of that zone.
//
// The account is the identity in the data folder ("cloud-identity.json",
// made by vyre-cloud); each data folder is one device. The engine remembers
// the account it last saw (the delegate hears signIn, signOut or
// switchAccounts when the identity changed: at start, and as the file changes
// while the engine lives, running or stopped) and
// the account the local data belongs to: it neither sends nor fetches while
// the signed-in account is another one, so one account's rows are never
// signed into another's journal; deleting the local data hands the local
// tables to the current account.
//
// While running it works on its own: it sends a moment after local changes,
// fetches when a file in a folder it reads changes (inotify), and looks at the zone
// every rescan interval, since network file systems report no other
// machine's writes. Explicit and automatic work take turns; both raise
// `isSynchronizing`. Container reads and writes and the fold run on the
// engine's own thread, database work on the database's threads: never on the
// main thread or an event loop.
//
// Sharing: a shared Space's hierarchy moves to a zone of its own
// ("Space-<id>"), whose key is wrapped for the share's participants; such
// zones, the user's and those of shares accepted here, are folded whole
// (every reader judges every entry by the zone's shares), and of another
// account's zone only the accepted share's hierarchy becomes rows. A write
// the share refuses is refused here before it is written (CloudError
// permissionFailure) and the row comes back from the zone at the next fetch;
// a share that was stopped, or that removed this account, takes its Space away.
// A Space of the account's own that comes back in the default zone while its
// own zone is in the container (a reseed after a sign-out and a sign-in) is
// put back there before a fetch applies (SyncRecordStore::placeInOwnZones);
// a fetched version that names a row kept in another zone is noticed.
//
// A batch write that fails for a full disk (ENOSPC, EDQUOT) fails the send
// with CloudError quotaExceeded and tells the delegate the quota is
// exceeded; the next successful write tells it the quota passed.
//
// Problems: a file a journal's reading stops at (not whole, not verifying,
// too large, under a key this account cannot open, or a batch missing while a
// later one is there) is waited for while it
// changes; once it stayed as it is for two fetches (and the grace time) the
// journal is stuck: one warning per file and content, the delegate told,
// and a fetch asked for fails with that (sends go on). A file in this
// device's own journal at a name it writes next that is not its batch is
// moved aside, with a warning and a notice to the delegate. The failure of
// automatic work reaches the delegate too (a full disk through the quota),
// as does a folder that work asked for found away or read-only; each is
// logged once and goes with the next run that succeeds (the rescan's too).

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreSync/Engine/SyncEngine.hpp"

namespace vyre {

namespace SyncRecordStore {
struct Outgoing;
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
    struct Work;
    class Gate;
    class Activity;
    enum class Kind { fetch, send, both };

    explicit FolderSyncEngine(Configuration configuration);

    template <class F>
    auto onEngineThread(F work) -> Task<std::invoke_result_t<F&>>;

    Task<void> run(Kind kind, bool automatic);
    // What a fetch met that the user is to hear of.
    struct Reading {
        std::vector<CloudJournalStop> stops;  // files the reading of journals stopped at
        std::vector<std::pair<CloudZoneID, std::string>> capped;  // accounts past their bound, by zone
        std::vector<CloudJournalID> frozen;   // journals whose history was rewritten
    };
    // Work asked for; a folder it found away or read-only stays a problem until a run gets through.
    Task<void> runAsked(Kind kind);
    // Answers what keeps a journal from being read (a sentence), if anything does.
    Task<std::optional<std::string>> fetchWork(const Account& account, bool apply);
    Task<void> sendWork(const Account& account);
    struct SharedFetch {
        // The share archive of each root whose share was folded (none: no live share).
        std::vector<std::pair<std::string, std::optional<std::string>>> columns;
    };
    Task<SharedFetch> fetchSharedZones(const Account& account, Reading& reading);
    // The watch follows the folders a pass reads, as the folder and the database now name them.
    Task<void> watchReaders(const Account& account);
    // The last batch this device wrote to one of its journals.
    Task<CloudJournalCursor> lastWritten(const Account& account, const CloudJournalID& journal);
    // Logs once each account with files in the zone whose writes cannot count there.
    void noteIgnored(const CloudContainer& container, const CloudZoneID& zone, const std::vector<std::string>& readers);
    Task<std::vector<CloudBatch>> appendTo(const Account& account, const CloudJournalID& journal,
                                          std::vector<CloudRecordEntry> entries);
    // Writes the deletions of records that moved out of the default zone (each naming where to).
    Task<void> writeMoves(const Account& account, std::vector<SyncRecordStore::Outgoing> moved);
    Task<void> checkAccount();
    std::shared_ptr<const Account> loadAccount(bool forWriting);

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
    std::unique_ptr<Work> work_;  // the engine's thread, the container, the watch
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
