#pragma once

// What writes into the container folder: no file in it is ever written by
// two devices, and none is written twice. A batch (or a wrapped key) is
// written under its name only when nothing lies there; the folders on its
// way are made walking down from the container folder, and whatever lies
// where one of them belongs and is no folder (a file, a symbolic link) is
// moved aside first (a suffix no reader takes), so a writer never writes
// through a link or into what is not a folder. A device settles its journal
// before it writes (its own batches taken, strays moved aside).
//
// CloudJournalWriter, beside it, keeps what a data folder wrote and writes
// back what the folder lost. Nothing here is remembered between calls: any
// thread. Blocking: call it off the main thread and off the event loops.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudContainerLayout.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudJournalReader.hpp"

namespace vyre {

// A zone key: what batches are sealed with, by its id.
struct CloudZoneKey {
    std::string keyID;
    std::string key;
};

// A batch sealed for a journal: as its readers take it, and its file.
struct CloudSealedBatch {
    CloudBatch batch;
    std::string bytes;
};

// A device's journal made ready for its next batch (CloudFolderWriter::settleJournal).
struct CloudJournalTail {
    CloudJournalCursor last;                        // the device's last batch
    std::vector<std::filesystem::path> movedAside;  // stray files, by their new names
};

// Two writers of one device id: another data folder (a copy of this one, on a
// cloned machine or copied before its place was kept) wrote the journal's
// batch at `sequence`, signed for its place, where this one wrote or would
// write another. The batch there is never moved aside or overwritten: the
// writer that meets it (the later one) moves to a device of its own and sends
// again what it kept from `sequence` on.
class CloudJournalForked : public CloudError {
public:
    CloudJournalForked(CloudJournalID journal, std::int64_t sequence);
    const CloudJournalID& journal() const { return journal_; }
    std::int64_t sequence() const { return sequence_; }

private:
    CloudJournalID journal_;
    std::int64_t sequence_;
};

class CloudFolderWriter {
public:
    // Writes below `root`, whose folder is the container `identifier` names.
    CloudFolderWriter(const CloudRoot& root, std::string identifier);

    // The batches that append the entries to `journal` after `last` (its
    // last batch), as many as the size the format allows asks, sealed with
    // `key` but not written.
    std::vector<CloudSealedBatch> seal(const CloudJournalID& journal, const CloudJournalCursor& last,
                                       const std::vector<CloudRecordEntry>& entries, const CloudIdentity& identity,
                                       const CloudZoneKey& key) const;
    // The same batches, written; internalError when another machine wrote
    // one of their names first.
    std::vector<CloudBatch> append(const CloudJournalID& journal, const CloudJournalCursor& last,
                                   const std::vector<CloudRecordEntry>& entries, const CloudIdentity& identity,
                                   const CloudZoneKey& key) const;
    // Writes a batch file under its sequence, never over anything there:
    // false when the name is taken. Folders as described above (what was
    // moved aside is added to `movedAside`).
    bool writeBatch(const CloudJournalID& journal, std::int64_t sequence, std::string_view bytes,
                    std::vector<std::filesystem::path>* movedAside = nullptr) const;
    // Writes a file at `name`, never over anything there: false when it is taken.
    bool writeNew(const std::string& name, std::string_view bytes,
                  std::vector<std::filesystem::path>* movedAside = nullptr) const;
    // The bytes of the file at a batch's name; nothing when nothing is there,
    // or no file, or one larger than `limit`.
    std::optional<std::string> batchFile(const CloudJournalID& journal, std::int64_t sequence,
                                         std::size_t limit = CloudBatchFile::maximumSize) const;
    // The batch names in the journal's folder, by sequence, with what each
    // is; none when the folder (or one on its way) is missing or no folder.
    std::map<std::int64_t, CloudEntryKind> batchEntries(const CloudJournalID& journal) const;
    // Gives what lies at `name` a name no reader takes, with a warning that
    // says `why`; answers the new name, nothing when it was gone.
    std::optional<std::filesystem::path> moveAside(const std::string& name, std::string_view why) const;
    // Makes `folder`, walking down from the container folder as described
    // above. The container folder itself is the user's choice (it may be a
    // link) and must be there, with its descriptor: anything else is a
    // folder not mounted (or synced) yet.
    void makeFolder(const std::string& folder, std::vector<std::filesystem::path>* movedAside) const;
    // Whether `folder` and every folder on its way below the container folder are folders.
    bool isPlainFolder(const std::string& folder) const;
    // The last batch this device wrote to its journal, found in the folder.
    CloudJournalCursor lastWritten(const CloudJournalID& journal, const CloudBatchFile::ZoneKeyLookup& keys) const;
    // This device's journal made ready for its next batch. From `known` (the
    // last batch the device remembers writing; none: the highest batch name
    // in the folder), each batch of the device's that follows, chained to the
    // one before, is taken as written (the device wrote it before it could
    // remember it). Anything else at one of those names (a file that is no
    // such batch, a folder, a symbolic link) is moved aside, with a warning.
    // A journal folder that is no folder holds nothing to settle. The files
    // of the batches taken go to `taken`, in order. CloudJournalForked when a
    // batch of this device follows another than its own, or is sealed with a
    // key this device cannot read (the data folder copied to a second
    // machine).
    CloudJournalTail settleJournal(const CloudJournalID& journal, const std::optional<CloudJournalCursor>& known,
                                   const CloudBatchFile::ZoneKeyLookup& keys,
                                   std::vector<std::string>* taken = nullptr) const;
    // What a writer is told when a batch of its own device is not the one it wrote.
    static CloudError anotherCopyWrites();
    // Whether `bytes` are a batch signed by its author for the place of
    // `expected` (its container, journal and sequence), whatever its key.
    static bool isSignedFor(std::string_view bytes, const CloudBatchHeader& expected);

    // Every call but seal throws CloudError: quotaExceeded when the disk is
    // full, permissionFailure, networkUnavailable, and internalError.

private:
    // The names in a journal's folder (none when it is missing or no folder).
    std::vector<std::string> batchNames(const std::string& folder) const;

    const CloudRoot& root_;
    std::string identifier_;
};

}  // namespace vyre
