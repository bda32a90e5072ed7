#include "VyreSync/Engine/FolderSyncEngine.hpp"

#include <asio/thread_pool.hpp>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <system_error>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Cloud/CloudWatch.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

namespace vyre {

namespace {

constexpr std::string_view kLastSeenAccount = "lastSeenAccount";
constexpr std::string_view kSyncedAccount = "syncedAccount";
constexpr std::size_t kBatchesPerRead = 256;
// What a shared zone keeps of other accounts' versions, at most.
constexpr std::int64_t kMaximumKeptBytes = std::int64_t{64} << 20;

const Logger& folderEngineLogger() {
    static const Logger shared("PersonalSync");
    return shared;
}

std::string appendKey(const CloudJournalID& journal) {
    return "append/" + journal.zone.ownerName + "/" + journal.zone.zoneName + "/" + journal.device;
}

// Nothing when none is kept or what is kept is damaged: the journal in the folder says where it ends.
std::optional<CloudJournalCursor> appendCursor(Database& db, const CloudJournalID& journal) {
    const auto text = SyncRecordStore::state(db, appendKey(journal));
    if (!text) return std::nullopt;
    const auto space = text->find(' ');
    std::int64_t sequence = 0;
    const char* end = text->data() + (space == std::string::npos ? 0 : space);
    const auto [stop, error] = std::from_chars(text->data(), end, sequence);
    if (space == std::string::npos || error != std::errc() || stop != end || sequence < 1) {
        folderEngineLogger().warning("the record of this device's last batch in " + journal.zone.ownerName + "/" +
                                     journal.zone.zoneName + " is damaged; it is read from the sync folder again");
        return std::nullopt;
    }
    return CloudJournalCursor{sequence, text->substr(space + 1), false};
}

void setAppendCursor(Database& db, const CloudJournalID& journal, const CloudJournalCursor& cursor) {
    SyncRecordStore::setState(db, appendKey(journal), std::to_string(cursor.sequence) + " " + cursor.hash);
}

// The local data belongs to one account; the first to sync takes it.
void requireSyncedAccount(Database& db, const std::string& me) {
    const auto synced = SyncRecordStore::state(db, kSyncedAccount);
    if (!synced || synced->empty()) {
        SyncRecordStore::setState(db, kSyncedAccount, me);
    } else if (*synced != me) {
        throw CloudError(CloudError::Code::notAuthenticated,
                         "The signed-in account is not the one the local Spaces belong to. Sync resumes once they "
                         "are prepared for it.");
    }
}

// The account the identity file names, or "" when there is none (or it cannot be read).
std::string signedInAccount(const std::filesystem::path& file, bool throwing) {
    try {
        const auto identity = CloudIdentity::load(file);
        return identity ? identity->userRecordName() : std::string();
    } catch (const CloudIdentityError& error) {
        if (throwing) throw;
        folderEngineLogger().warning(std::string("the identity file cannot be used: ") + error.what());
        return {};
    }
}

constexpr std::string_view kSpaceTable = "spaceRecords";

using SyncRecordStore::AcceptedShare;
using SyncRecordStore::acceptedShares;
using SyncRecordStore::setAcceptedShares;

std::string spaceZoneName(const UUID& space) { return "Space-" + space.lowercaseString(); }

// The next stamp after `clock`, or the engine's error when no reader would take it.
std::int64_t nextStamp(std::int64_t clock) {
    if (clock >= CloudBatchFile::maximumStamp) {
        throw CloudError(CloudError::Code::internalError,
                         "This device's sync clock has reached its end: no other device would take its changes.");
    }
    return clock + 1;
}

// What a stuck journal asks of the user.
std::string stuckMessage(const std::vector<CloudJournalStop>& stuck) {
    const CloudJournalStop& first = stuck.front();
    std::string text;
    if (first.reason == CloudJournalStop::Reason::unusableKey) {
        text = first.detail;
    } else {
        text = "Sync is stuck at a damaged file from device " + first.journal.device + " of the account " +
               first.journal.author + ": " + first.file.string() +
               ". Copy that file again from the machine that wrote it; sync goes on once it can be read.";
    }
    if (stuck.size() > 1) {
        text += " " + std::to_string(stuck.size() - 1) + (stuck.size() == 2 ? " more file is" : " more files are") +
                " stuck as well; the log names them.";
    }
    return text;
}

std::string movedAsideMessage(const std::filesystem::path& file) {
    return "A file that was not this device's sync batch was in its journal and was moved aside to " + file.string() +
           ", so this device syncs on. Check what put it there (a copy of this data folder on another machine, a "
           "file-sync conflict), then delete it.";
}

// The files journals' reading stopped at, by path, so one that stays as it
// is counts as stuck. The engine's thread only.
struct StoppedFiles {
    struct Seen {
        CloudJournalStop stop;
        int passes = 0;
        std::chrono::steady_clock::time_point since;
    };
    std::map<std::filesystem::path, Seen> seen;
    std::set<std::pair<std::filesystem::path, std::string>> warned;  // file and content

    // One fetch's stops in: answers the stuck ones, each warned of once per content.
    std::vector<CloudJournalStop> pass(const std::vector<CloudJournalStop>& stops, std::chrono::milliseconds grace) {
        const auto now = std::chrono::steady_clock::now();
        std::map<std::filesystem::path, Seen> next;
        for (const auto& stop : stops) {
            if (next.contains(stop.file)) continue;
            const auto found = seen.find(stop.file);
            Seen each = found != seen.end() && found->second.stop.content == stop.content ? found->second
                                                                                           : Seen{stop, 0, now};
            each.passes += 1;
            next.emplace(stop.file, std::move(each));
        }
        seen = std::move(next);
        std::vector<CloudJournalStop> stuck;
        for (const auto& [file, each] : seen) {
            if (each.passes < 2 || now - each.since < grace) continue;
            stuck.push_back(each.stop);
            if (!warned.insert({file, each.stop.content}).second) continue;
            const auto& journal = each.stop.journal;
            folderEngineLogger().warning("sync stopped at " + file.string() + " (device " + journal.device + " of " +
                                         journal.author + " in " + journal.zone.ownerName + "/" + journal.zone.zoneName +
                                         "), which stayed as it is for " + std::to_string(each.passes) +
                                         " fetches: " + each.stop.detail);
        }
        return stuck;
    }
};

}  // namespace

struct FolderSyncEngine::Account {
    CloudIdentity identity;
    std::shared_ptr<CloudContainer> container;
    std::string device;
    CloudZoneID zone;
    const std::string& me() const { return identity.userRecordName(); }
    CloudJournalID journal() const { return {zone, identity.userRecordName(), device}; }
};

struct FolderSyncEngine::Work {
    asio::thread_pool thread{1};
    // The engine's thread only.
    std::shared_ptr<CloudContainer> container;
    std::optional<std::string> device;
    // Main thread only.
    std::unique_ptr<CloudWatch> watch;
    // The identity's folder, watched while the engine lives, stopped or not:
    // a sign-in must reach the delegate when the engine is stopped for want
    // of an account.
    std::unique_ptr<CloudWatch> accountWatch;
    // Journals whose next batch could not be taken, by folder: automatic
    // work looks at them again only after a wait that doubles each time.
    struct Backoff {
        std::chrono::steady_clock::time_point next;
        std::chrono::seconds wait{0};
    };
    std::mutex backoffMutex;
    std::map<std::filesystem::path, Backoff> backoff;
    bool waits(const std::filesystem::path& journal) {
        std::lock_guard lock(backoffMutex);
        const auto found = backoff.find(journal);
        return found != backoff.end() && std::chrono::steady_clock::now() < found->second.next;
    }
    void noteRead(const std::filesystem::path& journal, const CloudJournalRead& read) {
        std::lock_guard lock(backoffMutex);
        if (!read.failure && !read.blocked) {
            backoff.erase(journal);
            return;
        }
        auto& entry = backoff[journal];
        entry.wait = std::min<std::chrono::seconds>(std::max<std::chrono::seconds>(entry.wait * 2, std::chrono::seconds(30)),
                                                    std::chrono::hours(1));
        entry.next = std::chrono::steady_clock::now() + entry.wait;
    }
    // A change under the folder: its journals are looked at again at once.
    void forgetWaits(const std::filesystem::path& changed) {
        std::lock_guard lock(backoffMutex);
        std::erase_if(backoff, [&](const auto& each) {
            return changed == each.first || changed.parent_path() == each.first;
        });
    }
    std::set<CloudZoneID> capped;  // zones whose bound was reported (the engine's thread)
    StoppedFiles stopped;  // the engine's thread
    // Any thread.
    std::atomic<bool> quotaExceeded{false};
    std::shared_ptr<std::atomic<bool>> changeSignalled = std::make_shared<std::atomic<bool>>(false);

    ~Work() { thread.join(); }
};

// Explicit and automatic work take turns, in the order they asked.
class FolderSyncEngine::Gate {
public:
    Task<void> acquire() {
        if (!busy_) {
            busy_ = true;
            co_return;
        }
        co_await suspendUntilResumed<void>([this](Resumer<void> resumer) { waiters_.push_back(std::move(resumer)); });
    }
    void release() {
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next.resume();  // handed over: the gate stays taken
    }
    struct Held {
        Gate& gate;
        ~Held() { gate.release(); }
    };

private:
    bool busy_ = false;
    std::deque<Resumer<void>> waiters_;
};

class FolderSyncEngine::Activity {
public:
    explicit Activity(FolderSyncEngine& engine) : engine_(engine) {
        if (engine_.activity_++ == 0) engine_.notify(Property::isSynchronizing);
    }
    ~Activity() {
        if (--engine_.activity_ == 0) engine_.notify(Property::isSynchronizing);
    }

private:
    FolderSyncEngine& engine_;
};

std::shared_ptr<FolderSyncEngine> FolderSyncEngine::make(Configuration configuration) {
    auto engine = std::shared_ptr<FolderSyncEngine>(new FolderSyncEngine(std::move(configuration)));
    engine->watchAccount();
    return engine;
}

FolderSyncEngine::FolderSyncEngine(Configuration configuration)
    : configuration_(std::move(configuration)), work_(std::make_unique<Work>()), gate_(std::make_unique<Gate>()) {}

FolderSyncEngine::~FolderSyncEngine() {
    configuration_.metadatabase->setChangeListener(nullptr);
    work_->accountWatch.reset();
    work_->watch.reset();
}

template <class F>
auto FolderSyncEngine::onEngineThread(F work) -> Task<std::invoke_result_t<F&>> {
    co_return co_await runOn(work_->thread.get_executor(), std::move(work));
}

std::shared_ptr<const FolderSyncEngine::Account> FolderSyncEngine::loadAccount(bool forWriting) {
    using Code = CloudError::Code;
    auto identity = CloudIdentity::load(configuration_.dataFolder / CloudIdentity::fileName);
    if (!identity) throw CloudError::of(Code::notAuthenticated);
    if (identity->containerIdentifier() != configuration_.containerIdentifier) throw CloudError::of(Code::badContainer);
    if (!work_->container || work_->container->folder() != identity->containerPath()) {
        work_->container = std::make_shared<CloudContainer>(identity->containerPath(),
                                                            configuration_.containerIdentifier, configuration_.files);
    }
    auto& container = *work_->container;
    switch (container.status(&*identity)) {
        case CloudAccountStatus::available: break;
        case CloudAccountStatus::temporarilyUnavailable:
            throw CloudError::of(Code::networkUnavailable, identity->containerPath());
        case CloudAccountStatus::restricted:
            if (forWriting) throw CloudError::of(Code::permissionFailure, identity->containerPath());
            break;
        default:
            // A container whose descriptor is right but that has no (true)
            // account file yet gets it; another app's folder is refused.
            container.create();
            container.registerAccount(*identity);
            if (container.status(&*identity) != CloudAccountStatus::available) throw CloudError::of(Code::badContainer);
    }
    if (!work_->device) work_->device = CloudDevice::loadOrCreate(configuration_.dataFolder);
    CloudZoneID zone{identity->userRecordName(), configuration_.zoneName};
    return std::make_shared<const Account>(Account{std::move(*identity), work_->container, *work_->device, std::move(zone)});
}

Task<void> FolderSyncEngine::start() {
    VYRE_ASSERT_MAIN();
    if (running_ || starting_) co_return;
    auto self = shared_from_this();
    starting_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{starting_};
    // An unreadable identity fails the start; every other trouble shows in the work.
    auto read = [this] { return signedInAccount(configuration_.dataFolder / CloudIdentity::fileName, true); };
    co_await onEngineThread(std::move(read));
    co_await checkAccount();
    running_ = true;
    ++generation_;
    notify(Property::isRunning);
    std::weak_ptr<FolderSyncEngine> weak = weak_from_this();
    configuration_.metadatabase->setChangeListener([weak, signalled = work_->changeSignalled] {
        // Once per changed row: only the first of a run reaches the main thread.
        if (signalled->exchange(true)) return;
        MainExecutor::shared().post([weak, signalled] {
            signalled->store(false);
            if (auto engine = weak.lock()) engine->schedule(Kind::send, engine->configuration_.sendDelay);
        });
    });
    rewatch();
    schedule(Kind::both, std::chrono::milliseconds(0));
}

void FolderSyncEngine::stop() {
    VYRE_ASSERT_MAIN();
    if (!running_) return;
    running_ = false;
    ++generation_;
    configuration_.metadatabase->setChangeListener(nullptr);
    work_->watch.reset();
    notify(Property::isRunning);
}

void FolderSyncEngine::rewatch() {
    std::weak_ptr<FolderSyncEngine> weak = weak_from_this();
    const auto generation = generation_;
    spawnOnMain([weak, generation]() -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        auto make = [&self, weak] {
            std::vector<CloudWatch::Folder> folders;
            if (const auto identity = CloudIdentity::load(self->configuration_.dataFolder / CloudIdentity::fileName)) {
                const auto& files = *self->configuration_.files;
                const auto zone = CloudContainer(identity->containerPath(), self->configuration_.containerIdentifier)
                                      .zoneFolder({identity->userRecordName(), self->configuration_.zoneName});
                // The zone's folder made now (in a container that is there), so
                // the first batch of another device is seen as it arrives.
                if (files.probe(identity->containerPath(), true) == 0) {
                    try {
                        files.makeFolders(zone / "journals", 0755);
                    } catch (const std::system_error&) {
                    }
                }
                // Every zone of the user's (shared Spaces have their own), and those of shares accepted here.
                folders.push_back({zone.parent_path(), true});
                const auto accepted = self->configuration_.database->read([](Database& db) { return acceptedShares(db); });
                for (const auto& share : accepted) {
                    folders.push_back({CloudContainer(identity->containerPath(), self->configuration_.containerIdentifier)
                                           .zoneFolder(share.zone),
                                       true});
                }
            }
            return std::make_unique<CloudWatch>(
                std::move(folders), self->configuration_.rescanInterval,
                [weak](CloudWatch::Reason reason, const std::filesystem::path& path) {
                    MainExecutor::shared().post([weak, tick = reason == CloudWatch::Reason::tick, path] {
                        if (auto engine = weak.lock()) engine->watchChanged(tick, path);
                    });
                });
        };
        try {
            auto watch = co_await self->onEngineThread(std::move(make));
            if (!self->running_ || self->generation_ != generation) co_return;
            self->work_->watch = std::move(watch);
        } catch (const std::exception& error) {
            folderEngineLogger().warning(std::string("cannot watch the sync folder: ") + error.what());
            co_return;
        }
        // An identity changed before the watch was in place is seen now.
        try {
            co_await self->checkAccount();
        } catch (const std::exception& error) {
            folderEngineLogger().warning(std::string("cannot check the signed-in account: ") + error.what());
        }
    });
}

void FolderSyncEngine::watchAccount() {
    // The folder, not the file: a file that is gone (signed out) or never was has no watch that sees it come.
    std::weak_ptr<FolderSyncEngine> weak = weak_from_this();
    auto changed = [weak](CloudWatch::Reason reason, const std::filesystem::path& path) {
        if (reason != CloudWatch::Reason::changed || path.filename() != CloudIdentity::fileName) return;
        MainExecutor::shared().post([weak] {
            if (auto engine = weak.lock()) engine->identityChanged();
        });
    };
    try {
        work_->accountWatch = std::make_unique<CloudWatch>(
            std::vector<CloudWatch::Folder>{{configuration_.dataFolder, false}}, configuration_.rescanInterval,
            std::move(changed));
    } catch (const std::exception& error) {
        folderEngineLogger().warning(std::string("cannot watch the data folder for sign-ins: ") + error.what());
    }
}

void FolderSyncEngine::identityChanged() {
    std::weak_ptr<FolderSyncEngine> weak = weak_from_this();
    spawnOnMain([weak]() -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        try {
            co_await self->checkAccount();
        } catch (const std::exception& error) {
            folderEngineLogger().warning(std::string("cannot check the signed-in account: ") + error.what());
            co_return;
        }
        if (!self->running_) co_return;
        self->rewatch();
        self->schedule(Kind::both, std::chrono::milliseconds(0));
    });
}

void FolderSyncEngine::watchChanged(bool tick, const std::filesystem::path& path) {
    if (!running_) return;
    if (!tick) work_->forgetWaits(path);
    // A tick also retries changes whose automatic send failed (a full disk, a folder away).
    if (tick) {
        schedule(Kind::both, std::chrono::milliseconds(0));
    } else {
        schedule(Kind::fetch, configuration_.fetchDelay);
    }
}

void FolderSyncEngine::schedule(Kind kind, std::chrono::milliseconds delay) {
    if (!running_) return;
    const bool fetch = kind != Kind::send;
    const bool send = kind != Kind::fetch;
    if ((!fetch || fetchScheduled_) && (!send || sendScheduled_)) return;
    fetchScheduled_ = fetchScheduled_ || fetch;
    sendScheduled_ = sendScheduled_ || send;
    std::weak_ptr<FolderSyncEngine> weak = weak_from_this();
    const auto generation = generation_;
    spawnOnMain([weak, generation, delay]() -> Task<void> {
        co_await sleepFor(delay);
        auto self = weak.lock();
        if (!self) co_return;
        const bool fetch = std::exchange(self->fetchScheduled_, false);
        const bool send = std::exchange(self->sendScheduled_, false);
        if (!self->running_ || self->generation_ != generation || (!fetch && !send)) co_return;
        try {
            co_await self->run(fetch && send ? Kind::both : fetch ? Kind::fetch : Kind::send, true);
            self->automaticRunEnded(nullptr);
        } catch (const std::exception& error) {
            self->automaticRunEnded(&error);
        }
    });
}

void FolderSyncEngine::automaticRunEnded(const std::exception* failure) {
    std::optional<std::string> text;
    if (failure) {
        const auto* cloud = dynamic_cast<const CloudError*>(failure);
        // A full disk reaches the delegate as the quota.
        if (!cloud || cloud->code() != CloudError::Code::quotaExceeded) text = failure->what();
        if (text != automaticFailure_) {
            folderEngineLogger().notice(std::string("sync did not finish: ") + failure->what());
        }
    }
    automaticFailure_ = std::move(text);
    publishProblem();
}

void FolderSyncEngine::publishProblem() {
    auto problem = readingProblem_ ? readingProblem_ : automaticFailure_;
    if (problem == publishedProblem_) return;
    publishedProblem_ = problem;
    if (auto delegate = delegate_.lock()) delegate->syncProblemChanged(std::move(problem));
}

void FolderSyncEngine::noticeMovedAside(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return;
    if (auto delegate = delegate_.lock()) {
        for (const auto& file : files) delegate->syncNoticed(movedAsideMessage(file));
    }
}

Task<void> FolderSyncEngine::run(Kind kind, bool automatic) {
    auto self = shared_from_this();
    co_await gate_->acquire();
    const Gate::Held held{*gate_};
    if (automatic) {
        // Automatic work looks first, so a quiet zone and nothing pending raise no activity.
        auto look = [this] { return loadAccount(false); };
        const auto account = co_await onEngineThread(std::move(look));
        auto readState = [zone = account->zone](Database& db) {
            const bool pending = db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM \"vyre_sync\".\"syncRecordMetadata\" "
                                                     "WHERE \"pendingChange\" <> 0)")
                                     .value_or(false);
            return std::pair{pending, SyncRecordStore::cursors(db, zone)};
        };
        const auto [pending, cursors] = co_await configuration_.database->asyncRead(std::move(readState));
        auto listZones = [&account] {
            std::vector<CloudZoneID> zones;
            for (auto& zone : account->container->zones(account->me())) {
                if (zone != account->zone) zones.push_back(std::move(zone));
            }
            return zones;
        };
        auto ownZones = co_await onEngineThread(std::move(listZones));
        auto readShared = [&ownZones](Database& db) {
            std::map<CloudJournalID, CloudJournalCursor> all;
            std::vector<CloudZoneID> zones = ownZones;
            bool refold = false;
            for (const auto& share : acceptedShares(db)) zones.push_back(share.zone);
            for (const auto& zone : zones) {
                all.merge(SyncRecordStore::keptCursors(db, zone));
                refold = refold || SyncRecordStore::needsRefold(db, zone);
            }
            return std::tuple{zones, all, refold};
        };
        auto [shared, sharedCursors, refold] = co_await configuration_.database->asyncRead(std::move(readShared));
        auto anyNew = [this, &account, &cursors = cursors, &shared = shared, &sharedCursors = sharedCursors] {
            std::vector<CloudZoneID> zones{account->zone};
            zones.insert(zones.end(), shared.begin(), shared.end());
            for (const auto& zone : zones) {
                const auto& known = zone == account->zone ? cursors : sharedCursors;
                for (const auto& journal : account->container->journals(zone)) {
                    // A batch that could not be taken is looked at again after a while, not every rescan.
                    if (work_->waits(account->container->journalFolder(journal))) continue;
                    const auto found = known.find(journal);
                    if (account->container->hasBatchAfter(journal, found == known.end() ? CloudJournalCursor{} : found->second)) {
                        return true;
                    }
                }
            }
            return false;
        };
        bool fetch = false;
        if (kind != Kind::send) fetch = refold;
        if (kind != Kind::send && !fetch) fetch = co_await onEngineThread(anyNew);
        const bool send = kind != Kind::fetch && pending;
        if (!fetch && !send) co_return;
        kind = fetch && send ? Kind::both : fetch ? Kind::fetch : Kind::send;
    }
    const Activity activity(*this);
    auto load = [this, kind] { return loadAccount(kind != Kind::fetch); };
    const auto account = co_await onEngineThread(std::move(load));
    std::optional<std::string> stuck;
    if (kind != Kind::send) stuck = co_await fetchWork(*account, true);
    // A stuck journal of another device holds back none of this one's changes.
    if (kind != Kind::fetch) co_await sendWork(*account);
    if (!automatic) automaticFailure_.reset();
    publishProblem();
    // Work asked for says so; the automatic kind told the delegate.
    if (stuck && !automatic) throw CloudError(CloudError::Code::internalError, *stuck);
}

Task<std::optional<std::string>> FolderSyncEngine::fetchWork(const Account& account, bool apply) {
    auto& database = *configuration_.database;
    auto begin = [&account](Database& db) {
        requireSyncedAccount(db, account.me());
        return std::pair{SyncRecordStore::cursors(db, account.zone), appendCursor(db, account.journal())};
    };
    auto [cursors, written] = co_await database.asyncWrite(begin);
    // Zones whose reading failed this pass: nothing of them applies until a pass reads them whole.
    std::set<CloudZoneID> held;
    // A stray file where this device writes next is moved aside now, not read as its journal stuck.
    auto settle = [&account, &written = written]() -> std::vector<std::filesystem::path> {
        if (!account.container->hasBatchAfter(account.journal(), written.value_or(CloudJournalCursor{}))) return {};
        try {
            return account.container->settleJournal(account.journal(), written, account.identity).movedAside;
        } catch (const CloudError& error) {
            folderEngineLogger().info(std::string("this device's journal is left as it is until its next send: ") + error.what());
            return {};
        }
    };
    noticeMovedAside(co_await onEngineThread(std::move(settle)));
    std::vector<CloudJournalStop> stops;
    for (;;) {
        struct Read {
            CloudJournalID journal;
            CloudJournalRead read;
        };
        auto readJournals = [this, &account, &cursors = cursors, &stops] {
            std::vector<Read> reads;
            const auto keys = [&account](std::string_view keyID) {
                return account.container->readingKey(account.zone, keyID, account.identity);
            };
            for (const auto& journal : account.container->journals(account.zone)) {
                const auto found = cursors.find(journal);
                const CloudJournalCursor from = found == cursors.end() ? CloudJournalCursor{} : found->second;
                if (!account.container->hasBatchAfter(journal, from)) continue;
                auto read = account.container->read(journal, from, keys, kBatchesPerRead);
                work_->noteRead(account.container->journalFolder(journal), read);
                if (read.stop) stops.push_back(*read.stop);
                if (read.failure) return std::optional<std::vector<Read>>();
                if (read.cursor != from) reads.push_back({journal, std::move(read)});
            }
            return std::optional(std::move(reads));
        };
        const auto reads = co_await onEngineThread(readJournals);
        if (!reads) {
            held.insert(account.zone);
            break;
        }
        if (reads->empty()) break;
        auto fold = [&reads](Database& db) {
            for (const auto& [journal, read] : *reads) {
                std::vector<CloudRecordVersion> versions;
                for (const auto& batch : read.batches) {
                    auto more = CloudFold::versions(batch);
                    versions.insert(versions.end(), std::make_move_iterator(more.begin()),
                                    std::make_move_iterator(more.end()));
                }
                SyncRecordStore::fold(db, versions);
                SyncRecordStore::saveCursor(db, journal, read.cursor);
            }
        };
        co_await database.asyncWrite(fold);
        bool more = false;
        for (const auto& [journal, read] : *reads) {
            cursors[journal] = read.cursor;
            more = more || read.batches.size() == kBatchesPerRead;
        }
        if (!more) break;
    }
    const auto shared = co_await fetchSharedZones(account, stops);
    held.insert(shared.held.begin(), shared.held.end());
    // The shares go on the roots' metadata once the roots are rows here.
    auto applyChanges = [&account, &shared, &held, apply](Database& db) {
        const auto report = apply ? SyncRecordStore::applyServerChanges(db, account.me(), account.zone.zoneName, held)
                                  : SyncRecordStore::ApplyReport{};
        for (const auto& [root, archive] : shared.columns) SyncRecordStore::setShare(db, root, archive);
        return report;
    };
    const auto report = co_await database.asyncWrite(applyChanges);
    if (report.waiting > 0) {
        folderEngineLogger().info(std::to_string(report.waiting) + " fetched records wait for their parents");
    }
    auto judge = [this, &stops] { return work_->stopped.pass(stops, configuration_.stuckFileGrace); };
    const auto stuck = co_await onEngineThread(std::move(judge));
    readingProblem_ = stuck.empty() ? std::nullopt : std::optional(stuckMessage(stuck));
    publishProblem();
    co_return readingProblem_;
}

Task<std::vector<CloudBatch>> FolderSyncEngine::appendTo(const Account& account, const CloudJournalID& journal,
                                                         std::vector<CloudRecordEntry> entries) {
    auto& database = *configuration_.database;
    struct Cursors {
        std::optional<CloudJournalCursor> append;
        CloudJournalCursor ownRead;
    };
    auto readCursors = [&journal](Database& db) {
        Cursors found{appendCursor(db, journal), {}};
        const auto cursors = SyncRecordStore::cursors(db, journal.zone);
        if (const auto own = cursors.find(journal); own != cursors.end()) found.ownRead = own->second;
        return found;
    };
    const auto cursors = co_await database.asyncRead(std::move(readCursors));
    struct Written {
        CloudJournalCursor last;
        std::vector<CloudBatch> batches;
    };
    // This device's journal as the folder has it, when the state here is behind it or a stray file lies ahead.
    auto settle = [&account, &journal, &cursors] {
        CloudJournalTail tail{cursors.append.value_or(CloudJournalCursor{}), {}};
        if (!cursors.append || account.container->hasBatchAfter(journal, tail.last)) {
            tail = account.container->settleJournal(journal, cursors.append, account.identity);
        }
        return tail;
    };
    std::optional<Written> written;
    try {
        const auto tail = co_await onEngineThread(settle);
        noticeMovedAside(tail.movedAside);
        auto write = [&account, &journal, &entries, last = tail.last] {
            return Written{last, account.container->append(journal, last, entries, account.identity)};
        };
        written = co_await onEngineThread(std::move(write));
    } catch (const CloudError& error) {
        if (error.code() == CloudError::Code::quotaExceeded && !work_->quotaExceeded.exchange(true)) {
            if (auto delegate = delegate_.lock()) delegate->storageQuotaChanged(true);
        }
        throw;
    }
    if (work_->quotaExceeded.exchange(false)) {
        if (auto delegate = delegate_.lock()) delegate->storageQuotaChanged(false);
    }
    auto remember = [&](Database& db) {
        const auto& lastBatch = written->batches.back();
        const CloudJournalCursor after{lastBatch.header.sequence, lastBatch.hash, false};
        setAppendCursor(db, journal, after);
        // Folded here already: the reading of the own journal moves on unless it was behind. A zone folded
        // whole reads its own batches like any other's, into what it keeps.
        if (journal.zone == account.zone && cursors.ownRead == written->last) {
            SyncRecordStore::saveCursor(db, journal, after);
        }
    };
    co_await database.asyncWrite(remember);
    co_return std::move(written->batches);
}

Task<void> FolderSyncEngine::sendWork(const Account& account) {
    auto& database = *configuration_.database;
    struct Prepared {
        std::vector<SyncRecordStore::Outgoing> outgoing;
        std::int64_t clock = 0;
        std::vector<AcceptedShare> accepted;
    };
    auto prepare = [&account](Database& db) {
        requireSyncedAccount(db, account.me());
        return Prepared{SyncRecordStore::pendingChanges(db, account.me()), SyncRecordStore::clock(db), acceptedShares(db)};
    };
    auto prepared = co_await database.asyncWrite(prepare);
    std::map<CloudZoneID, std::vector<SyncRecordStore::Outgoing>> byZone;
    for (auto& out : prepared.outgoing) {
        const bool accepted = std::any_of(prepared.accepted.begin(), prepared.accepted.end(),
                                          [&](const AcceptedShare& share) { return share.zone == out.zone; });
        // Zones of other owners take writes once a share of theirs was accepted here.
        if (out.zone.ownerName != account.me() && !accepted) continue;
        prepared.clock = nextStamp(prepared.clock);
        out.entry.lamport = prepared.clock;
        byZone[out.zone].push_back(std::move(out));
    }
    std::vector<SyncRecordStore::Outgoing> refused;
    for (auto& pending : byZone) {
        const CloudZoneID& zone = pending.first;
        auto& outgoing = pending.second;
        if (zone.ownerName != account.me()) {
            // Judged as every reader will judge it, before it is written.
            auto judge = [&account, &zone, &outgoing] {
                const auto fold = account.container->fold(zone, account.identity);
                const CloudJournalID journal{zone, account.me(), account.device};
                const auto next =
                    account.container->settleJournal(journal, std::nullopt, account.identity).last.sequence + 1;
                std::vector<bool> counts;
                for (const auto& out : outgoing) {
                    counts.push_back(fold.judge(zone, account.me(), account.device, next, out.entry) ==
                                     CloudShareRules::Verdict::counts);
                }
                return counts;
            };
            const auto counts = co_await onEngineThread(judge);
            std::vector<SyncRecordStore::Outgoing> allowed;
            for (std::size_t i = 0; i < outgoing.size(); ++i) {
                (counts[i] ? allowed : refused).push_back(std::move(outgoing[i]));
            }
            outgoing = std::move(allowed);
        }
        if (outgoing.empty()) continue;
        std::vector<CloudRecordEntry> entries;
        for (const auto& out : outgoing) entries.push_back(out.entry);
        const CloudJournalID journal{zone, account.me(), account.device};
        const auto written = co_await appendTo(account, journal, std::move(entries));
        auto confirm = [&](Database& db) { SyncRecordStore::confirmSent(db, outgoing, written, account.me()); };
        co_await database.asyncWrite(confirm);
    }
    if (!refused.empty()) {
        auto revert = [&](Database& db) { SyncRecordStore::revertRefused(db, refused, account.me()); };
        co_await database.asyncWrite(revert);
        throw CloudError::readOnlyShare();
    }
}

Task<FolderSyncEngine::SharedFetch> FolderSyncEngine::fetchSharedZones(const Account& account,
                                                                      std::vector<CloudJournalStop>& stops) {
    auto& database = *configuration_.database;
    auto readAccepted = [](Database& db) { return acceptedShares(db); };
    const auto accepted = co_await database.asyncRead(std::move(readAccepted));
    auto listZones = [&account, &accepted] {
        std::vector<CloudZoneID> zones;
        for (auto& zone : account.container->zones(account.me())) {
            if (zone != account.zone) zones.push_back(std::move(zone));
        }
        for (const auto& share : accepted) zones.push_back(share.zone);
        return zones;
    };
    const auto zones = co_await onEngineThread(std::move(listZones));
    SharedFetch fetched;
    for (const auto& zone : zones) {
        struct Kept {
            std::map<CloudJournalID, CloudJournalCursor> cursors;
            bool refold = false;
            std::int64_t bytes = 0;
        };
        auto readKept = [zone](Database& db) {
            return Kept{SyncRecordStore::keptCursors(db, zone), SyncRecordStore::needsRefold(db, zone),
                        SyncRecordStore::keptBytes(db, zone)};
        };
        const auto kept = co_await database.asyncRead(std::move(readKept));
        struct ZoneRead {
            std::vector<CloudBatch> batches;
            std::vector<std::pair<CloudJournalID, CloudJournalCursor>> after;
            bool failed = false;
        };
        // Only what follows the kept cursors is read: a batch read once is never read again, and one
        // that does not follow it (rewritten under its sequence) freezes its journal.
        auto readZone = [this, &account, &zone, &kept, &stops] {
            ZoneRead zoneRead;
            const auto keys = [&](std::string_view keyID) { return account.container->readingKey(zone, keyID, account.identity); };
            std::int64_t othersBytes = kept.bytes;
            for (const auto& journal : account.container->journals(zone)) {
                const auto found = kept.cursors.find(journal);
                CloudJournalCursor cursor = found == kept.cursors.end() ? CloudJournalCursor{} : found->second;
                const bool other = journal.author != zone.ownerName;
                while (account.container->hasBatchAfter(journal, cursor)) {
                    // What others write is kept only up to a bound; the owner's always is.
                    if (other && othersBytes > kMaximumKeptBytes) {
                        if (work_->capped.insert(zone).second) {
                            folderEngineLogger().warning("the zone " + zone.ownerName + "/" + zone.zoneName + " keeps more than " +
                                                         std::to_string(kMaximumKeptBytes >> 20) +
                                                         " MiB of other accounts' versions: their further batches are not read");
                        }
                        break;
                    }
                    auto read = account.container->read(journal, cursor, keys, kBatchesPerRead);
                    work_->noteRead(account.container->journalFolder(journal), read);
                    if (read.stop) stops.push_back(*read.stop);
                    if (read.failure) {
                        zoneRead.failed = true;
                        return zoneRead;
                    }
                    if (read.cursor == cursor) break;
                    for (auto& batch : read.batches) {
                        if (other) {
                            for (const auto& entry : batch.entries) {
                                othersBytes += static_cast<std::int64_t>(entry.fields.size() + entry.recordName.size() + 96);
                            }
                        }
                        zoneRead.batches.push_back(std::move(batch));
                    }
                    cursor = read.cursor;
                    zoneRead.after.emplace_back(journal, cursor);
                    if (cursor.frozen || read.batches.size() < kBatchesPerRead) break;
                }
            }
            return zoneRead;
        };
        auto read = co_await onEngineThread(std::move(readZone));
        if (read.failed) {
            // Read again at the next pass; until then nothing of the zone changes here.
            fetched.held.insert(zone);
            continue;
        }
        if (read.after.empty() && !kept.refold) continue;
        auto fold = [&](Database& db) { return SyncRecordStore::foldSharedZone(db, zone, read.batches, read.after, account.me()); };
        auto folded = co_await database.asyncWrite(std::move(fold));
        fetched.columns.insert(fetched.columns.end(), folded.shareColumns.begin(), folded.shareColumns.end());
    }
    co_return fetched;
}

Task<void> FolderSyncEngine::checkAccount() {
    auto read = [this] { return signedInAccount(configuration_.dataFolder / CloudIdentity::fileName, false); };
    const std::string current = co_await onEngineThread(std::move(read));
    auto exchange = [&current](Database& db) {
        auto previous = SyncRecordStore::state(db, kLastSeenAccount).value_or("");
        SyncRecordStore::setState(db, kLastSeenAccount, current);
        return previous;
    };
    const std::string previous = co_await configuration_.database->asyncWrite(exchange);
    if (previous == current) co_return;
    // What the last account's work met is not the next one's.
    readingProblem_.reset();
    automaticFailure_.reset();
    publishProblem();
    const SyncAccountChange change = previous.empty()  ? SyncAccountChange::signIn
                                     : current.empty() ? SyncAccountChange::signOut
                                                       : SyncAccountChange::switchAccounts;
    if (auto delegate = delegate_.lock()) co_await delegate->accountChanged(change);
}

Task<void> FolderSyncEngine::runAsked(Kind kind) {
    std::exception_ptr failure;
    try {
        co_await run(kind, false);
    } catch (const CloudError& error) {
        // The folder away or read-only is the engine's problem until a run gets through (the rescan's
        // too), as when automatic work met it: else its text outlived the fault.
        if (error.code() == CloudError::Code::networkUnavailable || error.code() == CloudError::Code::permissionFailure) {
            automaticRunEnded(&error);
        }
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

Task<void> FolderSyncEngine::fetchChanges() {
    VYRE_ASSERT_MAIN();
    co_await runAsked(Kind::fetch);
}

Task<void> FolderSyncEngine::sendChanges() {
    VYRE_ASSERT_MAIN();
    co_await runAsked(Kind::send);
}

Task<void> FolderSyncEngine::synchronizeChanges() {
    VYRE_ASSERT_MAIN();
    co_await runAsked(Kind::both);
}

Task<void> FolderSyncEngine::deleteLocalData() {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    co_await gate_->acquire();
    const Gate::Held held{*gate_};
    auto read = [this] { return signedInAccount(configuration_.dataFolder / CloudIdentity::fileName, false); };
    const std::string current = co_await onEngineThread(std::move(read));
    auto erase = [&current](Database& db) {
        SyncRecordStore::deleteLocalData(db);
        setAcceptedShares(db, {});
        // What is here from now on is the current account's.
        if (current.empty()) {
            SyncRecordStore::removeState(db, kSyncedAccount);
        } else {
            SyncRecordStore::setState(db, kSyncedAccount, current);
        }
    };
    co_await configuration_.database->asyncWrite(erase);
}

Task<CloudAccountStatus> FolderSyncEngine::accountStatus() {
    auto self = shared_from_this();
    auto status = [this] {
        const auto identity = CloudIdentity::load(configuration_.dataFolder / CloudIdentity::fileName);
        if (!identity) return CloudAccountStatus::noAccount;
        const CloudContainer container(identity->containerPath(), configuration_.containerIdentifier,
                                       configuration_.files);
        if (identity->containerIdentifier() != configuration_.containerIdentifier) {
            return CloudAccountStatus::couldNotDetermine;
        }
        return container.status(&*identity);
    };
    co_return co_await onEngineThread(std::move(status));
}

Task<void> FolderSyncEngine::fetchRecord(CloudRecordID id, PersonalSyncEngine::DatabaseScope scope) {
    auto self = shared_from_this();
    co_await gate_->acquire();
    const Gate::Held held{*gate_};
    auto load = [this] { return loadAccount(false); };
    const auto loaded = co_await onEngineThread(std::move(load));
    const Account& account = *loaded;
    if (id.zone.ownerName == SyncMetadatabase::currentUserOwnerName) id.zone.ownerName = account.me();
    // The user's own zones, and of others' only those of shares accepted here.
    const bool own = id.zone.ownerName == account.me();
    if (own != (scope == PersonalSyncEngine::DatabaseScope::privateDatabase)) {
        throw CloudError::of(CloudError::Code::zoneNotFound);
    }
    auto joined = [&id](Database& db) {
        const auto shares = acceptedShares(db);
        return std::any_of(shares.begin(), shares.end(), [&](const AcceptedShare& share) { return share.zone == id.zone; });
    };
    const bool accepted = own || co_await configuration_.database->asyncRead(std::move(joined));
    auto exists = [&account, &id] { return account.container->zoneExists(id.zone); };
    const bool zoneExists = co_await onEngineThread(exists);
    if (!zoneExists || !accepted) throw CloudError::of(CloudError::Code::zoneNotFound);
    co_await fetchWork(account, false);
    auto lookUp = [&id](Database& db) { return SyncRecordStore::visibleVersion(db, id); };
    const auto version = co_await configuration_.database->asyncRead(lookUp);
    if (!version || version->isDeleted()) throw CloudError::of(CloudError::Code::unknownItem);
}

Task<SyncEngineShare> FolderSyncEngine::share(SpaceRecord space, std::function<void(CloudShare&)> configure) {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    co_await gate_->acquire();
    const Gate::Held held{*gate_};
    const Activity activity(*this);
    auto load = [this] { return loadAccount(true); };
    const auto loaded = co_await onEngineThread(std::move(load));
    const Account& account = *loaded;
    auto& database = *configuration_.database;
    const std::string rootName = SyncedTables::recordName(kSpaceTable, space.id);
    auto where = [&account, &space](Database& db) {
        requireSyncedAccount(db, account.me());
        return SyncRecordStore::zoneOf(db, kSpaceTable, space.id, account.me());
    };
    const auto current = co_await database.asyncWrite(std::move(where));
    if (!current) throw CloudError(CloudError::Code::unknownItem, "The Space has not been synchronised yet.");
    if (current->ownerName != account.me()) {
        throw CloudError(CloudError::Code::permissionFailure, "Only the owner of a shared Space can share it.");
    }
    // A Space travels in a zone of its own once shared: its key is what participants get.
    const CloudZoneID zone = *current == account.zone ? CloudZoneID{account.me(), spaceZoneName(space.id)} : *current;
    auto move = [&](Database& db) { return SyncRecordStore::moveHierarchy(db, kSpaceTable, space.id, zone, account.me()); };
    auto moved = co_await database.asyncWrite(move);
    co_await sendWork(account);
    if (!moved.empty()) {
        // Gone from the old zone: other devices take the deletion for a move while the new zone holds the record.
        auto stamp = [&moved, &zone](Database& db) {
            auto clock = SyncRecordStore::clock(db);
            for (auto& out : moved) {
                clock = nextStamp(clock);
                out.entry.lamport = clock;
                out.entry.movedTo = zone.zoneName;
            }
        };
        co_await database.asyncRead(stamp);
        std::vector<CloudRecordEntry> entries;
        for (const auto& out : moved) entries.push_back(out.entry);
        const auto written = co_await appendTo(account, account.journal(), std::move(entries));
        auto fold = [&written](Database& db) {
            std::vector<CloudRecordVersion> versions;
            for (const auto& batch : written) {
                auto more = CloudFold::versions(batch);
                versions.insert(versions.end(), more.begin(), more.end());
            }
            SyncRecordStore::fold(db, versions, true);
        };
        co_await database.asyncWrite(fold);
    }
    CloudShare made = CloudShare::make({rootName, zone}, space.name, account.identity.keys());
    made.publicPermission = CloudSharePermission::none;
    if (configure) configure(made);
    auto clock = [](Database& db) { return nextStamp(SyncRecordStore::clock(db)); };
    const std::int64_t lamport = co_await database.asyncRead(std::move(clock));
    const CloudJournalID journal{zone, account.me(), account.device};
    std::vector<CloudRecordEntry> shareEntries{made.entry(lamport)};
    co_await appendTo(account, journal, std::move(shareEntries));
    made.currentUserRecordName = account.me();
    SyncEngineShare result{configuration_.containerIdentifier, made};
    auto record = [&](Database& db) {
        SyncRecordStore::setShare(db, rootName, CloudShareArchive::archive(made));
        SyncRecordStore::setState(db, "clock", std::to_string(lamport));
    };
    co_await database.asyncWrite(record);
    co_return result;
}

Task<void> FolderSyncEngine::unshare(SpaceRecord space) {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    co_await gate_->acquire();
    const Gate::Held held{*gate_};
    const Activity activity(*this);
    auto load = [this] { return loadAccount(true); };
    const auto loaded = co_await onEngineThread(std::move(load));
    const Account& account = *loaded;
    auto& database = *configuration_.database;
    const std::string rootName = SyncedTables::recordName(kSpaceTable, space.id);
    auto where = [&account, &space](Database& db) {
        requireSyncedAccount(db, account.me());
        return std::pair{SyncRecordStore::zoneOf(db, kSpaceTable, space.id, account.me()), SyncRecordStore::clock(db)};
    };
    const auto [zone, clock] = co_await database.asyncWrite(std::move(where));
    if (!zone || zone->ownerName != account.me() || *zone == account.zone) {
        throw CloudError(CloudError::Code::invalidArguments, "The Space is not shared.");
    }
    auto stop = [&account, zone = *zone, &rootName, clock = clock] {
        const auto fold = account.container->fold(zone, account.identity);
        for (auto share : fold.shares(zone)) {
            if (share.rootRecordID.recordName != rootName || share.isStopped) continue;
            share.stop(fold.journalSequences(zone), fold.journalHashes(zone));
            const std::int64_t lamport = nextStamp(std::max(clock, fold.highestLamport()));
            // Written with the key the participants still read, so they learn of it; later batches are theirs no more.
            const CloudJournalID journal{zone, account.me(), account.device};
            const auto tail = account.container->settleJournal(journal, std::nullopt, account.identity);
            account.container->append(journal, tail.last, {share.entry(lamport)}, account.identity);
            account.container->rotateZoneKey(zone, {}, account.identity);
            return lamport;
        }
        throw CloudError(CloudError::Code::invalidArguments, "The Space is not shared.");
    };
    const std::int64_t lamport = co_await onEngineThread(std::move(stop));
    auto record = [&](Database& db) {
        SyncRecordStore::setShare(db, rootName, std::nullopt);
        SyncRecordStore::setState(db, "clock", std::to_string(lamport));
    };
    co_await database.asyncWrite(record);
}

Task<void> FolderSyncEngine::acceptShare(CloudShareMetadata metadata) {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    co_await gate_->acquire();
    const Gate::Held held{*gate_};
    const Activity activity(*this);
    auto load = [this] { return loadAccount(true); };
    const auto loaded = co_await onEngineThread(std::move(load));
    const Account& account = *loaded;
    auto& database = *configuration_.database;
    const CloudZoneID zone = metadata.share.zone();
    if (zone.ownerName == account.me() || !CloudIdentity::isUserRecordName(zone.ownerName) ||
        !CloudZoneID::isZoneName(zone.zoneName)) {
        throw CloudError(CloudError::Code::invalidArguments, "The invitation is not one this account can accept.");
    }
    auto clockOf = [&account](Database& db) {
        requireSyncedAccount(db, account.me());
        return SyncRecordStore::clock(db);
    };
    const std::int64_t clock = co_await database.asyncWrite(std::move(clockOf));
    const std::string containerIdentifier = configuration_.containerIdentifier;
    // What the app hands over is checked against the share as the folder holds it.
    auto accept = [&account, &metadata, &zone, clock, &containerIdentifier] {
        const auto fold = account.container->fold(zone, account.identity);
        const auto share = fold.share(zone, metadata.share.shareName);
        if (!share) {
            throw CloudError(CloudError::Code::unknownItem,
                             "The share is not in the sync folder yet, or this account was not invited to it.");
        }
        const auto folded = CloudShareMetadata::of(*share, containerIdentifier, account.me(), false);
        if (!metadata.agreesWith(folded) || folded.participantRole != CloudShareRole::privateUser ||
            folded.participantStatus == CloudShareAcceptance::removed ||
            folded.participantPermission == CloudSharePermission::none) {
            throw CloudError(CloudError::Code::invalidArguments,
                             "The invitation does not agree with its share in the sync folder.");
        }
        if (folded.participantStatus != CloudShareAcceptance::accepted) {
            const CloudJournalID journal{zone, account.me(), account.device};
            account.container->append(
                journal, account.container->settleJournal(journal, std::nullopt, account.identity).last,
                {CloudShare::acceptanceEntry(share->shareName, account.me(), nextStamp(std::max(clock, fold.highestLamport())))},
                account.identity);
        }
        return AcceptedShare{zone, share->shareName, share->rootRecordID.recordName};
    };
    const auto joined = co_await onEngineThread(std::move(accept));
    auto record = [&joined](Database& db) {
        auto shares = acceptedShares(db);
        std::erase_if(shares, [&](const AcceptedShare& each) { return each.zone == joined.zone; });
        shares.push_back(joined);
        setAcceptedShares(db, shares);
    };
    co_await database.asyncWrite(record);
    if (running_) rewatch();
}

}  // namespace vyre
