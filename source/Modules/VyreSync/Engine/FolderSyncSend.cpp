// The folder engine's writing to the container: a send appends this device's pending changes to its
// journals (judged first where a share decides), and the share operations move, share, stop and accept.

#include <charconv>
#include <map>
#include <optional>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreSync/Engine/Internal/FolderSyncEngineState.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

namespace vyre {

namespace {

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
        FolderSyncParts::logger().warning("the record of this device's last batch in " + journal.zone.ownerName + "/" +
                                     journal.zone.zoneName + " is damaged; it is read from the sync folder again");
        return std::nullopt;
    }
    return CloudJournalCursor{sequence, text->substr(space + 1), false};
}

std::string spaceZoneName(const UUID& space) { return "Space-" + space.lowercaseString(); }

// A share change that met another copy of this data folder writing its journal: this data folder moved to a
// device of its own, and the change was not written.
CloudError forkedShareChange(std::string_view notDone, std::string_view again) {
    return {CloudError::Code::internalError,
            "Another copy of this data folder (on another machine, or a backup restored here) wrote this device's "
            "sync journal, so " + std::string(notDone) + ": this data folder syncs as a device of its own from now "
            "on. " + std::string(again)};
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

}  // namespace

Task<CloudJournalCursor> FolderSyncEngine::lastWritten(const Account& account, const CloudJournalID& journal) {
    // What an older engine remembered of the journal, for a writer that keeps nothing of it yet.
    auto readLegacy = [&journal](Database& db) { return appendCursor(db, journal); };
    const auto legacy = co_await configuration_.database->asyncRead(std::move(readLegacy));
    auto last = [&account, &journal, &legacy](EngineState& engine) {
        return engine.writer->last(*engine.container, journal, account.identity, legacy);
    };
    co_return co_await onEngineThread(std::move(last));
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
    std::optional<CloudJournalForked> forked;
    try {
        auto write = [&account, &journal, &entries](EngineState& engine) {
            // Moved to a device of its own during this pass: nothing more goes to the old one's journals.
            if (journal.device == account.device && engine.device != account.device) throw FolderSyncParts::DeviceRenewed();
            // A journal its account ended takes nothing more that anyone reads: the device was retired.
            if (const auto end = engine.container->reader().journalEnd(journal)) {
                throw CloudError(CloudError::Code::internalError,
                                 "This device (" + journal.device + ") was retired by its account, so nothing it "
                                 "writes to the sync folder is read any more: remove " +
                                 std::string(CloudDevice::fileName) + " from its data folder and start it again, "
                                 "so that it syncs as a new device.");
            }
            // The keys it keeps of its zone come back first: finding none, an owner makes one for itself alone,
            // which its zone's participants never get.
            auto moved = engine.writer->repairKeys(*engine.container, journal.zone, account.identity);
            auto batches = engine.writer->append(*engine.container, journal, entries, account.identity, &moved);
            return std::pair{std::move(batches), std::move(moved)};
        };
        auto [batches, moved] = co_await onEngineThread(std::move(write));
        noticeMovedAside(moved);
        written = std::move(batches);
    } catch (const CloudJournalForked& fork) {
        forked = fork;
    } catch (const CloudError& error) {
        if (error.code() == CloudError::Code::quotaExceeded && !std::exchange((*main_)->quotaExceeded, true)) {
            if (auto delegate = delegate_.lock()) delegate->storageQuotaChanged(true);
        }
        throw;
    }
    if (forked) {
        // Nothing of these entries was written: they go out again from the new device's journal.
        co_await resolveFork(account, *forked);
        throw FolderSyncParts::DeviceRenewed();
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
            clock = FolderSyncParts::nextStamp(clock);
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
        std::vector<SyncRecordStore::AcceptedShare> accepted;
    };
    auto prepare = [&account](Database& db) {
        FolderSyncParts::requireSyncedAccount(db, account.me());
        return Prepared{SyncRecordStore::pendingChanges(db, account.me()), SyncRecordStore::clock(db), SyncRecordStore::acceptedShares(db)};
    };
    auto prepared = co_await database.asyncWrite(prepare);
    std::map<CloudZoneID, std::vector<SyncRecordStore::Outgoing>> byZone;
    for (auto& out : prepared.outgoing) {
        const bool accepted = std::any_of(prepared.accepted.begin(), prepared.accepted.end(),
                                          [&](const SyncRecordStore::AcceptedShare& share) { return share.zone == out.zone; });
        // Zones of other owners take writes once a share of theirs was accepted here.
        if (out.zone.ownerName != account.me() && !accepted) continue;
        prepared.clock = FolderSyncParts::nextStamp(prepared.clock);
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
        FolderSyncParts::logger().warning("kept the change of " + out.entry.recordName + " in " + out.zone.ownerName + "/" +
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
        FolderSyncParts::requireSyncedAccount(db, account.me());
        return SyncRecordStore::zoneOf(db, FolderSyncParts::spaceTable, space.id, account.me());
    };
    co_return co_await configuration_.database->asyncWrite(std::move(where));
}

Task<SyncEngineShare> FolderSyncEngine::share(SpaceRecord space, std::function<void(CloudShare&)> configure) {
    const auto operation = co_await beginShareOperation();
    const Account& account = *operation->account;
    auto& database = *configuration_.database;
    const std::string rootName = SyncedTables::recordName(FolderSyncParts::spaceTable, space.id);
    const auto current = co_await zoneOfSpace(account, space);
    if (!current) throw CloudError(CloudError::Code::unknownItem, "The Space has not been synchronised yet.");
    if (current->ownerName != account.me()) {
        throw CloudError(CloudError::Code::permissionFailure, "Only the owner of a shared Space can share it.");
    }
    // A Space travels in a zone of its own once shared: its key is what participants get.
    const CloudZoneID zone = *current == account.zone ? CloudZoneID{account.me(), spaceZoneName(space.id)} : *current;
    auto move = [&](Database& db) { return SyncRecordStore::moveHierarchy(db, FolderSyncParts::spaceTable, space.id, zone, account.me()); };
    try {
        auto moved = co_await database.asyncWrite(move);
        co_await sendWork(account);
        for (auto& out : moved) out.entry.movedTo = zone.zoneName;
        co_await writeMoves(account, std::move(moved));
        CloudShare made = CloudShare::make({rootName, zone}, space.name, account.identity.keys());
        made.publicPermission = CloudSharePermission::none;
        if (configure) configure(made);
        auto clock = [](Database& db) { return FolderSyncParts::nextStamp(SyncRecordStore::clock(db)); };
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
    } catch (const FolderSyncParts::DeviceRenewed&) {
        throw forkedShareChange("the Space was not shared", "Share it again.");
    }
}

Task<void> FolderSyncEngine::unshare(SpaceRecord space) {
    const auto operation = co_await beginShareOperation();
    const Account& account = *operation->account;
    auto& database = *configuration_.database;
    const std::string rootName = SyncedTables::recordName(FolderSyncParts::spaceTable, space.id);
    const auto zone = co_await zoneOfSpace(account, space);
    if (!zone || zone->ownerName != account.me() || *zone == account.zone) {
        throw CloudError(CloudError::Code::invalidArguments, "The Space is not shared.");
    }
    try {
        // The share as this device has read it last: its participants' spans close at the batches read here.
        co_await fetchWork(account, true);
        auto stop = [&zone, &rootName](Database& db) -> std::optional<CloudRecordEntry> {
            const auto fold = SyncRecordStore::keptZone(db, *zone);
            for (auto share : fold.shares(*zone)) {
                if (share.rootRecordID.recordName != rootName || share.isStopped) continue;
                share.stop(fold.journalSequences(*zone), fold.journalHashes(*zone));
                const auto stamp = FolderSyncParts::nextStamp(std::max(SyncRecordStore::clock(db), fold.highestLamport()));
                return share.entry(stamp);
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
    } catch (const FolderSyncParts::DeviceRenewed&) {
        throw forkedShareChange("sharing the Space was not stopped", "Stop sharing it again.");
    }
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
        FolderSyncParts::requireSyncedAccount(db, account.me());
        return SyncRecordStore::clock(db);
    };
    const std::int64_t clock = co_await database.asyncWrite(std::move(clockOf));
    const std::string containerIdentifier = configuration_.containerIdentifier;
    struct Accepting {
        SyncRecordStore::AcceptedShare joined;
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
                                                               FolderSyncParts::nextStamp(std::max(clock, fold.highestLamport())));
        }
        return accepting;
    };
    const auto accepting = co_await onEngineThread(std::move(check));
    if (accepting.acceptance) {
        const CloudJournalID journal{zone, account.me(), account.device};
        std::vector<CloudRecordEntry> entries{*accepting.acceptance};
        try {
            co_await appendTo(account, journal, std::move(entries));
        } catch (const FolderSyncParts::DeviceRenewed&) {
            throw forkedShareChange("the invitation was not accepted", "Accept it again.");
        }
    }
    auto record = [&accepting](Database& db) {
        auto shares = SyncRecordStore::acceptedShares(db);
        std::erase_if(shares, [&](const SyncRecordStore::AcceptedShare& each) { return each.zone == accepting.joined.zone; });
        shares.push_back(accepting.joined);
        SyncRecordStore::setAcceptedShares(db, shares);
    };
    co_await database.asyncWrite(record);
    // The automatic look plans the zone's folders into the watch.
    if (running_) schedule(Kind::fetch, std::chrono::milliseconds(0));
}

}  // namespace vyre
