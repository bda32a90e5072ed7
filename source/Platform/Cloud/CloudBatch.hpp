#pragma once

// One batch of a journal: the record versions one device of one author sent
// to one zone at once, as the immutable file
// "zones/<owner>/<zone>/journals/<author>/<device>/<sequence>.batch".
//
// The file is JSON: {"format":1,"header":<Base64>,"ciphertext":<Base64>,
// "signature":<Base64>}. The header (JSON, format 1) names the container,
// zone, author with its public signing key, device, sequence, the hash of the
// journal's previous batch and the zone key's id, and carries the nonce and
// the file's size (batches written before the size was there carry none); it
// stays readable so a reader can tell what it holds before it has the key,
// and comes first, so a reader can refuse a file that is not the batch its
// place names from its first few KiB.
// The entries are encrypted with the zone key (XChaCha20-Poly1305) with the
// header bytes as associated data, and the author signs the header and the
// ciphertext (Ed25519). Nothing but the names above is readable without the
// zone key: record types, names and fields all sit in the ciphertext.
//
// An entry is {"kind","recordType","recordName","parent","lamport"} with
// "fields" for a save and, for a deletion that moves the record to another
// zone, "movedTo" (readers that know nothing of moves read a deletion).
//
// The reader is the container's parser of outside input: every field is
// checked against what the file's place says it must be, the file's members
// have plain names (ASCII, no escapes), each once, and a batch that does not
// verify is refused as a whole.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vyre {

class CloudIdentity;

struct CloudZoneID {
    std::string ownerName;  // the owner's user record name
    std::string zoneName;
    friend auto operator<=>(const CloudZoneID&, const CloudZoneID&) = default;
    friend bool operator==(const CloudZoneID&, const CloudZoneID&) = default;
    // Letters, digits, ".", "_" and "-", at most 64, not starting with ".".
    static bool isZoneName(std::string_view text);
};

// One record of a zone. Local metadata names the user's own zones with a
// stand-in owner name; the container always with the owner's user record name.
struct CloudRecordID {
    std::string recordName;
    CloudZoneID zone;
    friend auto operator<=>(const CloudRecordID&, const CloudRecordID&) = default;
    friend bool operator==(const CloudRecordID&, const CloudRecordID&) = default;
};

// The journal of one device of one author in one zone.
struct CloudJournalID {
    CloudZoneID zone;
    std::string author;  // user record name
    std::string device;  // device id
    friend auto operator<=>(const CloudJournalID&, const CloudJournalID&) = default;
    friend bool operator==(const CloudJournalID&, const CloudJournalID&) = default;
};

// One version of one record: saved with its fields, or deleted.
struct CloudRecordEntry {
    enum class Kind : std::uint8_t { save, deletion };
    Kind kind = Kind::save;
    std::string recordType;
    std::string recordName;
    std::optional<std::string> parentRecordName;
    std::int64_t lamport = 0;
    // A JSON object's text for a save (the reader gives it compact, keys
    // sorted); empty for a deletion.
    std::string fields;
    // Of a deletion: the record moved to that zone of the same owner, where
    // it lives on (sharing moves a Space's hierarchy into a zone of its own).
    std::optional<std::string> movedTo = std::nullopt;
    friend bool operator==(const CloudRecordEntry&, const CloudRecordEntry&) = default;
};

struct CloudBatchHeader {
    std::string container;
    CloudJournalID journal;
    std::string authorSigningKey;
    std::int64_t sequence = 0;  // 1, 2, ...
    std::string previous;       // the previous batch's hash; empty for the first
    std::string keyID;
    friend bool operator==(const CloudBatchHeader&, const CloudBatchHeader&) = default;
};

struct CloudBatch {
    CloudBatchHeader header;
    std::vector<CloudRecordEntry> entries;
    std::string hash;  // hexadecimal; the next batch names it as `previous`
};

// Why a batch could not be read.
class CloudBatchError : public std::runtime_error {
public:
    enum class Kind {
        incomplete,    // not (yet) a whole batch file: read it again later
        missingKey,    // its zone key is not (yet) readable here: read it again later
        unverifiable,  // whole, but not what it claims: ignore it
    };
    CloudBatchError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

namespace CloudBatchFile {

inline constexpr std::int64_t format = 1;
// Readers refuse a larger file; writers keep well below it.
inline constexpr std::size_t maximumSize = 16 * 1024 * 1024;
// Writers start a new batch once the entries' text passes this.
inline constexpr std::size_t entriesSizeGoal = 4 * 1024 * 1024;
inline constexpr std::size_t maximumEntryCount = 200000;
// The greatest stamp an entry may carry; readers refuse a batch with a greater one.
inline constexpr std::int64_t maximumStamp = std::int64_t{1} << 62;

// "0000000000000042.batch" for 42; nothing for any other name.
std::string fileName(std::int64_t sequence);
std::optional<std::int64_t> sequenceOfFileName(std::string_view name);

// The file of a batch of `entries`, signed by `author` (whose signing key the
// header's is made to be) and encrypted with the zone key, and its hash.
struct Sealed {
    std::string bytes;
    std::string hash;
};
Sealed seal(CloudBatchHeader header, const std::vector<CloudRecordEntry>& entries, std::string_view zoneKey,
            const CloudIdentity& author);

// Reads a batch file found at the place of `expected` (its container,
// journal and sequence); `zoneKey` answers a key id with the key, if readable
// here. Throws CloudBatchError.
using ZoneKeyLookup = std::function<std::optional<std::string>(std::string_view keyID)>;
CloudBatch open(std::string_view bytes, const CloudBatchHeader& expected, const ZoneKeyLookup& zoneKey);

// What a reader looks at of a file before it reads it whole.
inline constexpr std::size_t headSize = 4096;
// Judges a file of `size` bytes found at the place of `expected` from its
// first bytes (`head`, at most the whole file): throws CloudBatchError when
// they already show it cannot be that batch (not JSON, not a batch file, a
// header of another place or author, another size than it claims). Passes
// whatever may still be the batch, so `open` refuses every file this refuses.
void checkHead(std::string_view head, std::size_t size, const CloudBatchHeader& expected);

// Where a batch file says it lies in its journal, read without its key and
// verifying nothing: its sequence, the hash it names as its predecessor's and
// its own hash (the one `open` answers). A writer follows its own batches'
// chain with it, whatever zone keys it still holds; nothing for bytes that are
// no batch file.
struct Link {
    std::int64_t sequence = 0;
    std::string previous;
    std::string hash;
    friend bool operator==(const Link&, const Link&) = default;
};
std::optional<Link> linkOf(std::string_view bytes);

// The entries' plaintext and back (the reader's inner step).
std::string encodeEntries(const std::vector<CloudRecordEntry>& entries);
std::vector<CloudRecordEntry> decodeEntries(std::string_view plaintext);

}  // namespace CloudBatchFile

}  // namespace vyre
