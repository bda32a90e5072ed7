// The folder engine's reading of the container: a fetch repairs this device's journals, then reads the
// account's own zone and each shared zone in rounds of read and fold, and tells what it met.

#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudShareCommand.hpp"
#include "VyreSync/Engine/Internal/FolderSyncEngineState.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

namespace vyre {

namespace {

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
        // Written back only by a device that still syncs: one gone for good its account retires.
        text = "Sync is stuck at a missing file from " + where + ": batch " + std::to_string(first.sequence) + " (" +
               first.file.string() + ") is gone from the sync folder while later ones are there. If that device "
               "still syncs, it writes it back when it next does; if it is gone for good, the account " +
               first.journal.author + " retires it on another of its machines (vyre-cloud device retire " +
               first.journal.device + "), and sync goes on with what every device read of it.";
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
           (own ? ": one data folder runs on two machines (a copy). The machine whose batch is not the one in the "
                  "sync folder now becomes a device of its own and sends its changes again when it next syncs: let "
                  "the copy sync once." : ".");
}

std::string misplacedMessage(std::size_t count, const std::string& first) {
    return std::to_string(count) + (count == 1 ? " change" : " changes") +
           " fetched from the sync folder could not be applied: this device keeps the record in another zone (" +
           first + "), so it stays as it is here. The log names each.";
}

}  // namespace

Task<std::optional<std::string>> FolderSyncEngine::fetchWork(const Account& account, bool apply) {
    auto begin = [&account](Database& db) {
        FolderSyncParts::requireSyncedAccount(db, account.me());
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
    std::vector<CloudJournalForked> forks;
    auto repair = [this, &account, &forks](EngineState& engine) {
        auto& container = *engine.container;
        std::vector<std::filesystem::path> moved;
        auto zones = otherZonesOf(engine, account);
        zones.insert(zones.begin(), account.zone);
        for (const auto& zone : zones) {
            try {
                // What lay at a key's name is logged as it is moved aside: no batch of this device's to notice.
                engine.writer->repairKeys(container, zone, account.identity);
            } catch (const CloudError& error) {
                FolderSyncParts::logger().info("the keys of " + zone.zoneName + " are left as they are until the next pass: " +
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
                } catch (const CloudJournalForked& fork) {
                    // A journal this data folder left to a copy of it; vyre-cloud's moves by itself when it runs.
                    if (journal.device != CloudDevice::find(configuration_.dataFolder, CloudShareCommand::deviceFileName)) {
                        forks.push_back(fork);
                    } else {
                        FolderSyncParts::logger().info(std::string("a journal vyre-cloud writes is left as it is: ") + fork.what());
                    }
                } catch (const CloudError& error) {
                    FolderSyncParts::logger().info(std::string("a journal vyre-cloud writes is left as it is: ") + error.what());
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
            } catch (const CloudJournalForked& fork) {
                forks.push_back(fork);
            } catch (const CloudError& error) {
                FolderSyncParts::logger().info(std::string("this device's journal is left as it is until its next send: ") +
                                          error.what());
            }
        }
        return moved;
    };
    noticeMovedAside(co_await onEngineThread(std::move(repair)));
    for (const auto& fork : forks) co_await resolveFork(account, fork);
}

CloudJournalReader::Policy FolderSyncEngine::readingPolicy() const {
    CloudJournalReader::Policy policy;
    policy.batchesPerRead = FolderSyncParts::batchesPerRead;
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
        FolderSyncParts::logger().notice("ignored " + stop.file.string() + " of " + stop.journal.author +
                                    ", who takes no part in the share now: " + stop.detail);
    }
    for (const auto& stop : round.junk) {
        if (!engine.ignored.insert({zone, stop.file.string()}).second) continue;
        FolderSyncParts::logger().notice("ignored " + stop.file.string() + ": no batch of its journal ever verified, "
                                    "so it is no device's (" + stop.detail + ")");
    }
    reading.frozen.insert(reading.frozen.end(), round.frozen.begin(), round.frozen.end());
    for (const auto& [author, why] : round.unlisted) {
        FolderSyncParts::logger().warning("cannot list the journals of " + author + " in " + zone.ownerName + "/" +
                                     zone.zoneName + ": " + why);
    }
    for (const auto& author : round.capped) {
        if (engine.capped.insert({zone, author}).second) {
            FolderSyncParts::logger().warning("the account " + author + " wrote more to " + zone.ownerName + "/" +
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
    auto unfreeze = [&account, &cursors](EngineState& engine) { FolderSyncParts::unfreezeOwnJournals(*engine.container, account.identity, cursors); };
    co_await onEngineThread(std::move(unfreeze));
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
        FolderSyncParts::logger().info(std::to_string(report.waiting) + " fetched records wait for their parents");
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
        FolderSyncParts::logger().notice("ignored the files of the account " + author + " in " + zone.ownerName + "/" +
                                    zone.zoneName + ": it takes no part in that zone");
    }
}

Task<FolderSyncEngine::SharedFetch> FolderSyncEngine::fetchSharedZones(const Account& account, Reading& reading) {
    auto readAccepted = [](Database& db) { return SyncRecordStore::acceptedShares(db); };
    const auto accepted = co_await configuration_.database->asyncRead(std::move(readAccepted));
    auto listZones = [this, &account, &accepted](EngineState& engine) {
        auto zones = otherZonesOf(engine, account);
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
                FolderSyncParts::logger().warning("cannot read batch " + std::to_string(each.sequence) + " of " +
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

}  // namespace vyre
