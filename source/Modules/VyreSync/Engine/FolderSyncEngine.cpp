#include "VyreSync/Engine/FolderSyncEngine.hpp"

#include <asio/thread_pool.hpp>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudJournalWriter.hpp"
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

const Logger& folderEngineLogger() {
    static const Logger shared("PersonalSync");
    return shared;
}

std::string appendKey(const CloudJournalID& journal) {
    return "append/" + journal.zone.ownerName + "/" + journal.zone.zoneName + "/" + journal.device;
}

// What an older engine kept of where this device's journal ends (writers keep their batches now); nothing when
// none is kept or what is kept is damaged.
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
    using Reason = CloudJournalStop::Reason;
    const CloudJournalStop& first = stuck.front();
    const std::string where = "device " + first.journal.device + " of the account " + first.journal.author;
    std::string text;
    if (first.reason == Reason::unusableKey) {
        text = first.detail;
    } else if (first.reason == Reason::keyMissing) {
        text = "Sync is stuck at " + first.file.string() + " from " + where +
               ": its zone key is not in the sync folder, so this device cannot read it. Sync goes on once the key "
               "is there: the zone's owner writes it again when its device next syncs.";
    } else if (first.reason == Reason::readFailed) {
        text = "Sync cannot read " + first.file.string() + " (from " + where + ") in the sync folder: " + first.detail +
               ". It goes on once the file can be read.";
    } else if (first.reason == Reason::missing) {
        // A later batch of the journal is there: this one was deleted, not on its way.
        text = "Sync is stuck at a missing file from " + where + ": batch " + std::to_string(first.sequence) + " (" +
               first.file.string() + ") is gone from the sync folder while later ones are there. That device writes "
               "it back when it next syncs; sync goes on then.";
    } else {
        // The device that wrote a batch writes it again where it went missing.
        text = "Sync is stuck at a damaged file from " + where + ": " + first.file.string() +
               ". Copy that file again from the machine that wrote it, or delete it: that machine writes it again "
               "when it next syncs. Sync goes on once it can be read.";
    }
    if (stuck.size() > 1) {
        text += " " + std::to_string(stuck.size() - 1) + (stuck.size() == 2 ? " more file is" : " more files are") +
                " stuck as well; the log names them.";
    }
    return text;
}

// The account's zones but its own one.
std::vector<CloudZoneID> otherZonesOf(const CloudJournalReader& reader, const CloudZoneID& own) {
    std::vector<CloudZoneID> zones;
    for (auto& zone : reader.zones(own.ownerName)) {
        if (zone != own) zones.push_back(std::move(zone));
    }
    return zones;
}

// The zones folded whole (the account's other zones and those of shares
// accepted here), with whose journals are read there and how far.
struct SharedZones {
    std::vector<CloudZoneID> zones;
    std::map<CloudJournalID, CloudJournalCursor> cursors;
    std::map<CloudZoneID, std::vector<std::string>> authors;
    bool refold = false;
};

SharedZones sharedZones(Database& db, const std::vector<CloudZoneID>& ownZones) {
    SharedZones shared{ownZones, {}, {}, false};
    for (const auto& share : acceptedShares(db)) shared.zones.push_back(share.zone);
    for (const auto& zone : shared.zones) {
        shared.cursors.merge(SyncRecordStore::keptCursors(db, zone));
        shared.refold = shared.refold || SyncRecordStore::needsRefold(db, zone);
        auto& authors = shared.authors[zone];
        authors.push_back(zone.ownerName);
        for (auto& each : SyncRecordStore::zoneParticipants(db, zone)) authors.push_back(std::move(each.account));
    }
    return shared;
}

// What the watch follows: the folders a pass reads, and no others. The
// account's own zone (its own devices' journals) first, then the zones of
// other accounts' shares, then the account's other zones: each its owner's
// journals and those of whom its shares list, the journals read before first.
CloudWatch::Plan watchedReaders(const CloudZoneID& own, const std::map<CloudJournalID, CloudJournalCursor>& ownCursors,
                                const SharedZones& shared) {
    using Layout = CloudContainerLayout;
    CloudWatch::Plan plan;
    // The account's zones: one made by another of its devices is seen as it comes.
    plan.folders.push_back(Layout::zones(own.ownerName));
    const auto add = [&](const CloudZoneID& zone, const std::vector<std::string>& readers,
                         const std::map<CloudJournalID, CloudJournalCursor>& cursors) {
        plan.folders.push_back(Layout::zone(zone));
        plan.folders.push_back(Layout::journals(zone));
        for (const auto& author : readers) {
            CloudWatch::Author watched{Layout::author(zone, author), {}};
            for (const auto& [journal, cursor] : cursors) {
                if (journal.zone == zone && journal.author == author && cursor.sequence > 0) {
                    watched.devices.push_back(journal.device);
                }
            }
            plan.authors.push_back(std::move(watched));
        }
    };
    add(own, {own.ownerName}, ownCursors);
    for (const bool others : {true, false}) {
        for (const auto& zone : shared.zones) {
            const auto readers = shared.authors.find(zone);
            if ((zone.ownerName != own.ownerName) == others && readers != shared.authors.end()) {
                add(zone, readers->second, shared.cursors);
            }
        }
    }
    return plan;
}

// What an account past what this device keeps of one account asks of the user.
std::string cappedMessage(const CloudZoneID& zone, const std::string& author, std::int64_t bound) {
    return "The account " + author + " has written more to the shared zone " + zone.ownerName + "/" + zone.zoneName +
           " than this device keeps of one account (" + std::to_string(bound >> 20) +
           " MiB of changes, or too many journals): nothing more of it is taken here. Its owner can remove that "
           "account from the share.";
}

std::string frozenMessage(const CloudJournalID& journal, bool own) {
    return "The sync journal of device " + journal.device + " of the account " + journal.author + " in " +
           journal.zone.ownerName + "/" + journal.zone.zoneName +
           " was rewritten after this device read it (two different batches carry one sequence), so nothing more of "
           "it is taken here" +
           (own ? ": one data folder runs on two machines; remove cloud-device.json from the copy." : ".");
}

// Why the share refuses this account a change, as the user reads it.
std::string refusalReason(CloudShareRules::Verdict verdict) {
    using Verdict = CloudShareRules::Verdict;
    switch (verdict) {
        case Verdict::readOnly: return std::string(CloudError::readOnlyShareMessage);
        case Verdict::rootDeletion: return "Only its owner deletes a shared Space.";
        case Verdict::parentMismatch: return "It names another parent than the one the record has.";
        default: return "The share does not let this account make it there.";
    }
}

std::string misplacedMessage(std::size_t count, const std::string& first) {
    return std::to_string(count) + (count == 1 ? " change" : " changes") +
           " fetched from the sync folder could not be applied: this device keeps the record in another zone (" +
           first + "), so it stays as it is here. The log names each.";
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
    // By the file's text: a pass may meet thousands, and a path compares name by name.
    std::map<std::string, Seen> seen;
    std::set<std::pair<std::string, std::string>> warned;  // file and content

    // One fetch's stops in: answers the stuck ones, each warned of once per content.
    std::vector<CloudJournalStop> pass(std::vector<CloudJournalStop> stops, std::chrono::milliseconds grace) {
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
            folderEngineLogger().warning("sync stopped at " + file + " (device " + journal.device + " of " +
                                         journal.author + " in " + journal.zone.ownerName + "/" + journal.zone.zoneName +
                                         "), which stayed as it is for " + std::to_string(each.passes) +
                                         " fetches: " + each.stop.detail);
        }
        return stuck;
    }
};

// Journals whose next batch could not be taken, by folder: automatic work
// looks at them again only after a wait that doubles each time.
class Backoff {
public:
    bool waits(const std::filesystem::path& journal) const {
        const auto found = waits_.find(journal.native());
        return found != waits_.end() && std::chrono::steady_clock::now() < found->second.next;
    }
    void noteRead(const std::filesystem::path& journal, const CloudJournalRead& read) {
        if (!read.failure && !read.blocked) {
            waits_.erase(journal.native());
            return;
        }
        auto& entry = waits_[journal.native()];
        entry.wait = std::min<std::chrono::seconds>(std::max<std::chrono::seconds>(entry.wait * 2, std::chrono::seconds(30)),
                                                    std::chrono::hours(1));
        entry.next = std::chrono::steady_clock::now() + entry.wait;
    }
    // A change under the folder: its journals are looked at again at once.
    void forget(const std::filesystem::path& changed) {
        const auto parent = changed.parent_path();
        std::erase_if(waits_, [&](const auto& each) {
            const std::filesystem::path folder(each.first);
            return changed == folder || parent == folder;
        });
    }

private:
    struct Wait {
        std::chrono::steady_clock::time_point next;
        std::chrono::seconds wait{0};
    };
    std::map<std::string, Wait> waits_;  // by folder
};

}  // namespace

// The account a piece of work runs for. Immutable: any thread reads it.
struct FolderSyncEngine::Account {
    CloudIdentity identity;
    CloudContainerLayout layout;  // of its container folder
    std::string device;
    CloudZoneID zone;
    const std::string& me() const { return identity.userRecordName(); }
    CloudJournalID journal() const { return {zone, identity.userRecordName(), device}; }
};

// What the engine's thread owns: its container (with the journal reader only
// that thread uses), the writer of this data folder's journals, what the
// reading met. Reached only as the argument of work run there.
struct FolderSyncEngine::EngineState {
    std::shared_ptr<CloudContainer> container;  // of the signed-in identity
    std::optional<std::string> device;
    std::unique_ptr<CloudJournalWriter> writer;
    Backoff backoff;
    StoppedFiles stopped;
    // Logged once: accounts past their bound, and those whose files are ignored, by zone.
    std::set<std::pair<CloudZoneID, std::string>> capped;
    std::set<std::pair<CloudZoneID, std::string>> ignored;
};

// The engine's thread, and the state only work run there reaches.
class FolderSyncEngine::EngineThread {
public:
    ~EngineThread() { thread_.join(); }

    // Runs `work` there, handing it the state when it takes it; the caller resumes with its result.
    template <class F>
    auto run(F work) {
        if constexpr (std::is_invocable_v<F&, EngineState&>) {
            return runOn(thread_.get_executor(), [this, work = std::move(work)]() mutable { return work(state_); });
        } else {
            return runOn(thread_.get_executor(), std::move(work));
        }
    }
    // Runs `work` there later, in turn with the rest.
    void post(std::function<void(EngineState&)> work) {
        asio::post(thread_, [this, work = std::move(work)] { work(state_); });
    }

private:
    asio::thread_pool thread_{1};
    EngineState state_;
};

// What only the main thread reaches: the watches, what was told the delegate once.
struct FolderSyncEngine::MainState {
    std::unique_ptr<CloudWatch> watch;
    // What the watch follows, as the last look planned it, below that container folder.
    std::optional<std::pair<std::filesystem::path, CloudWatch::Plan>> planned;
    void follow(std::filesystem::path folder, CloudWatch::Plan plan) {
        planned = {std::move(folder), std::move(plan)};
        if (watch) watch->watch(planned->second);
    }
    // The identity's folder, watched while the engine lives, stopped or not:
    // a sign-in must reach the delegate when the engine is stopped for want
    // of an account.
    std::unique_ptr<CloudWatch> accountWatch;
    std::set<CloudJournalID> frozenNoticed;
    std::set<std::pair<std::string, CloudShareRules::Verdict>> refusalsLogged;
    bool quotaExceeded = false;  // told the delegate, until a write succeeds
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
    : configuration_(std::move(configuration)),
      engine_(std::make_unique<EngineThread>()),
      main_(std::make_unique<MainThreadBound<MainState>>()),
      gate_(std::make_unique<Gate>()) {}

FolderSyncEngine::~FolderSyncEngine() {
    configuration_.metadatabase->setChangeListener(nullptr);
    // The watches first: none calls back once the engine is gone.
    main_.reset();
}

template <class F>
auto FolderSyncEngine::onEngineThread(F work) {
    return engine_->run(std::move(work));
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
    if (!engine.device) engine.device = CloudDevice::loadOrCreate(configuration_.dataFolder);
    if (!engine.writer) {
        engine.writer = std::make_unique<CloudJournalWriter>(configuration_.dataFolder, configuration_.files,
                                                             configuration_.clock);
    }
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
        (*main_)->accountWatch = std::make_unique<CloudWatch>(
            std::vector<std::filesystem::path>{configuration_.dataFolder}, configuration_.rescanInterval,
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
        auto look = [this](EngineState& engine) { return loadAccount(engine, false); };
        const auto account = co_await onEngineThread(std::move(look));
        auto readState = [zone = account->zone](Database& db) {
            const bool pending = db.fetchValue<bool>("SELECT EXISTS (SELECT 1 FROM \"vyre_sync\".\"syncRecordMetadata\" "
                                                     "WHERE \"pendingChange\" <> 0)")
                                     .value_or(false);
            return std::pair{pending, SyncRecordStore::cursors(db, zone)};
        };
        const auto [pending, cursors] = co_await configuration_.database->asyncRead(std::move(readState));
        auto listZones = [&account](EngineState& engine) {
            return otherZonesOf(engine.container->reader(), account->zone);
        };
        auto ownZones = co_await onEngineThread(std::move(listZones));
        auto readShared = [&ownZones](Database& db) { return sharedZones(db, ownZones); };
        auto shared = co_await configuration_.database->asyncRead(std::move(readShared));
        (*main_)->follow(account->layout.folder(), watchedReaders(account->zone, cursors, shared));
        auto anyNew = [this, &account, &cursors = cursors, &shared](EngineState& engine) {
            auto& reader = engine.container->reader();
            const auto look = [&](const CloudZoneID& zone, const std::vector<std::string>& authors,
                                  const std::map<CloudJournalID, CloudJournalCursor>& known) {
                for (const auto& author : authors) {
                    for (const auto& journal :
                         reader.journalsToRead(zone, author, known, configuration_.maximumJournalsPerAccount)) {
                        // A batch that could not be taken is looked at again after a while, not every rescan.
                        if (engine.backoff.waits(account->layout.path(CloudContainerLayout::journal(journal)))) continue;
                        const auto found = known.find(journal);
                        if (reader.hasBatchAfter(journal, found == known.end() ? CloudJournalCursor{} : found->second)) {
                            return true;
                        }
                    }
                }
                return false;
            };
            if (look(account->zone, {account->me()}, cursors)) return true;
            for (const auto& zone : shared.zones) {
                if (look(zone, shared.authors[zone], shared.cursors)) return true;
            }
            return false;
        };
        bool fetch = false;
        if (kind != Kind::send) fetch = shared.refold;
        if (kind != Kind::send && !fetch) fetch = co_await onEngineThread(anyNew);
        const bool send = kind != Kind::fetch && pending;
        if (!fetch && !send) co_return;
        kind = fetch && send ? Kind::both : fetch ? Kind::fetch : Kind::send;
    }
    const Activity activity(*this);
    auto load = [this, kind](EngineState& engine) { return loadAccount(engine, kind != Kind::fetch); };
    const auto account = co_await onEngineThread(std::move(load));
    std::optional<std::string> stuck;
    if (kind != Kind::send) {
        stuck = co_await fetchWork(*account, true);
        // What was fetched may name new zones or participants to read.
        co_await watchReaders(*account);
    }
    // A stuck journal of another device holds back none of this one's changes.
    if (kind != Kind::fetch) co_await sendWork(*account);
    if (!automatic) automaticFailure_.reset();
    publishProblem();
    // Work asked for says so; the automatic kind told the delegate.
    if (stuck && !automatic) throw CloudError(CloudError::Code::internalError, *stuck);
}

Task<void> FolderSyncEngine::watchReaders(const Account& account) {
    auto listZones = [&account](EngineState& engine) { return otherZonesOf(engine.container->reader(), account.zone); };
    const auto ownZones = co_await onEngineThread(std::move(listZones));
    auto read = [&account, &ownZones](Database& db) {
        return std::pair{SyncRecordStore::cursors(db, account.zone), sharedZones(db, ownZones)};
    };
    const auto [cursors, shared] = co_await configuration_.database->asyncRead(std::move(read));
    (*main_)->follow(account.layout.folder(), watchedReaders(account.zone, cursors, shared));
}

Task<CloudJournalCursor> FolderSyncEngine::lastWritten(const Account& account, const CloudJournalID& journal) {
    // What an older engine remembered of the journal, for a writer that keeps nothing of it yet.
    auto readLegacy = [&journal](Database& db) { return appendCursor(db, journal); };
    const auto legacy = co_await configuration_.database->asyncRead(std::move(readLegacy));
    auto last = [&account, &journal, &legacy](EngineState& engine) {
        return engine.writer->last(*engine.container, journal, account.identity, legacy);
    };
    co_return co_await onEngineThread(std::move(last));
}

Task<std::optional<std::string>> FolderSyncEngine::fetchWork(const Account& account, bool apply) {
    auto begin = [&account](Database& db) {
        requireSyncedAccount(db, account.me());
        return SyncRecordStore::cursors(db, account.zone);
    };
    auto cursors = co_await configuration_.database->asyncWrite(begin);
    co_await repairOwnJournals(account);
    Reading reading;
    co_await readOwnZone(account, cursors, reading);
    const auto shared = co_await fetchSharedZones(account, reading);
    co_await applyFetched(account, shared, apply);
    co_return co_await tellReading(account, std::move(reading));
}

Task<void> FolderSyncEngine::repairOwnJournals(const Account& account) {
    // This device's own journals first: a batch of its own gone from the folder is written back, and a stray
    // file where it writes next is moved aside now, not read as its journal stuck.
    co_await lastWritten(account, account.journal());
    auto repair = [this, &account](EngineState& engine) {
        auto& container = *engine.container;
        std::vector<std::filesystem::path> moved;
        for (const auto& zone : container.reader().zones(account.me())) {
            try {
                // What lay at a key's name is logged as it is moved aside: no batch of this device's to notice.
                engine.writer->repairKeys(container, zone, account.identity);
            } catch (const CloudError& error) {
                folderEngineLogger().info("the keys of " + zone.zoneName + " are left as they are until the next pass: " +
                                          error.what());
            }
        }
        for (const auto& journal : engine.writer->journals()) {
            if (journal.author != account.me()) continue;
            if (journal.device != account.device) {
                // vyre-cloud's, which keeps its batches in this data folder too: it may not run again for long,
                // so what the folder lost of them (a removal) is written back here, as it keeps them now.
                try {
                    auto more = CloudJournalWriter(configuration_.dataFolder, configuration_.files, configuration_.clock)
                                    .repair(container, journal);
                    moved.insert(moved.end(), more.begin(), more.end());
                } catch (const CloudError& error) {
                    folderEngineLogger().info(std::string("a journal vyre-cloud writes is left as it is: ") + error.what());
                }
                continue;
            }
            // Also of a zone whose share this account left or was removed from: what it wrote inside its
            // span counts on, for readers that have not taken it yet too.
            try {
                auto more = engine.writer->repair(container, journal);
                const auto last = engine.writer->last(container, journal, account.identity);
                if (container.reader().hasBatchAfter(journal, last)) {
                    auto strays = container.settleJournal(journal, last, account.identity).movedAside;
                    more.insert(more.end(), strays.begin(), strays.end());
                }
                moved.insert(moved.end(), more.begin(), more.end());
            } catch (const CloudError& error) {
                folderEngineLogger().info(std::string("this device's journal is left as it is until its next send: ") +
                                          error.what());
            }
        }
        return moved;
    };
    noticeMovedAside(co_await onEngineThread(std::move(repair)));
}

CloudJournalReader::Policy FolderSyncEngine::readingPolicy() const {
    CloudJournalReader::Policy policy;
    policy.batchesPerRead = kBatchesPerRead;
    policy.byteBudget = configuration_.readBudget;
    policy.maximumJournalsPerAccount = configuration_.maximumJournalsPerAccount;
    policy.maximumKeptBytesPerAccount = configuration_.maximumKeptBytesPerAccount;
    return policy;
}

void FolderSyncEngine::takeIn(EngineState& engine, const CloudZoneID& zone, CloudJournalReader::RoundRead& round,
                              const std::function<bool(const std::string&)>& counts, Reading& reading) {
    for (const auto& taken : round.taken) engine.backoff.noteRead(engine.container->journalFolder(taken.journal), taken.read);
    for (auto& stop : round.stops) reading.stops.push_back(std::move(stop));
    for (const auto& stop : round.ignored) {
        if (!engine.ignored.insert({zone, stop.file.string()}).second) continue;
        folderEngineLogger().notice("ignored " + stop.file.string() + " of " + stop.journal.author +
                                    ", who takes no part in the share now: " + stop.detail);
    }
    reading.frozen.insert(reading.frozen.end(), round.frozen.begin(), round.frozen.end());
    for (const auto& [author, why] : round.unlisted) {
        folderEngineLogger().warning("cannot list the journals of " + author + " in " + zone.ownerName + "/" +
                                     zone.zoneName + ": " + why);
    }
    for (const auto& author : round.capped) {
        if (engine.capped.insert({zone, author}).second) {
            folderEngineLogger().warning("the account " + author + " wrote more to " + zone.ownerName + "/" +
                                         zone.zoneName + " than this device keeps of one account: its further "
                                         "batches are not read");
        }
        const std::pair<CloudZoneID, std::string> key{zone, author};
        if (counts(author) && std::find(reading.capped.begin(), reading.capped.end(), key) == reading.capped.end()) {
            reading.capped.push_back(key);
        }
    }
}

Task<void> FolderSyncEngine::readOwnZone(const Account& account, std::map<CloudJournalID, CloudJournalCursor>& cursors,
                                         Reading& reading) {
    for (;;) {
        // Only the account's own journals: nobody else writes its own zone.
        auto read = [this, &account, &cursors, &reading](EngineState& engine) {
            noteIgnored(engine, account.zone, {account.me()});
            auto round = engine.container->reader().readRound(
                {account.zone, {account.me()}, &cursors,
                 engine.container->keys().readingKeys(account.zone, account.identity), readingPolicy()});
            takeIn(engine, account.zone, round, [](const std::string&) { return true; }, reading);
            std::erase_if(round.taken, [](const auto& taken) { return !taken.moved(); });
            return round;
        };
        const auto round = co_await onEngineThread(read);
        if (round.taken.empty()) break;
        auto fold = [&round](Database& db) {
            for (const auto& taken : round.taken) {
                std::vector<CloudRecordVersion> versions;
                for (const auto& batch : taken.read.batches) {
                    auto more = CloudFold::versions(batch);
                    versions.insert(versions.end(), std::make_move_iterator(more.begin()),
                                    std::make_move_iterator(more.end()));
                }
                SyncRecordStore::fold(db, versions);
                SyncRecordStore::saveCursor(db, taken.journal, taken.read.cursor);
            }
        };
        co_await configuration_.database->asyncWrite(fold);
        for (const auto& taken : round.taken) cursors[taken.journal] = taken.read.cursor;
        if (!round.more) break;
    }
}

Task<void> FolderSyncEngine::applyFetched(const Account& account, const SharedFetch& shared, bool apply) {
    // The shares go on the roots' metadata once the roots are rows here. A shared Space's rows that came back
    // without their zone (a reseed) are put back in it first, so its versions reach them.
    auto applyChanges = [&account, &shared, apply](Database& db) {
        std::vector<SyncRecordStore::Outgoing> moved;
        if (apply) moved = SyncRecordStore::placeInOwnZones(db, account.me(), account.zone.zoneName);
        const auto report = apply ? SyncRecordStore::applyServerChanges(db, account.me(), account.zone.zoneName)
                                  : SyncRecordStore::ApplyReport{};
        for (const auto& [root, archive] : shared.columns) SyncRecordStore::setShare(db, root, archive);
        return std::pair{report, std::move(moved)};
    };
    auto [report, moved] = co_await configuration_.database->asyncWrite(applyChanges);
    co_await writeMoves(account, std::move(moved));
    if (report.waiting > 0) {
        folderEngineLogger().info(std::to_string(report.waiting) + " fetched records wait for their parents");
    }
    if (report.misplaced > 0) {
        if (auto delegate = delegate_.lock()) delegate->syncNoticed(misplacedMessage(report.misplaced, report.firstMisplaced));
    }
}

Task<std::optional<std::string>> FolderSyncEngine::tellReading(const Account& account, Reading reading) {
    for (const auto& journal : reading.frozen) {
        if (!(*main_)->frozenNoticed.insert(journal).second) continue;
        if (auto delegate = delegate_.lock()) delegate->syncNoticed(frozenMessage(journal, journal.author == account.me()));
    }
    auto judge = [this, stops = std::move(reading.stops)](EngineState& engine) mutable {
        return engine.stopped.pass(std::move(stops), configuration_.stuckFileGrace);
    };
    const auto stuck = co_await onEngineThread(std::move(judge));
    std::optional<std::string> problem;
    if (!stuck.empty()) {
        problem = stuckMessage(stuck);
    } else if (!reading.capped.empty()) {
        const auto& [zone, author] = reading.capped.front();
        problem = cappedMessage(zone, author, configuration_.maximumKeptBytesPerAccount);
    }
    readingProblem_ = std::move(problem);
    publishProblem();
    co_return readingProblem_;
}

void FolderSyncEngine::noteIgnored(EngineState& engine, const CloudZoneID& zone, const std::vector<std::string>& readers) {
    for (const auto& author : engine.container->reader().authors(zone)) {
        if (std::find(readers.begin(), readers.end(), author) != readers.end()) continue;
        if (!engine.ignored.insert({zone, author}).second) continue;
        folderEngineLogger().notice("ignored the files of the account " + author + " in " + zone.ownerName + "/" +
                                    zone.zoneName + ": it takes no part in that zone");
    }
}

Task<std::vector<CloudBatch>> FolderSyncEngine::appendTo(const Account& account, const CloudJournalID& journal,
                                                         std::vector<CloudRecordEntry> entries) {
    auto& database = *configuration_.database;
    auto readOwnCursor = [&journal](Database& db) {
        const auto cursors = SyncRecordStore::cursors(db, journal.zone);
        const auto own = cursors.find(journal);
        return own == cursors.end() ? CloudJournalCursor{} : own->second;
    };
    const auto ownRead = co_await database.asyncRead(std::move(readOwnCursor));
    const CloudJournalCursor before = co_await lastWritten(account, journal);
    std::vector<CloudBatch> written;
    try {
        auto write = [&account, &journal, &entries](EngineState& engine) {
            // The keys it keeps of its zone come back first: finding none, an owner makes one for itself alone,
            // which its zone's participants never get.
            auto moved = engine.writer->repairKeys(*engine.container, journal.zone, account.identity);
            auto batches = engine.writer->append(*engine.container, journal, entries, account.identity, &moved);
            return std::pair{std::move(batches), std::move(moved)};
        };
        auto [batches, moved] = co_await onEngineThread(std::move(write));
        noticeMovedAside(moved);
        written = std::move(batches);
    } catch (const CloudError& error) {
        if (error.code() == CloudError::Code::quotaExceeded && !std::exchange((*main_)->quotaExceeded, true)) {
            if (auto delegate = delegate_.lock()) delegate->storageQuotaChanged(true);
        }
        throw;
    }
    if (std::exchange((*main_)->quotaExceeded, false)) {
        if (auto delegate = delegate_.lock()) delegate->storageQuotaChanged(false);
    }
    // Folded here already: the reading of the own journal moves on unless it was behind. A zone folded
    // whole reads its own batches like any other's, into what it keeps.
    if (journal.zone == account.zone && ownRead == before && !written.empty()) {
        const CloudJournalCursor after{written.back().header.sequence, written.back().hash, false};
        auto remember = [&journal, &after](Database& db) { SyncRecordStore::saveCursor(db, journal, after); };
        co_await database.asyncWrite(remember);
    }
    co_return written;
}

Task<void> FolderSyncEngine::writeMoves(const Account& account, std::vector<SyncRecordStore::Outgoing> moved) {
    if (moved.empty()) co_return;
    auto& database = *configuration_.database;
    // Gone from the default zone: other devices take the deletion for a move while the new zone holds the record.
    auto stamp = [&moved](Database& db) {
        auto clock = SyncRecordStore::clock(db);
        for (auto& out : moved) {
            clock = nextStamp(clock);
            out.entry.lamport = clock;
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
    std::vector<SyncRecordStore::Outgoing> reverted;
    bool refusedHeld = false;
    std::vector<std::pair<SyncRecordStore::Outgoing, CloudShareRules::Verdict>> heldBack;
    for (auto& pending : byZone) {
        const CloudZoneID& zone = pending.first;
        auto& outgoing = pending.second;
        const CloudJournalID journal{zone, account.me(), account.device};
        if (zone.ownerName != account.me()) {
            // Judged as every reader will judge it, by what this device keeps of the zone, before it is written.
            const std::int64_t next = (co_await lastWritten(account, journal)).sequence + 1;
            auto judge = [&zone, &journal, next, &outgoing](Database& db) {
                std::vector<CloudRecordEntry> entries;
                for (const auto& out : outgoing) entries.push_back(out.entry);
                auto verdicts = SyncRecordStore::judge(db, zone, journal, next, entries);
                std::vector<bool> held;
                for (const auto& out : outgoing) held.push_back(SyncRecordStore::visibleVersion(db, {out.entry.recordName, zone}).has_value());
                return std::pair{std::move(verdicts), std::move(held)};
            };
            const auto [verdicts, held] = co_await database.asyncRead(std::move(judge));
            std::vector<SyncRecordStore::Outgoing> allowed;
            for (std::size_t i = 0; i < outgoing.size(); ++i) {
                using Verdict = CloudShareRules::Verdict;
                const bool deletion = outgoing[i].entry.kind == CloudRecordEntry::Kind::deletion;
                if (verdicts[i] == Verdict::counts) {
                    allowed.push_back(std::move(outgoing[i]));
                } else if (deletion && !held[i]) {
                    // Deleted, and never in the zone: settled here, nothing is lost.
                    reverted.push_back(std::move(outgoing[i]));
                } else if (deletion || verdicts[i] == Verdict::readOnly) {
                    // The record comes back as the zone has it: the share lets this account only read it, or not
                    // delete it.
                    refusedHeld = true;
                    reverted.push_back(std::move(outgoing[i]));
                } else {
                    // Kept here, and sent once the share allows it: nothing made here is lost.
                    heldBack.emplace_back(std::move(outgoing[i]), verdicts[i]);
                }
            }
            outgoing = std::move(allowed);
        }
        if (outgoing.empty()) continue;
        std::vector<CloudRecordEntry> entries;
        for (const auto& out : outgoing) entries.push_back(out.entry);
        const auto written = co_await appendTo(account, journal, std::move(entries));
        auto confirm = [&](Database& db) { SyncRecordStore::confirmSent(db, outgoing, written, account.me()); };
        co_await database.asyncWrite(confirm);
    }
    if (!reverted.empty()) {
        auto revert = [&](Database& db) { SyncRecordStore::revertRefused(db, reverted); };
        co_await database.asyncWrite(revert);
    }
    for (const auto& [out, verdict] : heldBack) {
        if (!(*main_)->refusalsLogged.insert({out.entry.recordName, verdict}).second) continue;
        folderEngineLogger().warning("kept the change of " + out.entry.recordName + " in " + out.zone.ownerName + "/" +
                                     out.zone.zoneName + " here unsent: " + refusalReason(verdict));
    }
    if (!heldBack.empty()) {
        const auto verdict = heldBack.front().second;
        if (verdict == CloudShareRules::Verdict::readOnly) throw CloudError::readOnlyShare();
        throw CloudError(CloudError::Code::permissionFailure,
                         std::to_string(heldBack.size()) + (heldBack.size() == 1 ? " change" : " changes") +
                             " to a shared Space could not be sent: " + refusalReason(verdict) +
                             " They stay on this device and are sent once its share allows them.");
    }
    if (refusedHeld) throw CloudError::readOnlyShare();
}

Task<FolderSyncEngine::SharedFetch> FolderSyncEngine::fetchSharedZones(const Account& account, Reading& reading) {
    auto readAccepted = [](Database& db) { return acceptedShares(db); };
    const auto accepted = co_await configuration_.database->asyncRead(std::move(readAccepted));
    auto listZones = [&account, &accepted](EngineState& engine) {
        auto zones = otherZonesOf(engine.container->reader(), account.zone);
        for (const auto& share : accepted) zones.push_back(share.zone);
        return zones;
    };
    const auto zones = co_await onEngineThread(std::move(listZones));
    SharedFetch fetched;
    for (const auto& zone : zones) co_await fetchSharedZone(account, zone, reading, fetched);
    co_return fetched;
}

// What a shared zone's fold keeps between passes, as its rounds of reading start from it.
struct FolderSyncEngine::KeptZone {
    std::map<CloudJournalID, CloudJournalCursor> cursors;
    bool refold = false;
    std::map<std::string, std::int64_t> bytes;
    std::vector<SyncRecordStore::ZoneParticipant> participants;
};

Task<void> FolderSyncEngine::fetchSharedZone(const Account& account, const CloudZoneID& zone, Reading& reading,
                                             SharedFetch& fetched) {
    auto& database = *configuration_.database;
    bool suppliedOnce = false;
    std::set<std::string> grown;  // accounts whose batches this pass folded: only their kept bytes grew
    for (;;) {
        auto readKept = [zone](Database& db) {
            return KeptZone{SyncRecordStore::keptCursors(db, zone), SyncRecordStore::needsRefold(db, zone),
                            SyncRecordStore::keptBytes(db, zone), SyncRecordStore::zoneParticipants(db, zone)};
        };
        const auto kept = co_await database.asyncRead(std::move(readKept));
        auto read = [this, &account, &zone, &kept, &reading](EngineState& engine) {
            return readSharedRound(engine, account, zone, kept, reading);
        };
        auto round = co_await onEngineThread(std::move(read));
        if (round.taken.empty() && !kept.refold) break;
        std::vector<CloudBatch> batches;
        std::vector<std::pair<CloudJournalID, CloudJournalCursor>> after;
        for (auto& taken : round.taken) {
            for (auto& batch : taken.read.batches) {
                if (batch.header.journal.author != zone.ownerName) grown.insert(batch.header.journal.author);
                batches.push_back(std::move(batch));
            }
            after.emplace_back(taken.journal, taken.read.cursor);
        }
        auto fold = [&](Database& db) { return SyncRecordStore::foldSharedZone(db, zone, batches, after, account.me()); };
        const auto folded = co_await database.asyncWrite(fold);
        if (folded.gone) break;
        std::size_t supplied = 0;
        if (!folded.needsFields.empty() && !suppliedOnce) {
            suppliedOnce = true;
            supplied = co_await supplyFields(account, zone, folded.needsFields);
        }
        // A new share's columns wait for the last round of the zone.
        std::erase_if(fetched.columns, [&](const auto& column) {
            return std::any_of(folded.shareColumns.begin(), folded.shareColumns.end(),
                               [&](const auto& each) { return each.first == column.first; });
        });
        fetched.columns.insert(fetched.columns.end(), folded.shareColumns.begin(), folded.shareColumns.end());
        const auto accounts = [](const std::vector<SyncRecordStore::ZoneParticipant>& participants) {
            std::vector<std::string> names;
            for (const auto& each : participants) names.push_back(each.account);
            return names;
        };
        // On while a round was cut short, fields came back, or the shares name someone new to read.
        if (!round.more && supplied == 0 && accounts(folded.participants) == accounts(kept.participants)) break;
    }
    co_await noteSharedBounds(zone, grown, reading);
}

CloudJournalReader::RoundRead FolderSyncEngine::readSharedRound(EngineState& engine, const Account& account,
                                                                const CloudZoneID& zone, const KeptZone& kept,
                                                                Reading& reading) {
    // Only what follows the kept cursors is read, the owner's journals first, then those of whom the zone's
    // shares list: a batch read once is never read again, and one that does not follow it (rewritten under its
    // sequence) freezes its journal. A journal that cannot be read stops only itself, and so does an author
    // whose journals cannot be listed.
    auto policy = readingPolicy();
    policy.keptBytes = kept.bytes;
    // Whose trouble is the user's: the owner's, this account's and the active participants'.
    policy.counts = [&](const std::string& author) {
        if (author == zone.ownerName || author == account.me()) return true;
        return std::any_of(kept.participants.begin(), kept.participants.end(),
                           [&](const auto& each) { return each.account == author && each.active; });
    };
    policy.unlistedAuthorsAreLeftOut = true;
    std::vector<std::string> authors{zone.ownerName};
    for (const auto& each : kept.participants) authors.push_back(each.account);
    auto round = engine.container->reader().readRound(
        {zone, std::move(authors), &kept.cursors, engine.container->keys().readingKeys(zone, account.identity), policy});
    takeIn(engine, zone, round, policy.counts, reading);
    std::erase_if(round.taken, [](const auto& taken) { return !taken.moved(); });
    return round;
}

Task<void> FolderSyncEngine::noteSharedBounds(const CloudZoneID& zone, const std::set<std::string>& grown,
                                              Reading& reading) {
    // An account that went past its bound in this pass is said now, not at the next.
    auto readBound = [zone, &grown](Database& db) {
        return std::pair{SyncRecordStore::keptBytes(db, zone, &grown), SyncRecordStore::zoneParticipants(db, zone)};
    };
    const auto [bytes, participants] = co_await configuration_.database->asyncRead(std::move(readBound));
    auto noteOthers = [this, &zone, &participants = participants](EngineState& engine) {
        std::vector<std::string> readers{zone.ownerName};
        for (const auto& each : participants) readers.push_back(each.account);
        noteIgnored(engine, zone, readers);
    };
    co_await onEngineThread(std::move(noteOthers));
    for (const auto& each : participants) {
        const auto size = bytes.find(each.account);
        if (!each.active || size == bytes.end() || size->second <= configuration_.maximumKeptBytesPerAccount) continue;
        const std::pair<CloudZoneID, std::string> key{zone, each.account};
        if (std::find(reading.capped.begin(), reading.capped.end(), key) == reading.capped.end()) reading.capped.push_back(key);
    }
}

Task<std::size_t> FolderSyncEngine::supplyFields(const Account& account, const CloudZoneID& zone,
                                                 const std::vector<SyncRecordStore::KeptBatch>& wanted) {
    // Fields given up once their version was hidden, wanted again: read from the batches folded before.
    auto reread = [&account, &zone, &wanted](EngineState& engine) {
        std::vector<CloudBatch> batches;
        const auto keys = engine.container->keys().readingKeys(zone, account.identity);
        for (const auto& each : wanted) {
            auto again = engine.container->reader().read(each.journal, each.after, keys, 1);
            if (!again.batches.empty() && again.batches.front().hash == each.hash) {
                batches.push_back(std::move(again.batches.front()));
            } else {
                folderEngineLogger().warning("cannot read batch " + std::to_string(each.sequence) + " of " +
                                             account.layout.path(CloudContainerLayout::journal(each.journal)).string() +
                                             " again: what it holds stays out until it can be");
            }
        }
        return batches;
    };
    const auto batches = co_await onEngineThread(std::move(reread));
    auto supply = [&](Database& db) { return SyncRecordStore::supplyFields(db, zone, batches); };
    co_return co_await configuration_.database->asyncWrite(supply);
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
        const auto shares = acceptedShares(db);
        return std::any_of(shares.begin(), shares.end(), [&](const AcceptedShare& share) { return share.zone == id.zone; });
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

// What a share operation holds while it runs: the engine, its turn, the activity it raises, the account it
// writes as.
struct FolderSyncEngine::ShareOperation {
    std::shared_ptr<FolderSyncEngine> self;
    Gate::Held held;
    Activity activity;
    std::shared_ptr<const Account> account;
};

Task<std::unique_ptr<FolderSyncEngine::ShareOperation>> FolderSyncEngine::beginShareOperation() {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    co_await gate_->acquire();
    auto operation = std::unique_ptr<ShareOperation>(
        new ShareOperation{std::move(self), Gate::Held{*gate_}, Activity(*this), nullptr});
    auto load = [this](EngineState& engine) { return loadAccount(engine, true); };
    operation->account = co_await onEngineThread(std::move(load));
    co_return operation;
}

Task<std::optional<CloudZoneID>> FolderSyncEngine::zoneOfSpace(const Account& account, const SpaceRecord& space) {
    auto where = [&account, &space](Database& db) {
        requireSyncedAccount(db, account.me());
        return SyncRecordStore::zoneOf(db, kSpaceTable, space.id, account.me());
    };
    co_return co_await configuration_.database->asyncWrite(std::move(where));
}

Task<SyncEngineShare> FolderSyncEngine::share(SpaceRecord space, std::function<void(CloudShare&)> configure) {
    const auto operation = co_await beginShareOperation();
    const Account& account = *operation->account;
    auto& database = *configuration_.database;
    const std::string rootName = SyncedTables::recordName(kSpaceTable, space.id);
    const auto current = co_await zoneOfSpace(account, space);
    if (!current) throw CloudError(CloudError::Code::unknownItem, "The Space has not been synchronised yet.");
    if (current->ownerName != account.me()) {
        throw CloudError(CloudError::Code::permissionFailure, "Only the owner of a shared Space can share it.");
    }
    // A Space travels in a zone of its own once shared: its key is what participants get.
    const CloudZoneID zone = *current == account.zone ? CloudZoneID{account.me(), spaceZoneName(space.id)} : *current;
    auto move = [&](Database& db) { return SyncRecordStore::moveHierarchy(db, kSpaceTable, space.id, zone, account.me()); };
    auto moved = co_await database.asyncWrite(move);
    co_await sendWork(account);
    for (auto& out : moved) out.entry.movedTo = zone.zoneName;
    co_await writeMoves(account, std::move(moved));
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
    const auto operation = co_await beginShareOperation();
    const Account& account = *operation->account;
    auto& database = *configuration_.database;
    const std::string rootName = SyncedTables::recordName(kSpaceTable, space.id);
    const auto zone = co_await zoneOfSpace(account, space);
    if (!zone || zone->ownerName != account.me() || *zone == account.zone) {
        throw CloudError(CloudError::Code::invalidArguments, "The Space is not shared.");
    }
    // The share as this device has read it last: its participants' spans close at the batches read here.
    co_await fetchWork(account, true);
    auto stop = [&zone, &rootName](Database& db) -> std::optional<CloudRecordEntry> {
        const auto fold = SyncRecordStore::keptZone(db, *zone);
        for (auto share : fold.shares(*zone)) {
            if (share.rootRecordID.recordName != rootName || share.isStopped) continue;
            share.stop(fold.journalSequences(*zone), fold.journalHashes(*zone));
            return share.entry(nextStamp(std::max(SyncRecordStore::clock(db), fold.highestLamport())));
        }
        return std::nullopt;
    };
    const auto stopped = co_await database.asyncRead(std::move(stop));
    if (!stopped) throw CloudError(CloudError::Code::invalidArguments, "The Space is not shared.");
    // Written with the key the participants still read, so they learn of it; later batches are theirs no more.
    const CloudJournalID journal{*zone, account.me(), account.device};
    std::vector<CloudRecordEntry> entries{*stopped};
    co_await appendTo(account, journal, std::move(entries));
    auto rotate = [&account, &zone](EngineState& engine) {
        engine.container->keys().rotate(*zone, {}, account.identity);
        // Kept at once: the next batch is under it even if the folder loses it before the next pass.
        engine.writer->repairKeys(*engine.container, *zone, account.identity);
    };
    co_await onEngineThread(std::move(rotate));
    auto record = [&](Database& db) {
        SyncRecordStore::setShare(db, rootName, std::nullopt);
        SyncRecordStore::setState(db, "clock", std::to_string(stopped->lamport));
    };
    co_await database.asyncWrite(record);
}

Task<void> FolderSyncEngine::acceptShare(CloudShareMetadata metadata) {
    const auto operation = co_await beginShareOperation();
    const Account& account = *operation->account;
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
    struct Accepting {
        AcceptedShare joined;
        std::optional<CloudRecordEntry> acceptance;
    };
    // What the app hands over is checked against the share as the folder holds it.
    auto check = [&account, &metadata, &zone, clock, &containerIdentifier](EngineState& engine) {
        const auto fold = engine.container->fold(zone, account.identity);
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
        Accepting accepting{{zone, share->shareName, share->rootRecordID.recordName}, std::nullopt};
        if (folded.participantStatus != CloudShareAcceptance::accepted) {
            accepting.acceptance = CloudShare::acceptanceEntry(share->shareName, account.me(),
                                                               nextStamp(std::max(clock, fold.highestLamport())));
        }
        return accepting;
    };
    const auto accepting = co_await onEngineThread(std::move(check));
    if (accepting.acceptance) {
        const CloudJournalID journal{zone, account.me(), account.device};
        std::vector<CloudRecordEntry> entries{*accepting.acceptance};
        co_await appendTo(account, journal, std::move(entries));
    }
    auto record = [&accepting](Database& db) {
        auto shares = acceptedShares(db);
        std::erase_if(shares, [&](const AcceptedShare& each) { return each.zone == accepting.joined.zone; });
        shares.push_back(accepting.joined);
        setAcceptedShares(db, shares);
    };
    co_await database.asyncWrite(record);
    // The automatic look plans the zone's folders into the watch.
    if (running_) schedule(Kind::fetch, std::chrono::milliseconds(0));
}

}  // namespace vyre
