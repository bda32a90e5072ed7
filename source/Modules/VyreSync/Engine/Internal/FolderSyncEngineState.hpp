#pragma once

// What the folder engine's files share (FolderSyncEngine.cpp runs the passes,
// FolderSyncFetch.cpp reads the container, FolderSyncSend.cpp writes to it and
// runs the share operations): the state each thread owns, the turn explicit
// and automatic work take, and the helpers more than one of them uses.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Cloud/CloudJournalWriter.hpp"
#include "Platform/Cloud/CloudWatch.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreSync/Engine/FolderSyncEngine.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

namespace vyre {

namespace FolderSyncParts {

inline constexpr std::string_view syncedAccountKey = "syncedAccount";
inline constexpr std::string_view spaceTable = "spaceRecords";
inline constexpr std::size_t batchesPerRead = 256;

const Logger& logger();
// The local data belongs to one account; the first to sync takes it.
void requireSyncedAccount(Database& db, const std::string& me);
// The next stamp after `clock`, or the engine's error when no reader would take it.
std::int64_t nextStamp(std::int64_t clock);

// The account's zones but its own one that are its devices': a folder named
// as a zone is one only when it holds a key the account signed there for
// itself (a device of it made the zone) or a journal this data folder
// writes. Names are judged in one case, and at most `bound` are taken
// (logged once when reached): anyone who can write the folder may plant
// thousands, so a folder found not made is looked at again only once
// `lookAgain` passed (the rescan interval), whatever the passes between.
// The engine's thread only.
class OwnZones {
public:
    std::vector<CloudZoneID> otherZonesOf(const CloudContainer& container, const CloudIdentity& identity,
                                          const CloudZoneID& own, const std::vector<CloudJournalID>& written,
                                          std::size_t bound, std::chrono::milliseconds lookAgain);

private:
    using Clock = std::chrono::steady_clock;
    bool made(const CloudContainer& container, const CloudIdentity& identity, const CloudZoneID& zone,
              Clock::time_point now, std::chrono::milliseconds lookAgain);

    std::set<std::string> made_;  // zone names found made by the account
    // Zone folders found not made, by name: when they were looked at.
    std::map<std::string, Clock::time_point> notMade_;
    // Key files at the account's name that are not its, as they were: not read again while they stay.
    std::map<std::string, CloudFileIdentity> notKeys_;
    bool boundLogged_ = false;
};

// Who writes what a zone shows and how far this device took each of their
// journals: of the account's own zone its own devices; of a zone folded whole
// the owner first, then whom its shares list, with what the fold keeps of
// each of them. Read from the database once for a look and once for a fetch,
// and handed to the rounds of reading, the bounds and the watch.
struct ZoneReaders {
    CloudZoneID zone;
    std::vector<SyncRecordStore::ZoneParticipant> participants;  // none of the account's own zone
    std::map<CloudJournalID, CloudJournalCursor> cursors;
    std::map<std::string, std::int64_t> keptBytes;  // of each account but the owner
    bool refold = false;                            // fields came back: folded again without new batches

    // The owner, then the participants.
    std::vector<std::string> authors() const;
    // Whether an author's trouble is the user's: the owner's, `me`'s and the active participants'.
    bool counts(const std::string& author, const std::string& me) const;

    static ZoneReaders ownZone(Database& db, const CloudZoneID& zone);
    static ZoneReaders foldedWhole(Database& db, const CloudZoneID& zone);
};

// What a write throws once it met a fork and moved this data folder to a device of its own: the pass that
// meets it sends again as that device.
struct DeviceRenewed : CloudError {
    DeviceRenewed() : CloudError(CloudFolderWriter::anotherCopyWrites()) {}
};

// A journal of the account's own zone frozen here (two of its devices' writers, a copy of a data folder, wrote
// one sequence) whose batch the folder now holds at the cursor is another than the one taken: the writer that
// lost moved to a device of its own and sent again what it wrote, so the journal is read again from its start,
// as the folder holds it. The engine's thread.
void unfreezeOwnJournals(const CloudContainer& container, const CloudIdentity& identity,
                         std::map<CloudJournalID, CloudJournalCursor>& cursors);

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
    std::vector<CloudJournalStop> pass(std::vector<CloudJournalStop> stops, std::chrono::milliseconds grace);
    // Whether a file a fetch stopped at is gone since: what the state says of it is to be judged again.
    bool anyGone(const CloudRoot& root) const;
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

}  // namespace FolderSyncParts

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
    FolderSyncParts::Backoff backoff;
    FolderSyncParts::StoppedFiles stopped;
    FolderSyncParts::OwnZones zones;
    // Accounts whose files are ignored, by zone, logged once.
    std::set<std::pair<CloudZoneID, std::string>> ignored;
};

// What a fetch met, and whom it read as it left them: the account's own zone first.
struct FolderSyncEngine::Fetched {
    std::optional<std::string> problem;  // what keeps a journal from being read, said to the user
    std::vector<FolderSyncParts::ZoneReaders> readers;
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

template <class F>
auto FolderSyncEngine::onEngineThread(F work) {
    return engine_->run(std::move(work));
}

}  // namespace vyre
