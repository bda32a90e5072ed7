#pragma once

// A zone's keys. Each is random, named by its hash, and wrapped with HPKE
// (X25519) for each recipient: the owner, and the participants of the
// zone's shares, so a folder shared with other people shows each of them
// only the zones shared with them. Only the owner makes and hands out keys,
// and signs each wrapping for its place; a wrapping signed by anyone else,
// or for another place, is no key. Removing a participant rotates the key:
// later batches are unreadable to it.
//
// Keys unwrapped once are kept, per identity that opened them (a lock
// guards them: any thread). Blocking: every call but a kept key's reads or
// writes files. Every call throws CloudError on the folder's failures.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Cloud/CloudFolderWriter.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"

namespace vyre {

class CloudZoneKeys {
public:
    // An account's public keys, when its file is there and verifies.
    using AccountLookup = std::function<std::optional<CloudAccountKeys>(std::string_view userRecordName)>;

    // The keys below `root`, whose folder is the container `identifier` names, written through `writer`.
    CloudZoneKeys(const CloudRoot& root, std::string identifier, const CloudFolderWriter& writer, AccountLookup accounts);
    CloudZoneKeys(const CloudZoneKeys&) = delete;
    CloudZoneKeys& operator=(const CloudZoneKeys&) = delete;

    // Whether a name can be a key's id (the name of its folder below the zone's keys).
    static bool isKeyID(std::string_view text);

    // The key `identity` writes a zone with: the newest of the zone's keys
    // wrapped for it, or a new one written for it (only the owner makes one).
    CloudZoneKey writingKey(const CloudZoneID& zone, const CloudIdentity& identity) const;
    // A key of the zone by id, when one is wrapped for `identity` and verifies.
    // Throws CloudError notAuthenticated when the owner wrapped it for this
    // account, but it does not open with the identity's keys (an identity
    // imported from a damaged export): nothing of the zone is readable here.
    std::optional<std::string> readingKey(const CloudZoneID& zone, std::string_view keyID,
                                          const CloudIdentity& identity) const;
    // `readingKey` as a batch asks for its key; `identity` must outlive it.
    CloudBatchFile::ZoneKeyLookup readingKeys(const CloudZoneID& zone, const CloudIdentity& identity) const;

    // Wraps every key of the owner's zone for `recipient` (inviting it).
    void share(const CloudZoneID& zone, const CloudAccountKeys& recipient, const CloudIdentity& owner) const;
    // A new key for the owner and `recipients`, newer than every other, so
    // the zone's later batches are unreadable to everyone else (removing).
    CloudZoneKey rotate(const CloudZoneID& zone, const std::vector<CloudAccountKeys>& recipients,
                        const CloudIdentity& owner) const;

    // The wrapped keys in a zone's folder: key id → recipient → what lies
    // at its name. None when the folder (or one on its way) is missing or no
    // folder.
    std::map<std::string, std::map<std::string, CloudEntryKind>> entries(const CloudZoneID& zone) const;
    // The file at a wrapped key's name when it is one the zone's owner
    // (`owner`, this device's account) signed for that place; nothing else.
    std::optional<std::string> ownersFile(const CloudZoneID& zone, std::string_view keyID, std::string_view recipient,
                                          const CloudIdentity& owner) const;
    // Writes a wrapped key's file at its name, never over anything there:
    // false when the name is taken.
    bool writeFile(const CloudZoneID& zone, std::string_view keyID, std::string_view recipient, std::string_view bytes,
                   std::vector<std::filesystem::path>* movedAside = nullptr) const;

private:
    // The keys of the zone wrapped for `identity`, oldest first.
    std::vector<CloudZoneKey> readableKeys(const CloudZoneID& zone, const CloudIdentity& identity,
                                           double* newestCreated) const;
    std::optional<std::string> loadKey(const CloudZoneID& zone, std::string_view keyID, const CloudIdentity& identity,
                                       double* created) const;
    void writeKey(const CloudZoneID& zone, const CloudZoneKey& key, double created, const CloudAccountKeys& recipient,
                  const CloudIdentity& owner) const;
    void keep(const CloudZoneID& zone, const CloudZoneKey& key, const CloudIdentity& identity) const;

    const CloudRoot& root_;
    std::string identifier_;
    const CloudFolderWriter& writer_;
    AccountLookup accounts_;
    mutable std::mutex mutex_;
    // Unwrapped keys, by zone, key id and the identity they were unwrapped for.
    mutable std::map<std::tuple<CloudZoneID, std::string, std::string>, std::string> kept_;
};

}  // namespace vyre
