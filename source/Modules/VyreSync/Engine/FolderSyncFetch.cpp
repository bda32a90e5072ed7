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
                  "the copy sync once. Once both machines sync as devices of their own, retire the old one on any "
                  "machine of the account (vyre-cloud device retire " + journal.device + ")." : ".");
}

std::string misplacedMessage(std::size_t count, const std::string& first) {
    return std::to_string(count) + (count == 1 ? " change" : " changes") +
           " fetched from the sync folder could not be applied: this device keeps the record in another zone (" +
           first + "), so it stays as it is here. The log names each.";
}

}  // namespace

Task<FolderSyncEngine::Fetched> FolderSyncEngine::fetchWork(const Account& account, bool apply) {
    auto begin = [&account](Database& db) { FolderSyncParts::requireSyncedAccount(db, account.me()); };
    co_await configuration_.database->asyncWrite(begin);
    co_await repairOwnJournals(account);
    // Read once the repair is done: a fork it resolved rewinds a cursor of the account's own zone.
    Fetched fetched;
    fetched.readers = co_await zoneReaders(account);
    Reading reading;
    co_await readOwnZone(account, fetched.readers.front(), reading);
    SharedFetch shared;
    for (auto each = std::next(fetched.readers.begin()); each != fetched.readers.end();) {
        const bool stays = co_await fetchSharedZone(account, *each, reading, shared);
        each = stays ? std::next(each) : fetched.readers.erase(each);
    }
    co_await applyFetched(account, shared, apply);
    fetched.problem = co_await tellReading(account, std::move(reading));
    co_return fetched;
}

Task<std::vector<FolderSyncParts::ZoneReaders>> FolderSyncEngine::zoneReaders(const Account& account) {
    auto listZones = [this, &account](EngineState& engine) { return otherZonesOf(engine, account); };
    const auto ownZones = co_await onEngineThread(std::move(listZones));
    auto read = [&account, &ownZones](Database& db) {
        std::vector<FolderSyncParts::ZoneReaders> readers{FolderSyncParts::ZoneReaders::ownZone(db, account.zone)};
        std::vector<CloudZoneID> zones = ownZones;
        for (const auto& share : SyncRecordStore::acceptedShares(db)) zones.push_back(share.zone);
        for (const auto& zone : zones) readers.push_back(FolderSyncParts::ZoneReaders::foldedWhole(db, zone));
        return readers;
    };
    co_return co_await configuration_.database->asyncRead(std::move(read));
}

CloudJournalReader::Round FolderSyncEngine::roundOf(EngineState& engine, const Account& account,
                                                    const FolderSyncParts::ZoneReaders& readers) const {
    auto policy = readingPolicy();
    policy.keptBytes = readers.keptBytes;
    // Of the account's own zone, its own devices' trouble is all the user's; of a zone folded whole, an author
    // whose journals cannot be listed stops only itself.
    if (readers.zone != account.zone) {
        policy.counts = [&readers, &account](const std::string& author) { return readers.counts(author, account.me()); };
        policy.unlistedAuthorsAreLeftOut = true;
    }
    return {readers.zone, readers.authors(), &readers.cursors,
            engine.container->keys().readingKeys(readers.zone, account.identity), std::move(policy)};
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
                // A device this data folder was (before it became a new device) that its account retired: what
                // it kept beyond the end no reader takes there, so it goes again from this device's journal.
                if (const auto end = container.reader().journalEnd(journal);
                    end && journal.device != CloudDevice::find(configuration_.dataFolder, CloudShareCommand::deviceFileName)) {
                    try {
                        if (engine.writer->last(container, journal, account.identity).sequence > end->sequence) {
                            sendKeptAgain(engine, account, journal, end->sequence + 1);
                            FolderSyncParts::logger().notice(
                                "sent again, as the device " + account.device + ", what this data folder kept beyond "
                                "the end of the retired journal " + container.journalFolder(journal).string());
                        }
                    } catch (const CloudError& error) {
                        FolderSyncParts::logger().warning(
                            "what this data folder kept beyond the end of the retired journal " +
                            container.journalFolder(journal).string() + " is sent again at the next pass: " +
                            error.what());
                    }
                }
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
        const std::pair<CloudZoneID, std::string> key{zone, author};
        if ((!counts || counts(author)) &&
            std::find(reading.capped.begin(), reading.capped.end(), key) == reading.capped.end()) {
            reading.capped.push_back(key);
        }
    }
}

Task<void> FolderSyncEngine::readOwnZone(const Account& account, FolderSyncParts::ZoneReaders& own, Reading& reading) {
    auto& cursors = own.cursors;
    auto unfreeze = [&account, &cursors](EngineState& engine) { FolderSyncParts::unfreezeOwnJournals(*engine.container, account.identity, cursors); };
    co_await onEngineThread(std::move(unfreeze));
    for (;;) {
        // Only the account's own journals: nobody else writes its own zone.
        auto read = [this, &account, &own, &reading](EngineState& engine) {
            noteIgnored(engine, account.zone, own.authors());
            const auto round = roundOf(engine, account, own);
            auto read = engine.container->reader().readRound(round);
            takeIn(engine, account.zone, read, round.policy.counts, reading);
            std::erase_if(read.taken, [](const auto& taken) { return !taken.moved(); });
            return read;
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

Task<bool> FolderSyncEngine::fetchSharedZone(const Account& account, FolderSyncParts::ZoneReaders& readers,
                                             Reading& reading, SharedFetch& fetched) {
    // Only what follows the kept cursors is read, the owner's journals first, then those of whom the zone's
    // shares list: a batch read once is never read again, and one that does not follow it (rewritten under its
    // sequence) freezes its journal. A journal that cannot be read stops only itself, and so does an author
    // whose journals cannot be listed.
    auto& database = *configuration_.database;
    const CloudZoneID zone = readers.zone;
    bool suppliedOnce = false;
    std::set<std::string> grown;  // accounts whose batches this pass folded: only their kept bytes grew
    // A fold changes what the zone keeps of each account: read again before a round's bounds judge it, not
    // after every fold (the pass that ends needs only the bytes of the accounts it folded).
    bool keptChanged = false;
    for (;;) {
        if (keptChanged) {
            auto readKept = [&zone](Database& db) { return SyncRecordStore::keptBytes(db, zone); };
            readers.keptBytes = co_await database.asyncRead(std::move(readKept));
            keptChanged = false;
        }
        auto read = [this, &account, &readers, &reading](EngineState& engine) {
            const auto round = roundOf(engine, account, readers);
            auto read = engine.container->reader().readRound(round);
            takeIn(engine, readers.zone, read, round.policy.counts, reading);
            std::erase_if(read.taken, [](const auto& taken) { return !taken.moved(); });
            return read;
        };
        auto round = co_await onEngineThread(std::move(read));
        if (round.taken.empty() && !readers.refold) break;
        std::vector<CloudBatch> batches;
        std::vector<std::pair<CloudJournalID, CloudJournalCursor>> after;
        for (auto& taken : round.taken) {
            for (auto& batch : taken.read.batches) {
                if (batch.header.journal.author != zone.ownerName) grown.insert(batch.header.journal.author);
                batches.push_back(std::move(batch));
            }
            after.emplace_back(taken.journal, taken.read.cursor);
        }
        // What the fold keeps now is what the next round's bounds and readers are.
        std::vector<SyncRecordStore::ZoneParticipant> listed;
        auto fold = [&](Database& db) {
            auto folded = SyncRecordStore::foldSharedZone(db, zone, batches, after, account.me());
            if (!folded.gone) {
                readers.refold = SyncRecordStore::needsRefold(db, zone);
                listed = SyncRecordStore::zoneParticipants(db, zone);
            }
            return folded;
        };
        const auto folded = co_await database.asyncWrite(fold);
        if (folded.gone) co_return false;
        keptChanged = true;
        for (const auto& [journal, cursor] : after) readers.cursors[journal] = cursor;
        std::size_t supplied = 0;
        if (!folded.needsFields.empty() && !suppliedOnce) {
            suppliedOnce = true;
            supplied = co_await supplyFields(account, zone, folded.needsFields);
            readers.refold = readers.refold || supplied > 0;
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
        const bool named = accounts(folded.participants) != accounts(readers.participants);
        readers.participants = std::move(listed);
        // On while a round was cut short, fields came back, or the shares name someone new to read.
        if (!round.more && supplied == 0 && !named) break;
    }
    if (keptChanged && !grown.empty()) {
        auto readGrown = [&zone, &grown](Database& db) { return SyncRecordStore::keptBytes(db, zone, &grown); };
        const auto bytes = co_await database.asyncRead(std::move(readGrown));
        for (const auto& [author, size] : bytes) readers.keptBytes[author] = size;
    }
    co_await noteSharedBounds(readers, grown, reading);
    co_return true;
}

Task<void> FolderSyncEngine::noteSharedBounds(const FolderSyncParts::ZoneReaders& readers,
                                              const std::set<std::string>& grown, Reading& reading) {
    const CloudZoneID& zone = readers.zone;
    auto noteOthers = [this, &readers](EngineState& engine) { noteIgnored(engine, readers.zone, readers.authors()); };
    co_await onEngineThread(std::move(noteOthers));
    // An account that went past its bound in this pass is said now, not at the next.
    for (const auto& each : readers.participants) {
        const auto size = readers.keptBytes.find(each.account);
        if (!each.active || !grown.contains(each.account) || size == readers.keptBytes.end() ||
            size->second <= configuration_.maximumKeptBytesPerAccount) {
            continue;
        }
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
