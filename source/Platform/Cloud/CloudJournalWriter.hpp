#pragma once

// How one data folder writes its devices' journals. Anyone who can write the
// sync folder can delete or replace what is in it, so a writer never goes by
// the folder to know where its journal ends: it keeps every batch it wrote
// in its own data folder ("SentBatches/<owner>/<zone>/<author>/<device>/"),
// appends after the last of them, whatever the sync folder shows, and writes
// back, byte for byte, a batch of its own that went missing there (or has
// something else at its name, which is moved aside), so every reader that
// has not taken it yet still can.
//
// Blocking: every call reads or writes files. One thread at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudContainer.hpp"

namespace vyre {

class CloudJournalWriter {
public:
    static constexpr std::string_view folderName = "SentBatches";

    // Keeps its batches under `dataFolder`, through `files`.
    explicit CloudJournalWriter(std::filesystem::path dataFolder,
                                std::shared_ptr<CloudFileSystem> files = CloudFileSystem::posix());

    // The last batch written to the journal; none (sequence 0) when it was
    // never written. A journal the data folder keeps nothing of yet (written
    // before batches were kept here) is taken over once from the sync folder:
    // from `legacy` (the last batch an older record of this device names) or
    // else from the batches of this device that chain from the first, each
    // copied here. Throws CloudError.
    CloudJournalCursor last(const CloudContainer& container, const CloudJournalID& journal,
                            const CloudIdentity& identity, const std::optional<CloudJournalCursor>& legacy = std::nullopt);

    // Appends the entries after the journal's last batch, as one batch or
    // more: each is kept here before it is written to the sync folder. What
    // lies at the names it writes and is no batch of this device is moved
    // aside (added to `movedAside`). Throws CloudError: quotaExceeded,
    // permissionFailure, networkUnavailable, and internalError when another
    // machine writes this device's journal.
    std::vector<CloudBatch> append(const CloudContainer& container, const CloudJournalID& journal,
                                   const std::vector<CloudRecordEntry>& entries, const CloudIdentity& identity,
                                   std::vector<std::filesystem::path>* movedAside = nullptr);

    // Writes back every batch of the journal kept here that the sync folder
    // is missing, moving aside what lies at its name instead (a folder, a
    // link, another file): answers what was moved aside. Throws CloudError.
    std::vector<std::filesystem::path> repair(const CloudContainer& container, const CloudJournalID& journal);

    // The journals this data folder has written, by their kept batches.
    std::vector<CloudJournalID> journals() const;

private:
    std::filesystem::path folderOf(const CloudJournalID& journal) const;

    std::filesystem::path root_;
    std::shared_ptr<CloudFileSystem> files_;
    std::map<CloudJournalID, CloudJournalCursor> last_;  // known already
};

}  // namespace vyre
