// Two writers of one device id: a copy of this data folder (a cloned machine, or one copied before the data
// folder's place was kept) wrote this device's journal where this one wrote or was to write. The batch in the
// sync folder is what readers took, so it stays; this data folder, the later writer, becomes a device of its own
// and sends again, in its new journal, what it kept of the old one from the fork on.

#include "Platform/Cloud/CloudError.hpp"
#include "VyreSync/Engine/Internal/FolderSyncEngineState.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

namespace vyre {

void FolderSyncParts::unfreezeOwnJournals(const CloudContainer& container, const CloudIdentity& identity,
                                          std::map<CloudJournalID, CloudJournalCursor>& cursors) {
    for (auto& [journal, cursor] : cursors) {
        if (!cursor.frozen || journal.author != identity.userRecordName() || cursor.sequence < 1) continue;
        CloudBatchHeader expected;
        expected.container = container.identifier();
        expected.journal = journal;
        expected.sequence = cursor.sequence;
        try {
            const auto bytes = container.writer().batchFile(journal, cursor.sequence);
            if (!bytes) continue;
            const auto batch = CloudBatchFile::open(*bytes, expected, container.keys().readingKeys(journal.zone, identity));
            if (batch.hash == cursor.hash) continue;
        } catch (const CloudBatchError&) {
            continue;  // no batch of its author's there (yet): the journal stays as it is
        } catch (const CloudError&) {
            continue;
        }
        logger().notice("the journal " + container.journalFolder(journal).string() + " holds another batch " +
                        std::to_string(cursor.sequence) + " than the one taken here: it is read again from its start");
        cursor = {};
    }
}

CloudJournalCursor FolderSyncEngine::sendKeptAgain(EngineState& engine, const Account& account,
                                                   const CloudJournalID& left, std::int64_t from) {
    auto& container = *engine.container;
    std::vector<CloudRecordEntry> entries;
    std::int64_t sequence = from;
    for (const auto& bytes : engine.writer->keptFrom(left, from)) {
        CloudBatchHeader expected;
        expected.container = container.identifier();
        expected.journal = left;
        expected.sequence = sequence++;
        try {
            auto batch = CloudBatchFile::open(bytes, expected, container.keys().readingKeys(left.zone, account.identity));
            entries.insert(entries.end(), batch.entries.begin(), batch.entries.end());
        } catch (const CloudBatchError& error) {
            FolderSyncParts::logger().warning("a batch this data folder kept of " + container.journalFolder(left).string() +
                                              " cannot be sent again: " + error.what());
        }
    }
    // In the new journal first, then given up: a pass cut short between the two sends them again.
    const CloudJournalID renewed{left.zone, left.author, *engine.device};
    if (!entries.empty()) engine.writer->append(container, renewed, entries, account.identity);
    return engine.writer->giveUpFrom(left, from);
}

Task<void> FolderSyncEngine::resolveFork(const Account& account, const CloudJournalForked& fork) {
    const CloudJournalID forked = fork.journal();
    const std::int64_t from = fork.sequence();
    auto resend = [this, &account, &forked, from](EngineState& engine) {
        // Once per copy: a fork met again of a journal this data folder left needs no new device.
        if (engine.device == forked.device) {
            engine.device = CloudDevice::renew(configuration_.dataFolder);
            FolderSyncParts::logger().warning("another machine writes this device's journals (a copy of the data "
                                              "folder): this data folder syncs as the device " + *engine.device +
                                              " from now on");
        }
        return sendKeptAgain(engine, account, forked, from);
    };
    const CloudJournalCursor left = co_await onEngineThread(std::move(resend));
    if (forked.zone != account.zone) co_return;
    // What this device read of its own batches there is read again as the other machine wrote them.
    auto rewind = [&forked, from, &left](Database& db) {
        const auto cursors = SyncRecordStore::cursors(db, forked.zone);
        const auto cursor = cursors.find(forked);
        if (cursor != cursors.end() && cursor->second.sequence >= from) {
            SyncRecordStore::saveCursor(db, forked, left);
        }
    };
    co_await configuration_.database->asyncWrite(std::move(rewind));
}

}  // namespace vyre
