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
        SyncRecordStore::rejoinKeptShares(db, me);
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
std::vector<CloudZoneID> otherZonesOf(const CloudContainer& container, const CloudZoneID& own) {
    std::vector<CloudZoneID> zones;
    for (auto& zone : container.zones(own.ownerName)) {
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
CloudWatch::Plan watchedReaders(const CloudContainer& container, const CloudZoneID& own,
                                const std::map<CloudJournalID, CloudJournalCursor>& ownCursors, const SharedZones& shared) {
    CloudWatch::Plan plan;
    const auto below = [&container](const std::filesystem::path& path) { return path.lexically_relative(container.folder()); };
    // The account's zones: one made by another of its devices is seen as it comes.
    plan.folders.push_back(below(container.zoneFolder(own).parent_path()));
    const auto add = [&](const CloudZoneID& zone, const std::vector<std::string>& readers,
                         const std::map<CloudJournalID, CloudJournalCursor>& cursors) {
        const auto journals = container.zoneFolder(zone) / "journals";
        plan.folders.push_back(below(journals.parent_path()));
        plan.folders.push_back(below(journals));
        for (const auto& author : readers) {
            CloudWatch::Author watched{below(journals / author), {}};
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

// Whether a read found nothing after `from`: no batch, no stop, no failure.
bool isAtItsEnd(const CloudJournalRead& read, const CloudJournalCursor& from) {
    return read.cursor == from && !read.stop && !read.blocked && !read.failure;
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
    // Journals whose next batch could not be taken, by folder: automatic
    // work looks at them again only after a wait that doubles each time.
    struct Backoff {
        std::chrono::steady_clock::time_point next;
        std::chrono::seconds wait{0};
    };
    std::mutex backoffMutex;
    std::map<std::string, Backoff> backoff;  // by folder
    bool waits(const std::filesystem::path& journal) {
        std::lock_guard lock(backoffMutex);
        const auto found = backoff.find(journal.native());
        return found != backoff.end() && std::chrono::steady_clock::now() < found->second.next;
    }
    void noteRead(const std::filesystem::path& journal, const CloudJournalRead& read) {
        std::lock_guard lock(backoffMutex);
        if (!read.failure && !read.blocked) {
            backoff.erase(journal.native());
            return;
        }
        auto& entry = backoff[journal.native()];
        entry.wait = std::min<std::chrono::seconds>(std::max<std::chrono::seconds>(entry.wait * 2, std::chrono::seconds(30)),
                                                    std::chrono::hours(1));
        entry.next = std::chrono::steady_clock::now() + entry.wait;
    }
    // A change under the folder: its journals are looked at again at once.
    void forgetWaits(const std::filesystem::path& changed) {
        std::lock_guard lock(backoffMutex);
        const auto parent = changed.parent_path();
        std::erase_if(backoff, [&](const auto& each) {
            const std::filesystem::path folder(each.first);
            return changed == folder || parent == folder;
        });
    }
    std::unique_ptr<CloudJournalWriter> writer;
    // Logged once: accounts past their bound, and those whose files are ignored, by zone.
    std::set<std::pair<CloudZoneID, std::string>> capped;
    std::set<std::pair<CloudZoneID, std::string>> ignored;
    StoppedFiles stopped;  // the engine's thread
    // Main thread only.
    std::set<CloudJournalID> frozenNoticed;
    std::set<std::pair<std::string, CloudShareRules::Verdict>> refusalsLogged;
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
    if (!work_->writer) work_->writer = std::make_unique<CloudJournalWriter>(configuration_.dataFolder, configuration_.files);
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
    // Work asked for before the stop ends with its run; the next run asks anew.
    fetchScheduled_ = sendScheduled_ = false;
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
        // No walk here: the automatic work plans what the watch follows, and the watch takes it up on its own thread.
        std::filesystem::path root;
        auto make = [&self, &root, weak]() -> std::unique_ptr<CloudWatch> {
            const auto identity = CloudIdentity::load(self->configuration_.dataFolder / CloudIdentity::fileName);
            if (!identity) return nullptr;
            root = identity->containerPath();
            const auto& files = *self->configuration_.files;
            const auto zone = CloudContainer(identity->containerPath(), self->configuration_.containerIdentifier,
                                             self->configuration_.files)
                                  .zoneFolder({identity->userRecordName(), self->configuration_.zoneName});
            // The zone's folder made now (in a container that is there), so
            // the first batch of another device is seen as it arrives.
            if (files.probe(identity->containerPath(), true) == 0) {
                try {
                    files.makeFolders(zone / "journals", 0755);
                } catch (const std::system_error&) {
                }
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
            self->work_->watch = std::move(watch);
            // Planned before the watch was in place; the next look plans it anew.
            const auto& planned = self->work_->planned;
            if (self->work_->watch && planned && planned->first == root) self->work_->watch->watch(planned->second);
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
        auto listZones = [&account] { return otherZonesOf(*account->container, account->zone); };
        auto ownZones = co_await onEngineThread(std::move(listZones));
        auto readShared = [&ownZones](Database& db) { return sharedZones(db, ownZones); };
        auto shared = co_await configuration_.database->asyncRead(std::move(readShared));
        work_->follow(account->container->folder(), watchedReaders(*account->container, account->zone, cursors, shared));
        auto anyNew = [this, &account, &cursors = cursors, &shared] {
            const auto look = [&](const CloudZoneID& zone, const std::vector<std::string>& authors,
                                  const std::map<CloudJournalID, CloudJournalCursor>& known) {
                for (const auto& author : authors) {
                    for (const auto& journal : account->container->journalsToRead(
                             zone, author, known, configuration_.maximumJournalsPerAccount)) {
                        // A batch that could not be taken is looked at again after a while, not every rescan.
                        if (work_->waits(account->container->journalFolder(journal))) continue;
                        const auto found = known.find(journal);
                        if (account->container->hasBatchAfter(journal, found == known.end() ? CloudJournalCursor{}
                                                                                            : found->second)) {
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
    auto load = [this, kind] { return loadAccount(kind != Kind::fetch); };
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
    auto listZones = [&account] { return otherZonesOf(*account.container, account.zone); };
    const auto ownZones = co_await onEngineThread(std::move(listZones));
    auto read = [&account, &ownZones](Database& db) {
        return std::pair{SyncRecordStore::cursors(db, account.zone), sharedZones(db, ownZones)};
    };
    const auto [cursors, shared] = co_await configuration_.database->asyncRead(std::move(read));
    work_->follow(account.container->folder(), watchedReaders(*account.container, account.zone, cursors, shared));
}

Task<CloudJournalCursor> FolderSyncEngine::lastWritten(const Account& account, const CloudJournalID& journal) {
    // What an older engine remembered of the journal, for a writer that keeps nothing of it yet.
    auto readLegacy = [&journal](Database& db) { return appendCursor(db, journal); };
    const auto legacy = co_await configuration_.database->asyncRead(std::move(readLegacy));
    auto last = [this, &account, &journal, &legacy] {
        return work_->writer->last(*account.container, journal, account.identity, legacy);
    };
    co_return co_await onEngineThread(std::move(last));
}

Task<std::optional<std::string>> FolderSyncEngine::fetchWork(const Account& account, bool apply) {
    auto& database = *configuration_.database;
    auto begin = [&account](Database& db) {
        requireSyncedAccount(db, account.me());
        return SyncRecordStore::cursors(db, account.zone);
    };
    auto cursors = co_await database.asyncWrite(begin);
    // This device's own journals first: a batch of its own gone from the folder is written back, and a stray
    // file where it writes next is moved aside now, not read as its journal stuck.
    co_await lastWritten(account, account.journal());
    auto repair = [this, &account] {
        std::vector<std::filesystem::path> moved;
        for (const auto& zone : account.container->zones(account.me())) {
            try {
                // What lay at a key's name is logged as it is moved aside: no batch of this device's to notice.
                work_->writer->repairKeys(*account.container, zone, account.identity);
            } catch (const CloudError& error) {
                folderEngineLogger().info("the keys of " + zone.zoneName + " are left as they are until the next pass: " +
                                          error.what());
            }
        }
        for (const auto& journal : work_->writer->journals()) {
            if (journal.author != account.me()) continue;
            if (journal.device != account.device) {
                // vyre-cloud's, which keeps its batches in this data folder too: it may not run again for long,
                // so what the folder lost of them (a removal) is written back here, as it keeps them now.
                try {
                    auto more = CloudJournalWriter(configuration_.dataFolder, configuration_.files)
                                    .repair(*account.container, journal);
                    moved.insert(moved.end(), more.begin(), more.end());
                } catch (const CloudError& error) {
                    folderEngineLogger().info(std::string("a journal vyre-cloud writes is left as it is: ") + error.what());
                }
                continue;
            }
            // Also of a zone whose share this account left or was removed from: what it wrote inside its
            // span counts on, for readers that have not taken it yet too.
            try {
                auto more = work_->writer->repair(*account.container, journal);
                const auto last = work_->writer->last(*account.container, journal, account.identity);
                if (account.container->hasBatchAfter(journal, last)) {
                    auto strays = account.container->settleJournal(journal, last, account.identity).movedAside;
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
    Reading reading;
    for (;;) {
        struct Read {
            CloudJournalID journal;
            CloudJournalRead read;
        };
        struct Round {
            std::vector<Read> reads;
            bool more = false;
        };
        // Only the account's own journals: nobody else writes its own zone.
        auto readJournals = [this, &account, &cursors = cursors, &reading] {
            Round round;
            noteIgnored(*account.container, account.zone, {account.me()});
            const auto keys = [&account](std::string_view keyID) {
                return account.container->readingKey(account.zone, keyID, account.identity);
            };
            std::size_t budget = configuration_.readBudget;
            for (const auto& journal : account.container->journalsToRead(account.zone, account.me(), cursors,
                                                                          configuration_.maximumJournalsPerAccount)) {
                const auto found = cursors.find(journal);
                const CloudJournalCursor from = found == cursors.end() ? CloudJournalCursor{} : found->second;
                if (from.frozen) reading.frozen.push_back(journal);
                if (budget == 0) {
                    // Another round only for a journal with more to read.
                    if (!account.container->hasBatchAfter(journal, from)) continue;
                    round.more = true;
                    break;
                }
                // Read at once: a look at the next name is all a journal with nothing new costs.
                auto read = account.container->read(journal, from, keys, kBatchesPerRead, budget);
                if (isAtItsEnd(read, from)) continue;
                work_->noteRead(account.container->journalFolder(journal), read);
                if (read.stop) reading.stops.push_back(std::move(*read.stop));
                budget -= std::min(budget, read.bytes);
                // Cut short by the count or the budget: the journal may go on.
                round.more = round.more || (!read.blocked && !read.cursor.frozen &&
                                            (read.batches.size() == kBatchesPerRead || budget == 0));
                if (read.cursor != from) round.reads.push_back({journal, std::move(read)});
            }
            return round;
        };
        const auto round = co_await onEngineThread(readJournals);
        if (round.reads.empty()) break;
        auto fold = [&round](Database& db) {
            for (const auto& [journal, read] : round.reads) {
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
        for (const auto& [journal, read] : round.reads) cursors[journal] = read.cursor;
        if (!round.more) break;
    }
    const auto shared = co_await fetchSharedZones(account, reading);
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
    auto [report, moved] = co_await database.asyncWrite(applyChanges);
    co_await writeMoves(account, std::move(moved));
    if (report.waiting > 0) {
        folderEngineLogger().info(std::to_string(report.waiting) + " fetched records wait for their parents");
    }
    if (report.misplaced > 0) {
        if (auto delegate = delegate_.lock()) delegate->syncNoticed(misplacedMessage(report.misplaced, report.firstMisplaced));
    }
    for (const auto& journal : reading.frozen) {
        if (!work_->frozenNoticed.insert(journal).second) continue;
        if (auto delegate = delegate_.lock()) delegate->syncNoticed(frozenMessage(journal, journal.author == account.me()));
    }
    auto judge = [this, stops = std::move(reading.stops)]() mutable {
        return work_->stopped.pass(std::move(stops), configuration_.stuckFileGrace);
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

void FolderSyncEngine::noteIgnored(const CloudContainer& container, const CloudZoneID& zone,
                                   const std::vector<std::string>& readers) {
    for (const auto& author : container.authors(zone)) {
        if (std::find(readers.begin(), readers.end(), author) != readers.end()) continue;
        if (!work_->ignored.insert({zone, author}).second) continue;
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
        auto write = [this, &account, &journal, &entries] {
            // The keys it keeps of its zone come back first: finding none, an owner makes one for itself alone,
            // which its zone's participants never get.
            auto moved = work_->writer->repairKeys(*account.container, journal.zone, account.identity);
            auto batches = work_->writer->append(*account.container, journal, entries, account.identity, &moved);
            return std::pair{std::move(batches), std::move(moved)};
        };
        auto [batches, moved] = co_await onEngineThread(std::move(write));
        noticeMovedAside(moved);
        written = std::move(batches);
    } catch (const CloudError& error) {
        if (error.code() == CloudError::Code::quotaExceeded && !work_->quotaExceeded.exchange(true)) {
            if (auto delegate = delegate_.lock()) delegate->storageQuotaChanged(true);
        }
        throw;
    }
    if (work_->quotaExceeded.exchange(false)) {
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
        if (!work_->refusalsLogged.insert({out.entry.recordName, verdict}).second) continue;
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
        bool suppliedOnce = false;
        std::set<std::string> grown;  // accounts whose batches this pass folded: only their kept bytes grew
        for (;;) {
            struct Kept {
                std::map<CloudJournalID, CloudJournalCursor> cursors;
                bool refold = false;
                std::map<std::string, std::int64_t> bytes;
                std::vector<SyncRecordStore::ZoneParticipant> participants;
            };
            auto readKept = [zone](Database& db) {
                return Kept{SyncRecordStore::keptCursors(db, zone), SyncRecordStore::needsRefold(db, zone),
                            SyncRecordStore::keptBytes(db, zone), SyncRecordStore::zoneParticipants(db, zone)};
            };
            const auto kept = co_await database.asyncRead(std::move(readKept));
            // Whose trouble is the user's: the owner's, this account's and the active participants'.
            const auto counts = [&](const std::string& author) {
                if (author == zone.ownerName || author == account.me()) return true;
                return std::any_of(kept.participants.begin(), kept.participants.end(),
                                   [&](const auto& each) { return each.account == author && each.active; });
            };
            struct ZoneRead {
                std::vector<CloudBatch> batches;
                std::vector<std::pair<CloudJournalID, CloudJournalCursor>> after;
                bool more = false;
            };
            // Only what follows the kept cursors is read, the owner's journals first, then those of whom
            // the zone's shares list: a batch read once is never read again, and one that does not follow it
            // (rewritten under its sequence) freezes its journal. A journal that cannot be read stops only itself.
            auto readZone = [this, &account, &zone, &kept, &counts, &reading] {
                ZoneRead zoneRead;
                const auto keys = [&](std::string_view keyID) { return account.container->readingKey(zone, keyID, account.identity); };
                std::vector<std::string> authors{zone.ownerName};
                for (const auto& each : kept.participants) authors.push_back(each.account);
                std::size_t budget = configuration_.readBudget;
                for (const auto& author : authors) {
                    const bool other = author != zone.ownerName;
                    const auto bytes = kept.bytes.find(author);
                    const bool full = other && bytes != kept.bytes.end() &&
                                      bytes->second > configuration_.maximumKeptBytesPerAccount;
                    std::vector<CloudJournalID> journals;
                    try {
                        journals = account.container->journalsToRead(zone, author, kept.cursors,
                                                                     configuration_.maximumJournalsPerAccount);
                    } catch (const CloudError& error) {
                        folderEngineLogger().warning("cannot list the journals of " + author + " in " + zone.ownerName +
                                                     "/" + zone.zoneName + ": " + error.what());
                        continue;
                    }
                    std::size_t verified = 0;
                    for (const auto& journal : journals) {
                        const auto found = kept.cursors.find(journal);
                        if (found != kept.cursors.end() && found->second.sequence > 0) ++verified;
                    }
                    bool capped = full;
                    for (const auto& journal : journals) {
                        const auto found = kept.cursors.find(journal);
                        CloudJournalCursor cursor = found == kept.cursors.end() ? CloudJournalCursor{} : found->second;
                        if (cursor.frozen && counts(author)) reading.frozen.push_back(journal);
                        // What an account writes is kept only up to a bound, its journals too; the owner's always is.
                        const bool bounded =
                            full || (other && cursor.sequence == 0 && verified >= configuration_.maximumJournalsPerAccount);
                        if (bounded || budget == 0) {
                            if (!account.container->hasBatchAfter(journal, cursor)) continue;
                            if (bounded) {
                                capped = true;
                                continue;
                            }
                            zoneRead.more = true;
                            return zoneRead;
                        }
                        auto read = account.container->read(journal, cursor, keys, kBatchesPerRead, budget);
                        if (isAtItsEnd(read, cursor)) continue;
                        work_->noteRead(account.container->journalFolder(journal), read);
                        if (read.stop) {
                            if (counts(author)) {
                                reading.stops.push_back(std::move(*read.stop));
                            } else if (work_->ignored.insert({zone, read.stop->file.string()}).second) {
                                folderEngineLogger().notice("ignored " + read.stop->file.string() + " of " + author +
                                                            ", who takes no part in the share now: " + read.stop->detail);
                            }
                        }
                        budget -= std::min(budget, read.bytes);
                        if (read.cursor == cursor) continue;
                        if (cursor.sequence == 0) ++verified;
                        // Cut short by the count or the budget: the journal may go on.
                        zoneRead.more = zoneRead.more || (!read.blocked && !read.cursor.frozen &&
                                                          (read.batches.size() == kBatchesPerRead || budget == 0));
                        for (auto& batch : read.batches) zoneRead.batches.push_back(std::move(batch));
                        zoneRead.after.emplace_back(journal, read.cursor);
                    }
                    if (!capped) continue;
                    if (work_->capped.insert({zone, author}).second) {
                        folderEngineLogger().warning("the account " + author + " wrote more to " + zone.ownerName + "/" +
                                                     zone.zoneName + " than this device keeps of one account: its "
                                                     "further batches are not read");
                    }
                    const std::pair<CloudZoneID, std::string> key{zone, author};
                    if (counts(author) && std::find(reading.capped.begin(), reading.capped.end(), key) == reading.capped.end()) {
                        reading.capped.push_back(key);
                    }
                }
                return zoneRead;
            };
            auto read = co_await onEngineThread(std::move(readZone));
            if (read.after.empty() && !kept.refold) break;
            for (const auto& batch : read.batches) {
                if (batch.header.journal.author != zone.ownerName) grown.insert(batch.header.journal.author);
            }
            auto fold = [&](Database& db) { return SyncRecordStore::foldSharedZone(db, zone, read.batches, read.after, account.me()); };
            auto folded = co_await database.asyncWrite(fold);
            if (folded.gone) break;
            std::size_t supplied = 0;
            if (!folded.needsFields.empty() && !suppliedOnce) {
                // Fields given up once their version was hidden, wanted again: read from the batches folded before.
                suppliedOnce = true;
                auto reread = [&account, &zone, &folded] {
                    std::vector<CloudBatch> batches;
                    const auto keys = [&](std::string_view keyID) { return account.container->readingKey(zone, keyID, account.identity); };
                    for (const auto& wanted : folded.needsFields) {
                        auto again = account.container->read(wanted.journal, wanted.after, keys, 1);
                        if (!again.batches.empty() && again.batches.front().hash == wanted.hash) {
                            batches.push_back(std::move(again.batches.front()));
                        } else {
                            folderEngineLogger().warning("cannot read batch " + std::to_string(wanted.sequence) + " of " +
                                                         account.container->journalFolder(wanted.journal).string() +
                                                         " again: what it holds stays out until it can be");
                        }
                    }
                    return batches;
                };
                const auto batches = co_await onEngineThread(std::move(reread));
                auto supply = [&](Database& db) { return SyncRecordStore::supplyFields(db, zone, batches); };
                supplied = co_await database.asyncWrite(supply);
            }
            // A new share's columns wait for the last round of the zone.
            std::erase_if(fetched.columns, [&](const auto& column) {
                return std::any_of(folded.shareColumns.begin(), folded.shareColumns.end(),
                                   [&](const auto& each) { return each.first == column.first; });
            });
            fetched.columns.insert(fetched.columns.end(), folded.shareColumns.begin(), folded.shareColumns.end());
            std::vector<std::string> before;
            for (const auto& each : kept.participants) before.push_back(each.account);
            std::vector<std::string> now;
            for (const auto& each : folded.participants) now.push_back(each.account);
            // On while a round was cut short, fields came back, or the shares name someone new to read.
            if (!read.more && supplied == 0 && now == before) break;
        }
        // An account that went past its bound in this pass is said now, not at the next.
        auto readBound = [zone, &grown](Database& db) {
            return std::pair{SyncRecordStore::keptBytes(db, zone, &grown), SyncRecordStore::zoneParticipants(db, zone)};
        };
        const auto [bytes, participants] = co_await database.asyncRead(std::move(readBound));
        auto noteOthers = [this, &account, &zone, &participants = participants] {
            std::vector<std::string> readers{zone.ownerName};
            for (const auto& each : participants) readers.push_back(each.account);
            noteIgnored(*account.container, zone, readers);
        };
        co_await onEngineThread(std::move(noteOthers));
        for (const auto& each : participants) {
            const auto size = bytes.find(each.account);
            if (!each.active || size == bytes.end() || size->second <= configuration_.maximumKeptBytesPerAccount) continue;
            const std::pair<CloudZoneID, std::string> key{zone, each.account};
            if (std::find(reading.capped.begin(), reading.capped.end(), key) == reading.capped.end()) reading.capped.push_back(key);
        }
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
        SyncRecordStore::keepAcceptedShares(db, SyncRecordStore::state(db, kSyncedAccount).value_or(""));
        SyncRecordStore::deleteLocalData(db);
        setAcceptedShares(db, {});
        // What is here from now on is the current account's.
        if (current.empty()) {
            SyncRecordStore::removeState(db, kSyncedAccount);
        } else {
            SyncRecordStore::setState(db, kSyncedAccount, current);
            SyncRecordStore::rejoinKeptShares(db, current);
        }
    };
    co_await configuration_.database->asyncWrite(erase);
}

Task<bool> FolderSyncEngine::remembersAccount() {
    auto remembered = [](Database& db) {
        return !SyncRecordStore::state(db, kSyncedAccount).value_or("").empty() ||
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
    const auto zone = co_await database.asyncWrite(std::move(where));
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
    auto rotate = [this, &account, &zone] {
        account.container->rotateZoneKey(*zone, {}, account.identity);
        // Kept at once: the next batch is under it even if the folder loses it before the next pass.
        work_->writer->repairKeys(*account.container, *zone, account.identity);
    };
    co_await onEngineThread(std::move(rotate));
    auto record = [&](Database& db) {
        SyncRecordStore::setShare(db, rootName, std::nullopt);
        SyncRecordStore::setState(db, "clock", std::to_string(stopped->lamport));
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
    struct Accepting {
        AcceptedShare joined;
        std::optional<CloudRecordEntry> acceptance;
    };
    // What the app hands over is checked against the share as the folder holds it.
    auto check = [&account, &metadata, &zone, clock, &containerIdentifier] {
        const auto fold = account.container->fold(zone, account.identity);
        const auto share = fold.share(zone, metadata.share.shareName);
        if (!share) {
            throw CloudError(CloudError::Code::unknownItem,
                             "The share is not in the sync folder yet, or this account was not invited to it.");
        }
        const auto folded = CloudShareMetadata::of(*share, containerIdentifier, account.me(), false);
        if (folded.participantRole != CloudShareRole::privateUser ||
            folded.participantStatus == CloudShareAcceptance::removed ||
            folded.participantPermission == CloudSharePermission::none) {
            throw CloudError(CloudError::Code::invalidArguments,
                             "The share in the sync folder does not invite this account (any more). Ask the "
                             "Space's owner to invite it again.");
        }
        // An invitation read before this account accepted it (here, or on a device it left) is still this
        // share's: whether the account accepted is what the share says now.
        auto given = metadata;
        given.participantStatus = folded.participantStatus;
        if (!given.agreesWith(folded)) {
            throw CloudError(CloudError::Code::invalidArguments,
                             "The invitation does not agree with its share in the sync folder. Open the share's URL "
                             "again (vyre-cloud share open " +
                                 share->url(containerIdentifier) + ") and accept the invitation it writes.");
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
