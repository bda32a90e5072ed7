#include "VyreSync/Engine/FolderSyncEngine.hpp"

#include <asio/thread_pool.hpp>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudWatch.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

namespace vyre {

namespace {

constexpr std::string_view kLastSeenAccount = "lastSeenAccount";
constexpr std::string_view kSyncedAccount = "syncedAccount";
constexpr std::size_t kBatchesPerRead = 256;

const Logger& logger() {
    static const Logger shared("PersonalSync");
    return shared;
}

std::string appendKey(const CloudJournalID& journal) {
    return "append/" + journal.zone.ownerName + "/" + journal.zone.zoneName + "/" + journal.device;
}

std::optional<CloudJournalCursor> appendCursor(Database& db, const CloudJournalID& journal) {
    const auto text = SyncRecordStore::state(db, appendKey(journal));
    if (!text) return std::nullopt;
    const auto space = text->find(' ');
    if (space == std::string::npos) return std::nullopt;
    return CloudJournalCursor{std::stoll(text->substr(0, space)), text->substr(space + 1), false};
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
        logger().warning(std::string("the identity file cannot be used: ") + error.what());
        return {};
    }
}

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
    return std::shared_ptr<FolderSyncEngine>(new FolderSyncEngine(std::move(configuration)));
}

FolderSyncEngine::FolderSyncEngine(Configuration configuration)
    : configuration_(std::move(configuration)), work_(std::make_unique<Work>()), gate_(std::make_unique<Gate>()) {}

FolderSyncEngine::~FolderSyncEngine() {
    configuration_.metadatabase->setChangeListener(nullptr);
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
        case CloudAccountStatus::temporarilyUnavailable: throw CloudError::of(Code::networkUnavailable);
        case CloudAccountStatus::restricted:
            if (forWriting) throw CloudError::of(Code::permissionFailure);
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
            std::vector<CloudWatch::Folder> folders{{self->configuration_.dataFolder, false}};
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
                folders.push_back({zone, true});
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
            if (self->running_ && self->generation_ == generation) self->work_->watch = std::move(watch);
        } catch (const std::exception& error) {
            logger().warning(std::string("cannot watch the sync folder: ") + error.what());
        }
    });
}

void FolderSyncEngine::watchChanged(bool tick, const std::filesystem::path& path) {
    if (!running_) return;
    if (!tick && path.filename() == CloudIdentity::fileName) {
        std::weak_ptr<FolderSyncEngine> weak = weak_from_this();
        spawnOnMain([weak]() -> Task<void> {
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->checkAccount();
            if (!self->running_) co_return;
            self->rewatch();
            self->schedule(Kind::both, std::chrono::milliseconds(0));
        });
        return;
    }
    if (!tick && path.parent_path() == configuration_.dataFolder) return;  // other files of the data folder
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
        } catch (const std::exception& error) {
            logger().notice(std::string("automatic sync did not finish: ") + error.what());
        }
    });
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
        auto anyNew = [&account, &cursors = cursors] {
            for (const auto& journal : account->container->journals(account->zone)) {
                const auto found = cursors.find(journal);
                if (account->container->hasBatchAfter(journal, found == cursors.end() ? CloudJournalCursor{} : found->second)) {
                    return true;
                }
            }
            return false;
        };
        bool fetch = false;
        if (kind != Kind::send) fetch = co_await onEngineThread(anyNew);
        const bool send = kind != Kind::fetch && pending;
        if (!fetch && !send) co_return;
        kind = fetch && send ? Kind::both : fetch ? Kind::fetch : Kind::send;
    }
    const Activity activity(*this);
    auto load = [this, kind] { return loadAccount(kind != Kind::fetch); };
    const auto account = co_await onEngineThread(std::move(load));
    if (kind != Kind::send) co_await fetchWork(*account, true);
    if (kind != Kind::fetch) co_await sendWork(*account);
}

Task<void> FolderSyncEngine::fetchWork(const Account& account, bool apply) {
    auto& database = *configuration_.database;
    auto begin = [&account](Database& db) {
        requireSyncedAccount(db, account.me());
        return SyncRecordStore::cursors(db, account.zone);
    };
    auto cursors = co_await database.asyncWrite(begin);
    for (;;) {
        struct Read {
            CloudJournalID journal;
            CloudJournalRead read;
        };
        auto readJournals = [&account, &cursors] {
            std::vector<Read> reads;
            const auto keys = [&account](std::string_view keyID) {
                return account.container->readingKey(account.zone, keyID, account.identity);
            };
            for (const auto& journal : account.container->journals(account.zone)) {
                const auto found = cursors.find(journal);
                const CloudJournalCursor from = found == cursors.end() ? CloudJournalCursor{} : found->second;
                if (!account.container->hasBatchAfter(journal, from)) continue;
                auto read = account.container->read(journal, from, keys, kBatchesPerRead);
                if (read.cursor != from) reads.push_back({journal, std::move(read)});
            }
            return reads;
        };
        const auto reads = co_await onEngineThread(readJournals);
        if (reads.empty()) break;
        auto fold = [&reads](Database& db) {
            for (const auto& [journal, read] : reads) {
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
        for (const auto& [journal, read] : reads) {
            cursors[journal] = read.cursor;
            more = more || read.batches.size() == kBatchesPerRead;
        }
        if (!more) break;
    }
    if (!apply) co_return;
    auto applyChanges = [&account](Database& db) { return SyncRecordStore::applyServerChanges(db, account.me()); };
    const auto report = co_await database.asyncWrite(applyChanges);
    if (report.waiting > 0) {
        logger().info(std::to_string(report.waiting) + " fetched records wait for their parents");
    }
}

Task<void> FolderSyncEngine::sendWork(const Account& account) {
    auto& database = *configuration_.database;
    const CloudJournalID journal = account.journal();
    struct Prepared {
        std::vector<SyncRecordStore::Outgoing> outgoing;
        std::int64_t clock = 0;
        std::optional<CloudJournalCursor> append;
        CloudJournalCursor ownRead;
    };
    auto prepare = [&account, &journal](Database& db) {
        requireSyncedAccount(db, account.me());
        Prepared prepared{SyncRecordStore::pendingChanges(db, account.me()), SyncRecordStore::clock(db),
                          appendCursor(db, journal), {}};
        const auto cursors = SyncRecordStore::cursors(db, account.zone);
        if (const auto found = cursors.find(journal); found != cursors.end()) prepared.ownRead = found->second;
        return prepared;
    };
    auto prepared = co_await database.asyncWrite(prepare);
    std::vector<SyncRecordStore::Outgoing> sent;
    std::vector<CloudRecordEntry> entries;
    for (auto& out : prepared.outgoing) {
        // Zones of other owners take writes once sharing admits them.
        if (out.zone != account.zone) continue;
        out.entry.lamport = ++prepared.clock;
        entries.push_back(out.entry);
        sent.push_back(std::move(out));
    }
    if (entries.empty()) co_return;

    struct Written {
        CloudJournalCursor last;
        std::vector<CloudBatch> batches;
    };
    auto write = [&account, &journal, &prepared, &entries] {
        // This device's journal as the folder has it, when the state here is behind it.
        CloudJournalCursor last = prepared.append.value_or(CloudJournalCursor{});
        if (!prepared.append || account.container->hasBatchAfter(journal, last)) {
            last = account.container->lastWritten(journal, account.identity);
        }
        return Written{last, account.container->append(journal, last, entries, account.identity)};
    };
    std::optional<Written> written;
    try {
        written = co_await onEngineThread(write);
    } catch (const CloudError& error) {
        if (error.code() == CloudError::Code::quotaExceeded && !work_->quotaExceeded.exchange(true)) {
            if (auto delegate = delegate_.lock()) delegate->storageQuotaChanged(true);
        }
        throw;
    }
    if (work_->quotaExceeded.exchange(false)) {
        if (auto delegate = delegate_.lock()) delegate->storageQuotaChanged(false);
    }
    auto confirm = [&](Database& db) {
        SyncRecordStore::confirmSent(db, sent, written->batches, account.me());
        const auto& lastBatch = written->batches.back();
        const CloudJournalCursor after{lastBatch.header.sequence, lastBatch.hash, false};
        setAppendCursor(db, journal, after);
        // Folded here already: the reading of the own journal moves on unless it was behind.
        if (prepared.ownRead == written->last) SyncRecordStore::saveCursor(db, journal, after);
    };
    co_await database.asyncWrite(confirm);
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
    const SyncAccountChange change = previous.empty()  ? SyncAccountChange::signIn
                                     : current.empty() ? SyncAccountChange::signOut
                                                       : SyncAccountChange::switchAccounts;
    if (auto delegate = delegate_.lock()) co_await delegate->accountChanged(change);
}

Task<void> FolderSyncEngine::fetchChanges() {
    VYRE_ASSERT_MAIN();
    co_await run(Kind::fetch, false);
}

Task<void> FolderSyncEngine::sendChanges() {
    VYRE_ASSERT_MAIN();
    co_await run(Kind::send, false);
}

Task<void> FolderSyncEngine::synchronizeChanges() {
    VYRE_ASSERT_MAIN();
    co_await run(Kind::both, false);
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
    // Only the user's own zones are here until sharing adds the zones of others.
    const bool own = id.zone.ownerName == account.me();
    if (own != (scope == PersonalSyncEngine::DatabaseScope::privateDatabase)) {
        throw CloudError::of(CloudError::Code::zoneNotFound);
    }
    auto exists = [&account, &id] { return account.container->zoneExists(id.zone); };
    const bool zoneExists = co_await onEngineThread(exists);
    if (!zoneExists || !own) throw CloudError::of(CloudError::Code::zoneNotFound);
    co_await fetchWork(account, false);
    auto lookUp = [&id](Database& db) { return SyncRecordStore::visibleVersion(db, id); };
    const auto version = co_await configuration_.database->asyncRead(lookUp);
    if (!version || version->isDeleted()) throw CloudError::of(CloudError::Code::unknownItem);
}

}  // namespace vyre
