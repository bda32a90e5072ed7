#pragma once

// Where everything lies in a container folder, by names below it (what its
// `CloudRoot` takes) and as paths (what messages and tests name):
//
//   container.json                          {"format":1,"identifier":...}
//   accounts/<userRecordName>.json          an account's public keys, signed by it
//   zones/<owner>/<zone>/keys/<keyID>/<recipient>.key
//                                           the zone key, wrapped for one recipient, signed by the owner
//   zones/<owner>/<zone>/journals/<author>/<device>/<sequence>.batch
//                                           one device's immutable, signed, encrypted batches
//   zones/<owner>/<zone>/journals/<author>/<device>/retired.json
//                                           its account's statement that the journal ends
//
// Names only: no file is looked at. The names given in are the container's
// own, already checked (user record names, zone names, device ids, key
// ids); a name that is not plain is refused by the root that takes it.
// Any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Cloud/CloudBatch.hpp"

namespace vyre {

class CloudContainerLayout {
public:
    static constexpr std::string_view descriptor = "container.json";

    explicit CloudContainerLayout(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }
    // The path of a name below the folder.
    std::filesystem::path path(std::string_view name) const;

    static std::string account(std::string_view userRecordName);
    // The zones of one owner.
    static std::string zones(std::string_view ownerName);
    static std::string zone(const CloudZoneID& zone);
    static std::string keys(const CloudZoneID& zone);
    static std::string keyFile(const CloudZoneID& zone, std::string_view keyID, std::string_view recipient);
    static std::string journals(const CloudZoneID& zone);
    // An author's journals.
    static std::string author(const CloudZoneID& zone, std::string_view author);
    static std::string journal(const CloudJournalID& journal);
    static std::string batch(const CloudJournalID& journal, std::int64_t sequence);
    // Where its account's statement that the journal ends lies (CloudJournalEnd).
    static std::string journalEnd(const CloudJournalID& journal);
    // A name below `folder`.
    static std::string below(std::string_view folder, std::string_view name);
    // The folder a name lies in; empty for one in the container folder itself.
    static std::string parent(std::string_view name);

private:
    std::filesystem::path folder_;
};

}  // namespace vyre
