#pragma once

// The container: a folder, shared between machines (and people) by whatever
// file-sync tool or network file system the user chooses. No file in it is
// ever written by two devices, so a sync tool never has two versions of one
// file to reconcile. Where everything lies is CloudContainerLayout's; the
// folder is reached as a CloudRoot (names below it, never through a link).
//
// A container holds the folder's parts, each with one job:
//   CloudZoneKeys       the zones' keys: writing and reading keys, sharing
//                       and rotation, the keys unwrapped so far
//   CloudJournalReader  the journals read from cursors, with what it
//                       remembers of files that failed and folders listed
//   CloudFolderWriter   batches and key files written once, folders made,
//                       strays moved aside, a device's journal settled
// and itself answers the account status and keeps the account files. Its
// calls below are the parts' own, for callers that use the folder whole (the
// account program, tests); the engine reaches the parts.
//
// Threads: the keys are any thread's and the writer keeps nothing; the
// reader is one thread's, so reading through a container (read,
// hasBatchAfter, journalsToRead, fold) is too. Blocking: every call reads
// or writes files. Call it off the main thread and off the event loops.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudContainerLayout.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Cloud/CloudFold.hpp"
#include "Platform/Cloud/CloudFolderWriter.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudJournalReader.hpp"
#include "Platform/Cloud/CloudZoneKeys.hpp"

namespace vyre {

// The account status the sync service reports, by its raw values.
enum class CloudAccountStatus : int {
    couldNotDetermine = 0,
    available = 1,
    restricted = 2,
    noAccount = 3,
    temporarilyUnavailable = 4,
};
std::string_view cloudAccountStatusName(CloudAccountStatus status);

class CloudContainer {
public:
    static constexpr std::string_view descriptorFileName = CloudContainerLayout::descriptor;
    static constexpr std::int64_t maximumKeptBytesPerAccount = CloudJournalReader::maximumKeptBytesPerAccount;
    static constexpr std::size_t maximumJournalsPerAccount = CloudJournalReader::maximumJournalsPerAccount;
    static constexpr std::size_t readBudget = CloudJournalReader::readBudget;
    using ZoneKey = CloudZoneKey;

    // `clock` judges change times (CloudJournalReader).
    CloudContainer(std::filesystem::path folder, std::string identifier,
                   std::shared_ptr<CloudFileSystem> files = CloudFileSystem::posix(),
                   CloudClock clock = systemCloudClock());
    CloudContainer(const CloudContainer&) = delete;
    CloudContainer& operator=(const CloudContainer&) = delete;

    const std::filesystem::path& folder() const { return layout_.folder(); }
    const std::string& identifier() const { return identifier_; }
    const CloudContainerLayout& layout() const { return layout_; }
    const CloudRoot& root() const { return root_; }
    const CloudZoneKeys& keys() const { return keys_; }
    const CloudFolderWriter& writer() const { return writer_; }
    CloudJournalReader& reader() const { return *reader_; }

    // No identity: noAccount. The folder missing or unreachable (or without
    // its descriptor yet): temporarilyUnavailable. Not writable: restricted.
    // Descriptor and account file as they should be: available. A folder
    // whose descriptor is gone or replaced counts as the account's container
    // when the identity names this container and the account's file verifies
    // there with the identity's keys (its descriptor is then written back:
    // writeBackDescriptor). Anything else: couldNotDetermine. Reads only.
    CloudAccountStatus status(const CloudIdentity* identity) const;
    // Writes the descriptor back when the folder lost it or holds something
    // else at its name (moved aside), only when `identity` names this
    // container, its account file verifies here (an empty mount point holds
    // none) and the folder is `known`, the one the data folder last found
    // holding its descriptor, when it knows one (the account file is public:
    // another folder put at the path may hold a copy of it). Writes `kept`
    // when it is a descriptor of this container, else a new one. Answers the
    // descriptor the folder holds now, when it is one of this container (to
    // keep); nothing when it holds none and was not written back. Throws
    // CloudError.
    std::optional<std::string> writeBackDescriptor(const CloudIdentity& identity, const std::optional<std::string>& kept,
                                                   const std::optional<CloudRoot::Identity>& known) const;
    // Whether `bytes` are a descriptor of this container.
    bool isDescriptor(std::string_view bytes) const;
    // Makes the folder and its descriptor when they are missing (the
    // account program does, never the engine). Throws CloudError.
    void create() const;
    // Writes the account file of `identity` when it is missing (or does not
    // verify); one that verifies must hold the same keys, or CloudError
    // notAuthenticated is thrown (an identity damaged on its way here). Throws
    // CloudError.
    void registerAccount(const CloudIdentity& identity) const;
    // An account's public keys, when its file is there and verifies.
    std::optional<CloudAccountKeys> account(std::string_view userRecordName) const;
    bool zoneExists(const CloudZoneID& zone) const;

    // The parts' calls (see their headers).
    ZoneKey writingKey(const CloudZoneID& zone, const CloudIdentity& identity) const {
        return keys_.writingKey(zone, identity);
    }
    std::optional<std::string> readingKey(const CloudZoneID& zone, std::string_view keyID,
                                          const CloudIdentity& identity) const {
        return keys_.readingKey(zone, keyID, identity);
    }
    void shareZoneKeys(const CloudZoneID& zone, const CloudAccountKeys& recipient, const CloudIdentity& owner) const {
        keys_.share(zone, recipient, owner);
    }
    ZoneKey rotateZoneKey(const CloudZoneID& zone, const std::vector<CloudAccountKeys>& recipients,
                          const CloudIdentity& owner) const {
        return keys_.rotate(zone, recipients, owner);
    }
    std::map<std::string, std::map<std::string, CloudEntryKind>> keyEntries(const CloudZoneID& zone) const {
        return keys_.entries(zone);
    }
    std::vector<CloudZoneID> zones(std::string_view ownerName) const { return reader_->zones(ownerName); }
    std::vector<std::string> authors(const CloudZoneID& zone) const { return reader_->authors(zone); }
    std::vector<CloudJournalID> journals(const CloudZoneID& zone, std::string_view author) const {
        return reader_->journals(zone, author);
    }
    std::vector<CloudJournalID> journals(const CloudZoneID& zone) const { return reader_->journals(zone); }
    std::vector<CloudJournalID> journalsToRead(const CloudZoneID& zone, std::string_view author,
                                               const std::map<CloudJournalID, CloudJournalCursor>& taken,
                                               std::size_t bound) const {
        return reader_->journalsToRead(zone, author, taken, bound);
    }
    CloudJournalRead read(const CloudJournalID& journal, const CloudJournalCursor& from,
                          const CloudBatchFile::ZoneKeyLookup& zoneKey, std::size_t limit = 64,
                          std::size_t byteBudget = readBudget) const {
        return reader_->read(journal, from, zoneKey, limit, byteBudget);
    }
    bool hasBatchAfter(const CloudJournalID& journal, const CloudJournalCursor& from) const {
        return reader_->hasBatchAfter(journal, from);
    }
    // The zone as `identity` can read it now, folded from its start.
    CloudZoneFold fold(const CloudZoneID& zone, const CloudIdentity& identity,
                       std::vector<CloudJournalStop>* stops = nullptr) const {
        return reader_->fold(zone, keys_.readingKeys(zone, identity), stops);
    }
    // Appends the entries to this device's journal after `last` (its last
    // batch), under the zone's writing key.
    std::vector<CloudBatch> append(const CloudJournalID& journal, const CloudJournalCursor& last,
                                   const std::vector<CloudRecordEntry>& entries, const CloudIdentity& identity) const {
        return writer_.append(journal, last, entries, identity, keys_.writingKey(journal.zone, identity));
    }
    std::vector<CloudSealedBatch> seal(const CloudJournalID& journal, const CloudJournalCursor& last,
                                       const std::vector<CloudRecordEntry>& entries,
                                       const CloudIdentity& identity) const {
        return writer_.seal(journal, last, entries, identity, keys_.writingKey(journal.zone, identity));
    }
    CloudJournalCursor lastWritten(const CloudJournalID& journal, const CloudIdentity& identity) const {
        return writer_.lastWritten(journal, keys_.readingKeys(journal.zone, identity));
    }
    CloudJournalTail settleJournal(const CloudJournalID& journal, const std::optional<CloudJournalCursor>& known,
                                   const CloudIdentity& identity, std::vector<std::string>* taken = nullptr) const {
        return writer_.settleJournal(journal, known, keys_.readingKeys(journal.zone, identity), taken);
    }
    static CloudError anotherCopyWrites() { return CloudFolderWriter::anotherCopyWrites(); }

    std::filesystem::path zoneFolder(const CloudZoneID& zone) const {
        return layout_.path(CloudContainerLayout::zone(zone));
    }
    std::filesystem::path journalFolder(const CloudJournalID& journal) const {
        return layout_.path(CloudContainerLayout::journal(journal));
    }
    std::filesystem::path keyFile(const CloudZoneID& zone, std::string_view keyID, std::string_view recipient) const {
        return layout_.path(CloudContainerLayout::keyFile(zone, keyID, recipient));
    }

private:
    // Whether the folder holds `identity`'s account, by its file verifying here with the identity's keys.
    bool holdsAccountOf(const CloudIdentity& identity) const;
    std::string descriptorText() const;

    std::string identifier_;
    std::shared_ptr<CloudFileSystem> files_;
    CloudContainerLayout layout_;
    CloudRoot root_;
    mutable bool foreignFolderLogged_ = false;  // a descriptor not written back into another folder, said once
    CloudFolderWriter writer_;
    CloudZoneKeys keys_;
    std::unique_ptr<CloudJournalReader> reader_;
};

}  // namespace vyre
