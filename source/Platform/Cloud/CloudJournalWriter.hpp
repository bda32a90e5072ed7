#pragma once

// How one data folder writes its devices' journals. Anyone who can write the
// sync folder can delete or replace what is in it, so a writer never goes by
// the folder to know where its journal ends: it keeps every batch it wrote
// in its own data folder ("SentBatches/<owner>/<zone>/<author>/<device>/",
// 0600 files in 0700 folders), appends after the last of them, whatever the
// sync folder shows, and writes back, byte for byte, a batch of its own that
// went missing there (or has something else at its name, which is moved
// aside), so every reader that has not taken it yet still can, and every
// reader that has takes the next one. A file at a kept batch's name counts as
// the batch when its bytes are the kept ones; what files were found so is
// kept beside the batches by their identity (device, inode, size and times),
// so a file compared once is not read again until it changes, across passes
// and restarts.
//
// Blocking: every call reads or writes files. One thread at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudContainer.hpp"

namespace vyre {

class CloudJournalWriter {
public:
    static constexpr std::string_view folderName = "SentBatches";
    static constexpr std::string_view keysFolderName = "SentKeys";
    // Beside a journal's kept batches when the last one it took over could not
    // be copied (the sync folder had lost it): that batch's sequence and hash.
    static constexpr std::string_view takenOverFileName = "taken-over.json";
    // Beside a journal's kept batches: the sync folder's files found to hold
    // them, by sequence and identity.
    static constexpr std::string_view checkedFileName = "checked-files";
    // In the data folder: the container's descriptor as the folder last held it right, and that folder (its
    // device and inode), which alone the descriptor is written back into.
    static constexpr std::string_view descriptorFileName = "kept-container.json";
    static constexpr std::string_view containerFolderFileName = "kept-container-folder.json";

    // Keeps its batches under `dataFolder`, through `files`, judging change times by `clock`.
    explicit CloudJournalWriter(std::filesystem::path dataFolder,
                                std::shared_ptr<CloudFileSystem> files = CloudFileSystem::posix(),
                                CloudClock clock = systemCloudClock());

    // The last batch written to the journal; none (sequence 0) when it was
    // never written. A journal the data folder keeps nothing of yet (written
    // before batches were kept here) is taken over once from the sync folder:
    // after `legacy` (the last batch an older record of this device names)
    // the device's batches that follow it, or without it the highest batch of
    // the device's there (what lies above it and is none is moved aside);
    // that batch and those it chains to, down to the first gap, are copied
    // here. Throws CloudError.
    CloudJournalCursor last(const CloudContainer& container, const CloudJournalID& journal,
                            const CloudIdentity& identity, const std::optional<CloudJournalCursor>& legacy = std::nullopt);

    // Appends the entries after the journal's last batch, as one batch or
    // more: each is kept here before it is written to the sync folder. First
    // the journal is repaired (the batch the new ones follow with the rest),
    // and a batch of this device's found after it that chains taken (and
    // kept). What lies at the names it writes and is no batch of this
    // device (a file, a folder, a link) is moved aside,
    // as is what is no folder where one of the journal's folders belongs
    // (added to `movedAside`); a batch it writes found there already, byte
    // for byte, was written back from here by the other program of this
    // data folder. Throws CloudError: quotaExceeded, permissionFailure,
    // networkUnavailable, and internalError when another program of this data
    // folder writes this device's journal at once; CloudJournalForked when
    // another data folder (a copy of this one) wrote a batch of this device's
    // journal, signed for its place, where this one keeps or writes another
    // (see repair) or after the last one kept here.
    std::vector<CloudBatch> append(const CloudContainer& container, const CloudJournalID& journal,
                                   const std::vector<CloudRecordEntry>& entries, const CloudIdentity& identity,
                                   std::vector<std::filesystem::path>* movedAside = nullptr);

    // Writes back every batch of the journal kept here whose name in the
    // sync folder holds no file, or another file than the one kept, moving
    // aside what lies there instead (a folder, a link, another file, or what
    // is no folder where a folder of the journal belongs): answers what was
    // moved aside. A batch signed by the journal's author for that place is
    // never moved aside: another data folder wrote it (a copy of this one),
    // and CloudJournalForked says where. A file is compared with the kept batch byte for byte,
    // unless it is one found to hold it before and unchanged since (its
    // identity as it was then, taken once its change time was settled: a
    // batch just written or written back is compared at the next repair).
    // Costs a listing of the journal's folder and a look at each kept
    // batch's file (the kept folder and what was found are read once per
    // writer). Throws CloudError.
    std::vector<std::filesystem::path> repair(const CloudContainer& container, const CloudJournalID& journal);

    // The files of the journal's batches kept here from `sequence` on, in
    // order. Throws CloudError.
    std::vector<std::string> keptFrom(const CloudJournalID& journal, std::int64_t sequence);
    // Gives up the journal's batches kept here from `sequence` on, which lost
    // a fork (CloudJournalForked) and were sent again by the data folder's
    // new device: they are renamed in the data folder, never written back.
    // Answers the last batch kept before them. Throws CloudError.
    CloudJournalCursor giveUpFrom(const CloudJournalID& journal, std::int64_t sequence);

    // The zone's wrapped keys, as its owner's device keeps them: every key
    // file of the zone the owner signed for its place is kept in the data
    // folder ("SentKeys/<owner>/<zone>/<keyID>/<recipient>.key"), and one
    // gone from the sync folder, or with something else at its name (moved
    // aside), is written back, so nobody's deletion leaves a reader unable to
    // open the zone's batches. Nothing for another owner's zone. Answers what
    // was moved aside. Throws CloudError.
    std::vector<std::filesystem::path> repairKeys(const CloudContainer& container, const CloudZoneID& zone,
                                                  const CloudIdentity& owner);

    // The container's descriptor, as a device of the account keeps it: the
    // one the folder holds is kept in the data folder (one descriptor serves
    // every container of the app) with the folder it was found in, and one
    // gone from the folder, or replaced (moved aside), is written back from
    // that copy (a new one without it), when the identity names the
    // container, the account's file verifies there and the folder is the one
    // it was last found in (any, when none was kept yet:
    // CloudContainer::writeBackDescriptor). Throws CloudError.
    void repairDescriptor(const CloudContainer& container, const CloudIdentity& identity);

    // The journals this data folder has written, by their kept batches, of
    // whichever device of the data folder wrote them. Throws CloudError.
    std::vector<CloudJournalID> journals() const;

private:
    // What the data folder keeps of one journal.
    struct Kept {
        std::set<std::int64_t> sequences;  // the batches kept here
        CloudJournalCursor last;           // the last batch written
        bool holds = false;                // anything kept (or taken over by this writer)
        // The sync folder's files found to be the ones kept, as they were
        // then (kept in `checkedFileName`); `checkedChanged` when not kept yet.
        std::map<std::int64_t, CloudFileIdentity> checked;
        bool checkedChanged = false;
    };
    Kept& kept(const CloudJournalID& journal);
    void takeOver(const CloudContainer& container, const CloudJournalID& journal, const CloudIdentity& identity,
                  const std::optional<CloudJournalCursor>& legacy, Kept& kept);
    // Keeps a batch's file; false when one is kept under its sequence already.
    bool keep(const CloudJournalID& journal, std::int64_t sequence, std::string_view bytes, Kept& kept);
    std::string keptFile(const CloudJournalID& journal, std::int64_t sequence) const;
    // Whether the sync folder's file of a kept batch is the kept one.
    bool holdsKept(const CloudContainer& container, const CloudJournalID& journal, std::int64_t sequence, Kept& kept);
    // What was found of the sync folder's files, kept for the next writer; a failure is logged.
    void saveChecked(const CloudJournalID& journal, Kept& kept);
    std::filesystem::path folderOf(const CloudJournalID& journal) const;

    std::filesystem::path root_;
    std::shared_ptr<CloudFileSystem> files_;
    CloudClock clock_;
    std::map<CloudJournalID, Kept> kept_;  // the journals read or written by this writer
    std::optional<std::string> keptDescriptor_;  // read once per writer
    std::optional<CloudRoot::Identity> keptFolder_;  // the folder it was found in, read with it
    bool descriptorRead_ = false;
};

}  // namespace vyre
