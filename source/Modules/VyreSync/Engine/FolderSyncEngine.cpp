#include "VyreSync/Engine/FolderSyncEngine.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "VyreSync/Engine/Internal/FolderSyncEngineState.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

namespace vyre {

namespace FolderSyncParts {

const Logger& logger() {
    static const Logger shared("PersonalSync");
    return shared;
}

// The local data belongs to one account; the first to sync takes it.
void requireSyncedAccount(Database& db, const std::string& me) {
    const auto synced = SyncRecordStore::state(db, syncedAccountKey);
    if (!synced || synced->empty()) {
        SyncRecordStore::setState(db, syncedAccountKey, me);
        SyncRecordStore::rejoinKeptShares(db, me);
    } else if (*synced != me) {
        throw CloudError(CloudError::Code::notAuthenticated,
                         "The signed-in account is not the one the local Spaces belong to. Sync resumes once they "
                         "are prepared for it.");
    }
}

// The next stamp after `clock`, or the engine's error when no reader would take it.
std::int64_t nextStamp(std::int64_t clock) {
    if (clock >= CloudBatchFile::maximumStamp) {
        throw CloudError(CloudError::Code::internalError,
                         "This device's sync clock has reached its end: no other device would take its changes.");
    }
    return clock + 1;
}

std::vector<CloudZoneID> OwnZones::otherZonesOf(const CloudContainer& container, const CloudIdentity& identity,
                                                const CloudZoneID& own, const std::vector<CloudJournalID>& written,
                                                std::size_t bound, std::chrono::milliseconds lookAgain) {
    const auto folded = [](std::string_view name) {
        std::string lower(name);
        for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return lower;
    };
    const auto now = Clock::now();
    std::set<std::string> names{folded(own.zoneName)};
    std::set<std::string> listed;
    std::vector<CloudZoneID> zones;
    bool full = false;
    for (auto& zone : container.reader().zones(own.ownerName)) {
        listed.insert(zone.zoneName);
        // One zone however its name is cased: a second spelling is planted, never made.
        if (full || names.contains(folded(zone.zoneName))) continue;
        const bool writes = std::any_of(written.begin(), written.end(),
                                        [&](const CloudJournalID& journal) { return journal.zone == zone; });
        if (!writes && !made(container, identity, zone, now, lookAgain)) continue;
        if (zones.size() >= bound) {
            if (!std::exchange(boundLogged_, true)) {
                logger().warning("the account " + own.ownerName + " has more than " + std::to_string(bound) +
                                 " zones in the sync folder: only " + std::to_string(bound) + " are read");
            }
            full = true;
            continue;
        }
        names.insert(folded(zone.zoneName));
        zones.push_back(std::move(zone));
    }
    // What is gone from the folder is forgotten: a folder made again under its name is looked at anew.
    std::erase_if(notMade_, [&listed](const auto& each) { return !listed.contains(each.first); });
    return zones;
}

bool OwnZones::made(const CloudContainer& container, const CloudIdentity& identity, const CloudZoneID& zone,
                    Clock::time_point now, std::chrono::milliseconds lookAgain) {
    // Never many: past it, a file that is no key is read again at the next look, a folder looked at again.
    constexpr std::size_t kRemembered = 16384;
    constexpr std::size_t kRememberedZones = 65536;
    if (made_.contains(zone.zoneName)) return true;
    if (const auto looked = notMade_.find(zone.zoneName); looked != notMade_.end() && now - looked->second < lookAgain) {
        return false;
    }
    const std::string& me = identity.userRecordName();
    for (const auto& [keyID, recipients] : container.keys().entries(zone)) {
        const auto mine = recipients.find(me);
        if (mine == recipients.end() || mine->second != CloudEntryKind::file) continue;
        const auto name = CloudContainerLayout::keyFile(zone, keyID, me);
        const auto file = container.root().status(name).fileIdentity();
        if (!file) continue;
        if (const auto known = notKeys_.find(name); known != notKeys_.end() && known->second == *file) continue;
        if (container.keys().ownersFile(zone, keyID, me, identity)) {
            made_.insert(zone.zoneName);
            notMade_.erase(zone.zoneName);
            return true;
        }
        if (notKeys_.size() < kRemembered || notKeys_.contains(name)) notKeys_[name] = *file;
    }
    if (notMade_.size() < kRememberedZones || notMade_.contains(zone.zoneName)) notMade_[zone.zoneName] = now;
    return false;
}

std::vector<CloudJournalStop> StoppedFiles::pass(std::vector<CloudJournalStop> stops, std::chrono::milliseconds grace) {
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, Seen> next;
    for (auto& stop : stops) {
        if (next.contains(stop.file.native())) continue;
        const auto found = seen.find(stop.file.native());
        Seen each = found != seen.end() && found->second.stop.content == stop.content
                        ? std::move(found->second)
                        : Seen{std::move(stop), 0, now};
        each.passes += 1;
        auto file = each.stop.file.native();
        next.emplace(std::move(file), std::move(each));
    }
    seen = std::move(next);
    std::vector<CloudJournalStop> stuck;
    for (const auto& [file, each] : seen) {
        if (each.passes < 2 || now - each.since < grace) continue;
        stuck.push_back(each.stop);
        if (!warned.insert({file, each.stop.content}).second) continue;
        const auto& journal = each.stop.journal;
        logger().warning("sync stopped at " + file + " (device " + journal.device + " of " +
                                     journal.author + " in " + journal.zone.ownerName + "/" + journal.zone.zoneName +
                                     "), which stayed as it is for " + std::to_string(each.passes) +
                                     " fetches: " + each.stop.detail);
    }
    return stuck;
}

std::vector<std::string> ZoneReaders::authors() const {
    std::vector<std::string> authors{zone.ownerName};
    for (const auto& each : participants) authors.push_back(each.account);
    return authors;
}

bool ZoneReaders::counts(const std::string& author, const std::string& me) const {
    if (author == zone.ownerName || author == me) return true;
    return std::any_of(participants.begin(), participants.end(),
                       [&](const auto& each) { return each.account == author && each.active; });
}

ZoneReaders ZoneReaders::ownZone(Database& db, const CloudZoneID& zone) {
    return {zone, {}, SyncRecordStore::cursors(db, zone), {}, false};
}

ZoneReaders ZoneReaders::foldedWhole(Database& db, const CloudZoneID& zone) {
    return {zone, SyncRecordStore::zoneParticipants(db, zone), SyncRecordStore::keptCursors(db, zone),
            SyncRecordStore::keptBytes(db, zone), SyncRecordStore::needsRefold(db, zone)};
}

bool StoppedFiles::anyGone(const CloudRoot& root) const {
    return std::any_of(seen.begin(), seen.end(), [&root](const auto& each) {
        const auto& stop = each.second.stop;
        // A missing batch that comes back is a batch to read: the look for new ones finds it.
        if (stop.reason == CloudJournalStop::Reason::missing) return false;
        return root.status(CloudContainerLayout::batch(stop.journal, stop.sequence)).is(CloudEntryStatus::Kind::missing);
    });
}

}  // namespace FolderSyncParts

namespace {

constexpr std::string_view kLastSeenAccount = "lastSeenAccount";

// The account the identity file names, or "" when there is none (or it cannot be read).
std::string signedInAccount(const std::filesystem::path& file, bool throwing) {
    try {
        const auto identity = CloudIdentity::load(file);
        return identity ? identity->userRecordName() : std::string();
    } catch (const CloudIdentityError& error) {
        if (throwing) throw;
        FolderSyncParts::logger().warning(std::string("the identity file cannot be used: ") + error.what());
        return {};
    }
}

// What the watch follows: the folders a pass reads, and no others. The
// account's own zone (its own devices' journals) first, then the zones of
// other accounts' shares, then the account's other zones: each its owner's
// journals and those of whom its shares list, the journals read before first.
CloudWatch::Plan watchedReaders(const std::string& me, const std::vector<FolderSyncParts::ZoneReaders>& readers) {
    using Layout = CloudContainerLayout;
    CloudWatch::Plan plan;
    // The account's zones: one made by another of its devices is seen as it comes.
    plan.folders.push_back(Layout::zones(me));
    const auto add = [&](const FolderSyncParts::ZoneReaders& each) {
        const CloudZoneID& zone = each.zone;
        plan.folders.push_back(Layout::zone(zone));
        plan.folders.push_back(Layout::journals(zone));
        for (const auto& author : each.authors()) {
            CloudWatch::Author watched{Layout::author(zone, author), {}};
            for (const auto& [journal, cursor] : each.cursors) {
                if (journal.zone == zone && journal.author == author && cursor.sequence > 0) {
                    watched.devices.push_back(journal.device);
                }
            }
            plan.authors.push_back(std::move(watched));
        }
    };
    if (readers.empty()) return plan;
    add(readers.front());
    for (const bool others : {true, false}) {
        for (auto each = std::next(readers.begin()); each != readers.end(); ++each) {
            if ((each->zone.ownerName != me) == others) add(*each);
        }
    }
    return plan;
}

std::string movedAsideMessage(const std::filesystem::path& file) {
    return "A file that was not this device's sync batch was in its journal and was moved aside to " + file.string() +
           ", so this device syncs on. Check what put it there (a copy of this data folder on another machine, a "
           "file-sync conflict), then delete it.";
}

}  // namespace

std::shared_ptr<FolderSyncEngine> FolderSyncEngine::make(Configuration configuration) {
    auto engine = std::shared_ptr<FolderSyncEngine>(new FolderSyncEngine(std::move(configuration)));
    engine->watchAccount();
    return engine;
}

FolderSyncEngine::FolderSyncEngine(Configuration configuration)
    : configuration_(std::move(configuration)),
      engine_(std::make_unique<EngineThread>()),
      main_(std::make_unique<MainThreadBound<MainState>>()),
      gate_(std::make_unique<Gate>()) {}

FolderSyncEngine::~FolderSyncEngine() {
    configuration_.metadatabase->setChangeListener(nullptr);
    // The watches first: none calls back once the engine is gone.
    main_.reset();
}

std::shared_ptr<const FolderSyncEngine::Account> FolderSyncEngine::loadAccount(EngineState& engine, bool forWriting) {
    using Code = CloudError::Code;
    auto identity = CloudIdentity::load(configuration_.dataFolder / CloudIdentity::fileName);
    if (!identity) throw CloudError::of(Code::notAuthenticated);
    if (identity->containerIdentifier() != configuration_.containerIdentifier) throw CloudError::of(Code::badContainer);
    if (!engine.container || engine.container->folder() != identity->containerPath()) {
        engine.container = std::make_shared<CloudContainer>(identity->containerPath(), configuration_.containerIdentifier,
                                                            configuration_.files, configuration_.clock);
    }
    auto& container = *engine.container;
    if (!engine.writer) {
        engine.writer = std::make_unique<CloudJournalWriter>(configuration_.dataFolder, configuration_.files,
                                                             configuration_.clock);
    }
    switch (container.status(&*identity)) {
        case CloudAccountStatus::available:
            // The folder is the account's container (its file verifies there): a descriptor it lost is written back.
            engine.writer->repairDescriptor(container, *identity);
            break;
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
    if (!engine.device) engine.device = CloudDevice::loadOrCreate(configuration_.dataFolder);
    CloudZoneID zone{identity->userRecordName(), configuration_.zoneName};
    return std::make_shared<const Account>(Account{std::move(*identity), container.layout(), *engine.device, std::move(zone)});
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
    configuration_.metadatabase->setChangeListener([weak, signalled = changeSignalled_] {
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
    // Work asked for before the stop ends with its run; the next run asks anew.
    fetchScheduled_ = sendScheduled_ = false;
    configuration_.metadatabase->setChangeListener(nullptr);
    (*main_)->watch.reset();
    notify(Property::isRunning);
}

void FolderSyncEngine::rewatch() {
    std::weak_ptr<FolderSyncEngine> weak = weak_from_this();
    const auto generation = generation_;
    spawnOnMain([weak, generation]() -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        // No walk here: the automatic work plans what the watch follows, and the watch takes it up on its own thread.
        std::filesystem::path root;
        auto make = [&self, &root, weak]() -> std::unique_ptr<CloudWatch> {
            const auto identity = CloudIdentity::load(self->configuration_.dataFolder / CloudIdentity::fileName);
            if (!identity) return nullptr;
            root = identity->containerPath();
            const CloudRoot container(self->configuration_.files, root);
            // The zone's folder made now (in a container that is there), so the first batch of another device
            // is seen as it arrives; where it cannot be, the first fetch makes it or says why.
            if (container.probe("", true) == 0) {
                const CloudZoneID zone{identity->userRecordName(), self->configuration_.zoneName};
                (void)container.makeFolders(CloudContainerLayout::journals(zone), 0755);
            }
            return std::make_unique<CloudWatch>(
                identity->containerPath(), self->configuration_.rescanInterval,
                [weak](CloudWatch::Reason reason, const std::filesystem::path& path) {
                    MainExecutor::shared().post([weak, tick = reason == CloudWatch::Reason::tick, path] {
                        if (auto engine = weak.lock()) engine->watchChanged(tick, path);
                    });
                });
        };
        try {
            auto watch = co_await self->onEngineThread(std::move(make));
            if (!self->running_ || self->generation_ != generation) co_return;
            auto& main = **self->main_;
            main.watch = std::move(watch);
            // Planned before the watch was in place; the next look plans it anew.
            if (main.watch && main.planned && main.planned->first == root) main.watch->watch(main.planned->second);
        } catch (const std::exception& error) {
            FolderSyncParts::logger().warning(std::string("cannot watch the sync folder: ") + error.what());
            co_return;
        }
        // An identity changed before the watch was in place is seen now.
        try {
            co_await self->checkAccount();
        } catch (const std::exception& error) {
            FolderSyncParts::logger().warning(std::string("cannot check the signed-in account: ") + error.what());
        }
    });
}

void FolderSyncEngine::watchAccount() {
    // The folder, not the file: a file that is gone (signed out) or never was has no watch that sees it come.
    std::weak_ptr<FolderSyncEngine> weak = weak_from_this();
    // The folder itself stands for a burst of changes in it, the identity's among them perhaps.
    auto changed = [weak, folder = configuration_.dataFolder](CloudWatch::Reason reason, const std::filesystem::path& path) {
        if (reason != CloudWatch::Reason::changed || (path.filename() != CloudIdentity::fileName && path != folder)) return;
        MainExecutor::shared().post([weak] {
            if (auto engine = weak.lock()) engine->identityChanged();
        });
    };
    try {
        (*main_)->accountWatch = std::make_unique<CloudWatch>(
            std::vector<std::filesystem::path>{configuration_.dataFolder}, configuration_.rescanInterval,
            std::move(changed));
    } catch (const std::exception& error) {
        FolderSyncParts::logger().warning(std::string("cannot watch the data folder for sign-ins: ") + error.what());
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
            FolderSyncParts::logger().warning(std::string("cannot check the signed-in account: ") + error.what());
            co_return;
        }
        if (!self->running_) co_return;
        self->rewatch();
        self->schedule(Kind::both, std::chrono::milliseconds(0));
    });
}

void FolderSyncEngine::watchChanged(bool tick, const std::filesystem::path& path) {
    if (!running_) return;
    if (!tick) engine_->post([path](EngineState& engine) { engine.backoff.forget(path); });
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
        // A task of a run that was stopped leaves what was asked since to that run's own task.
        if (!self || self->generation_ != generation) co_return;
        const bool fetch = std::exchange(self->fetchScheduled_, false);
        const bool send = std::exchange(self->sendScheduled_, false);
        if (!self->running_ || (!fetch && !send)) co_return;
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
            FolderSyncParts::logger().notice(std::string("sync did not finish: ") + failure->what());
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
        auto look = [this](EngineState& engine) { return loadAccount(engine, false); };
        const auto account = co_await onEngineThread(std::move(look));
        auto readState = [](Database& db) {
            return db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM \"vyre_sync\".\"syncRecordMetadata\" "
                                       "WHERE \"pendingChange\" <> 0)")
                .value_or(false);
        };
        const bool pending = co_await configuration_.database->asyncRead(std::move(readState));
        const auto readers = co_await zoneReaders(*account);
        watchReaders(*account, readers);
        auto anyNew = [this, &account, &readers](EngineState& engine) {
            // What the state said of a file that is gone since is said again, or no more.
            if (engine.stopped.anyGone(engine.container->root())) return true;
            for (const auto& each : readers) {
                auto round = roundOf(engine, *account, each);
                round.policy.lookOnly = true;
                // A batch that could not be taken is looked at again after a while, not every rescan.
                round.policy.waits = [&](const CloudJournalID& journal) {
                    return engine.backoff.waits(account->layout.path(CloudContainerLayout::journal(journal)));
                };
                if (engine.container->reader().readRound(round).more) return true;
            }
            return false;
        };
        const bool refold = std::any_of(readers.begin(), readers.end(), [](const auto& each) { return each.refold; });
        bool fetch = false;
        if (kind != Kind::send) fetch = refold;
        if (kind != Kind::send && !fetch) fetch = co_await onEngineThread(anyNew);
        const bool send = kind != Kind::fetch && pending;
        if (!fetch && !send) co_return;
        kind = fetch && send ? Kind::both : fetch ? Kind::fetch : Kind::send;
    }
    const Activity activity(*this);
    auto load = [this, kind](EngineState& engine) { return loadAccount(engine, kind != Kind::fetch); };
    auto account = co_await onEngineThread(load);
    std::optional<std::string> stuck;
    if (kind != Kind::send) {
        auto fetched = co_await fetchWork(*account, true);
        stuck = std::move(fetched.problem);
        // What was fetched may name new zones or participants to read.
        watchReaders(*account, fetched.readers);
    }
    // A stuck journal of another device holds back none of this one's changes.
    if (kind != Kind::fetch) {
        bool renewed = false;
        try {
            co_await sendWork(*account);
        } catch (const FolderSyncParts::DeviceRenewed&) {
            renewed = true;
        }
        // A copy of this data folder wrote this device's journal: what is pending goes out as the new device.
        if (renewed) {
            account = co_await onEngineThread(load);
            co_await sendWork(*account);
        }
    }
    if (!automatic) automaticFailure_.reset();
    publishProblem();
    // Work asked for says so; the automatic kind told the delegate.
    if (stuck && !automatic) throw CloudError(CloudError::Code::internalError, *stuck);
}

std::vector<CloudZoneID> FolderSyncEngine::otherZonesOf(EngineState& engine, const Account& account) const {
    return engine.zones.otherZonesOf(*engine.container, account.identity, account.zone, engine.writer->journals(),
                                     configuration_.maximumZonesPerAccount, configuration_.rescanInterval);
}

void FolderSyncEngine::watchReaders(const Account& account, const std::vector<FolderSyncParts::ZoneReaders>& readers) {
    (*main_)->follow(account.layout.folder(), watchedReaders(account.me(), readers));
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
    try {
        co_await run(kind, false);
    } catch (const CloudError& error) {
        // The folder away or read-only is the engine's problem until a run gets through (the rescan's
        // too), as when automatic work met it: else its text outlived the fault.
        if (error.code() == CloudError::Code::networkUnavailable || error.code() == CloudError::Code::permissionFailure) {
            automaticRunEnded(&error);
        }
        throw;
    }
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
        SyncRecordStore::keepAcceptedShares(db, SyncRecordStore::state(db, FolderSyncParts::syncedAccountKey).value_or(""));
        SyncRecordStore::deleteLocalData(db);
        SyncRecordStore::setAcceptedShares(db, {});
        // What is here from now on is the current account's.
        if (current.empty()) {
            SyncRecordStore::removeState(db, FolderSyncParts::syncedAccountKey);
        } else {
            SyncRecordStore::setState(db, FolderSyncParts::syncedAccountKey, current);
            SyncRecordStore::rejoinKeptShares(db, current);
        }
    };
    co_await configuration_.database->asyncWrite(erase);
}

Task<bool> FolderSyncEngine::remembersAccount() {
    auto remembered = [](Database& db) {
        return !SyncRecordStore::state(db, FolderSyncParts::syncedAccountKey).value_or("").empty() ||
               !SyncRecordStore::state(db, kLastSeenAccount).value_or("").empty();
    };
    co_return co_await configuration_.database->asyncRead(std::move(remembered));
}

Task<CloudAccountStatus> FolderSyncEngine::accountStatus() {
    auto self = shared_from_this();
    auto status = [this] {
        const auto identity = CloudIdentity::load(configuration_.dataFolder / CloudIdentity::fileName);
        if (!identity) return CloudAccountStatus::noAccount;
        const CloudContainer container(identity->containerPath(), configuration_.containerIdentifier,
                                       configuration_.files, configuration_.clock);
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
    auto load = [this](EngineState& engine) { return loadAccount(engine, false); };
    const auto loaded = co_await onEngineThread(std::move(load));
    const Account& account = *loaded;
    if (id.zone.ownerName == SyncMetadatabase::currentUserOwnerName) id.zone.ownerName = account.me();
    // The user's own zones, and of others' only those of shares accepted here.
    const bool own = id.zone.ownerName == account.me();
    if (own != (scope == PersonalSyncEngine::DatabaseScope::privateDatabase)) {
        throw CloudError::of(CloudError::Code::zoneNotFound);
    }
    auto joined = [&id](Database& db) {
        const auto shares = SyncRecordStore::acceptedShares(db);
        return std::any_of(shares.begin(), shares.end(), [&](const SyncRecordStore::AcceptedShare& share) { return share.zone == id.zone; });
    };
    const bool accepted = own || co_await configuration_.database->asyncRead(std::move(joined));
    auto exists = [&id](EngineState& engine) { return engine.container->zoneExists(id.zone); };
    const bool zoneExists = co_await onEngineThread(exists);
    if (!zoneExists || !accepted) throw CloudError::of(CloudError::Code::zoneNotFound);
    co_await fetchWork(account, false);
    auto lookUp = [&id](Database& db) { return SyncRecordStore::visibleVersion(db, id); };
    const auto version = co_await configuration_.database->asyncRead(lookUp);
    if (!version || version->isDeleted()) throw CloudError::of(CloudError::Code::unknownItem);
}

}  // namespace vyre
