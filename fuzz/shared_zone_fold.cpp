// A shared Space's zone as a reader's engine folds and applies it, with a
// batch that a participant wrote from fuzzed entries and sealed with its own
// keys and the zone's key, so every input reaches the entries' reader, the
// fold with the share's rules and the apply, not only the signature check.
//
// The zone: the owner's Space with a rule and its share, which lists an
// editor and a viewer who both accepted. Two readers, made once: the owner
// (whose own zone holds a private Space with a rule) and the viewer (whose
// own zone holds a Space with a rule); both have the Default Space and its
// theme. Each input is applied to one of them and rolled back.
//
// The first byte picks the reader (bit 0: the viewer, else the owner) and the
// writer (bit 1, for the owner: the viewer writing from another device, else
// the editor); the next one how many entries follow (1 to 8). Each entry
// takes six bytes: kind (bit 0 deletion, bit 1 moved, bit 2 to the owner's
// own zone), type (one of the 13 tables, a share, an acceptance), name and
// parent (bits 0-2 which id: the shared Space, its rule, the reader's own
// Space and rule, the Default Space, a new one; bits 4-5 the spelling: as
// written, lower case, an acceptance's name, a share's or another name;
// bit 6 another table; a parent is there with bit 7 and names a Space
// unless bit 6), stamp (low bits: small, the format's limit, past the reach,
// spread) and fields (a rule, a Space, a theme, each of an id from the bits
// above bit 2; or a share's fields or the input's text). What is left is
// the text of fuzzed fields.
//
// Whatever the entries, no row outside the share's hierarchy changes (its
// columns, its zone), every row the pass makes or keeps in the hierarchy
// belongs to the share's zone, and the reader's clock stays within reach of
// what it was. A fold that keeps of the participants only what can count
// once the owner's batches are in (vyre-cloud's) shows what a fold keeping
// every version shows: the same visible versions, shares and clock.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudFold.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudShare.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Support/FuzzSupport.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

// libFuzzer options: -max_len=4096

using namespace vyre;

namespace {

constexpr std::string_view kContainer = "iCloud.com.vyre.Vyre";
const std::string kKey(32, '\5');
const std::string kKeyID = "0123456789abcdef0123456789abcdef";

const UUID kShared = *UUID::parse("5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3");
const UUID kSharedRule = *UUID::parse("5A0B1C2D-0000-4A5B-8C6D-000000000001");
const UUID kOwnSpace = *UUID::parse("0E0E0E0E-0000-4000-8000-000000000001");
const UUID kOwnRule = *UUID::parse("0E0E0E0E-0000-4000-8000-000000000002");
const UUID kNew = *UUID::parse("AAAAAAAA-0000-4000-8000-000000000003");

struct People {
    CloudIdentity owner = CloudIdentity::create(std::string(kContainer), "/fuzz");
    CloudIdentity editor = CloudIdentity::create(std::string(kContainer), "/fuzz");
    CloudIdentity viewer = CloudIdentity::create(std::string(kContainer), "/fuzz");
    CloudZoneID zone{owner.userRecordName(), "Space-" + kShared.lowercaseString()};
    std::string ownerDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";
    std::string editorDevice = "1f0e0d0c-0b0a-4908-8706-050403020100";
    std::string viewerDevice = "2f0e0d0c-0b0a-4908-8706-050403020100";
    std::string otherDevice = "3f0e0d0c-0b0a-4908-8706-050403020100";
    CloudShare share;
};

const People& people() {
    static const People made = [] {
        People p;
        p.share = CloudShare::make({SyncedTables::recordName("spaceRecords", kShared), p.zone}, "Team", p.owner.keys());
        p.share.setParticipant(p.editor.keys(), CloudSharePermission::readWrite, {});
        p.share.setParticipant(p.viewer.keys(), CloudSharePermission::readOnly, {});
        return p;
    }();
    return made;
}

// A batch as a reader takes it from the folder: sealed by `author`, then opened.
std::optional<CloudBatch> batch(const CloudIdentity& author, const std::string& device, std::int64_t sequence,
                                const std::string& previous, const std::vector<CloudRecordEntry>& entries) {
    CloudBatchHeader header;
    header.container = std::string(kContainer);
    header.journal = {people().zone, author.userRecordName(), device};
    header.sequence = sequence;
    header.previous = previous;
    header.keyID = kKeyID;
    const auto sealed = CloudBatchFile::seal(header, entries, kKey, author);
    header.authorSigningKey = author.keys().signingPublicKey;
    header.journal.author = author.userRecordName();
    try {
        return CloudBatchFile::open(sealed.bytes, header, [](std::string_view id) -> std::optional<std::string> {
            if (id == kKeyID) return kKey;
            return std::nullopt;
        });
    } catch (const CloudBatchError&) {
        return std::nullopt;
    }
}

CloudRecordEntry save(std::string_view table, const UUID& id, std::optional<std::string> parent, std::int64_t lamport,
                      std::string fields) {
    return {CloudRecordEntry::Kind::save, std::string(table), SyncedTables::recordName(table, id), std::move(parent),
            lamport, std::move(fields), std::nullopt};
}

BreakpointRuleRecord rule(const UUID& id, const UUID& space, std::string name) {
    BreakpointRuleRecord record;
    record.id = id;
    record.spaceId = space;
    record.isEnabled = true;
    record.name = std::move(name);
    record.matchPattern = "https://example.com/*";
    record.matchModeRawValue = "glob";
    return record;
}

// One row of a synced table as the invariant compares it.
struct RowState {
    std::string fields;
    std::optional<std::string> parent;  // "<table>:<id>" of its parent row
    std::string zone;                   // its metadata's zone, "" without
    friend bool operator==(const RowState&, const RowState&) = default;
};
using Rows = std::map<std::pair<std::string, std::string>, RowState>;  // (table, id)

Rows rowsOf(Database& db) {
    Rows rows;
    for (const auto& table : SyncedTables::all()) {
        std::vector<UUID> ids;
        auto statement = db.prepare("SELECT \"id\" FROM " + quotedIdentifier(table.name));
        while (statement.step()) ids.push_back(*UUID::parse(statement.row().read<std::string>(0)));
        for (const auto& id : ids) {
            const auto row = SyncedTables::Row::read(db, table, id);
            if (!row) continue;
            RowState state{row->fields(), std::nullopt, ""};
            if (const auto parent = row->parentID()) state.parent = std::string(table.parentTable) + ":" + parent->uuidString();
            auto zone = db.fetchValue<std::string>("SELECT \"zoneOwnerName\" || '/' || \"zoneName\" FROM "
                                                   "\"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = ? AND "
                                                   "\"recordPrimaryKey\" = ?",
                                                   table.name, id.lowercaseString());
            state.zone = zone.value_or("");
            rows[{std::string(table.name), id.uuidString()}] = std::move(state);
        }
    }
    return rows;
}

// Whether a row hangs, by its parent columns, from the shared Space.
bool inShare(const Rows& rows, std::pair<std::string, std::string> key) {
    for (int depth = 0; depth < 8; ++depth) {
        if (key == std::pair<std::string, std::string>{"spaceRecords", kShared.uuidString()}) return true;
        const auto found = rows.find(key);
        if (found == rows.end() || !found->second.parent) return false;
        const auto colon = found->second.parent->find(':');
        key = {found->second.parent->substr(0, colon), found->second.parent->substr(colon + 1)};
    }
    return false;
}

class Reader {
public:
    Reader(const CloudIdentity& me, bool owner) : me_(me.userRecordName()) {
        const auto path = DatabasePool::temporaryPath();
        metadatabase_ = std::make_shared<FileSyncMetadatabase>(path.string() + "-sync");
        pool_ = VyreDatabase::openDatabase(path, false, metadatabase_);
        const auto& p = people();
        pool_->write([&](Database& db) {
            insertRecord(db, SpaceRecord{kOwnSpace, "Own", "#000000", 1, 0, false});
            insertRecord(db, rule(kOwnRule, kOwnSpace, "Own rule"));
            upsertRecord(db, SpaceThemeRecord{Space::defaultID, Blob(std::string("theme"))});
            if (owner) {
                // The owner's shared Space lives in the share's zone.
                insertRecord(db, SpaceRecord{kShared, "Team", "#000000", 2, 0, false});
                insertRecord(db, rule(kSharedRule, kShared, "Shared rule"));
                const SyncTrackingPause pause;
                db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"zoneName\" = ? WHERE \"recordPrimaryKey\" "
                           "IN (?, ?)",
                           p.zone.zoneName, kShared.lowercaseString(), kSharedRule.lowercaseString());
            } else {
                SyncRecordStore::setAcceptedShares(db, {{p.zone, p.share.shareName, p.share.rootRecordID.recordName}});
            }
            db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"pendingChange\" = 0");
            // The zone as the share made it: the owner's Space, rule and share, both acceptances.
            std::vector<CloudBatch> batches;
            batches.push_back(*batch(p.owner, p.ownerDevice, 1, "",
                                     {save("spaceRecords", kShared, std::nullopt, 1,
                                           encodeJSON(SpaceRecord{kShared, "Team", "#000000", 2, 0, false})),
                                      save("breakpointRuleRecords", kSharedRule, p.share.rootRecordID.recordName, 2,
                                           encodeJSON(rule(kSharedRule, kShared, "Shared rule"))),
                                      p.share.entry(3)}));
            const std::tuple<const CloudIdentity*, const std::string*, std::int64_t> accepting[] = {
                {&p.editor, &p.editorDevice, 4}, {&p.viewer, &p.viewerDevice, 5}};
            for (const auto& [who, device, lamport] : accepting) {
                batches.push_back(*batch(*who, *device, 1, "",
                                         {CloudShare::acceptanceEntry(p.share.shareName, who->userRecordName(), lamport)}));
            }
            std::vector<std::pair<CloudJournalID, CloudJournalCursor>> read;
            for (const auto& each : batches) read.emplace_back(each.header.journal, CloudJournalCursor{1, each.hash, false});
            SyncRecordStore::foldSharedZone(db, p.zone, batches, read, me_);
            SyncRecordStore::applyServerChanges(db, me_);
            editorHash_ = batches[1].hash;
            viewerHash_ = batches[2].hash;
            zoneBatches_ = batches;
        });
        const auto rows = pool_->read([](Database& db) { return rowsOf(db); });
        FUZZ_CHECK(rows.contains({"breakpointRuleRecords", kSharedRule.uuidString()}));
    }
    ~Reader() {
        const auto path = pool_->path();
        pool_.reset();
        std::error_code ignored;
        for (const std::string& file : {path.string(), path.string() + "-sync"}) {
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix, ignored);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Folds and applies the writer's batch, checks, and rolls every change back.
    void take(const CloudBatch& written) {
        struct RollBack {};
        try {
            pool_->write([&](Database& db) {
                const Rows before = rowsOf(db);
                const std::int64_t clock = SyncRecordStore::clock(db);
                const CloudJournalID& journal = written.header.journal;
                SyncRecordStore::foldSharedZone(db, people().zone, {written},
                                                {{journal, {written.header.sequence, written.hash, false}}}, me_);
                SyncRecordStore::applyServerChanges(db, me_);
                const Rows after = rowsOf(db);
                const std::string zone = people().zone.ownerName == me_ ? "__defaultOwner__/" + people().zone.zoneName
                                                                        : people().zone.ownerName + "/" + people().zone.zoneName;
                for (const auto& [key, state] : before) {
                    if (inShare(before, key)) continue;
                    const auto now = after.find(key);
                    FUZZ_CHECK(now != after.end() && now->second == state);
                }
                for (const auto& [key, state] : after) {
                    if (!before.contains(key)) FUZZ_CHECK(inShare(after, key));
                    if (inShare(after, key)) FUZZ_CHECK(state.zone == zone);
                }
                FUZZ_CHECK(SyncRecordStore::clock(db) - clock <= CloudZoneFold::stampReach);
                throw RollBack{};
            });
        } catch (const RollBack&) {
        }
    }
    const std::string& previousOf(bool editor) const { return editor ? editorHash_ : viewerHash_; }
    // The zone's batches as the share made it, the owner's first.
    const std::vector<CloudBatch>& zoneBatches() const { return zoneBatches_; }

private:
    std::vector<CloudBatch> zoneBatches_;
    std::string me_;
    std::shared_ptr<FileSyncMetadatabase> metadatabase_;
    std::shared_ptr<DatabasePool> pool_;
    std::string editorHash_, viewerHash_;
};

// Builds entries from the input's bytes.
class Entries {
public:
    explicit Entries(fuzz::FuzzInput& input) : input_(input) {}

    std::vector<CloudRecordEntry> make() {
        const std::size_t count = 1 + input_.choice(8);
        std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t>> picks;
        for (std::size_t i = 0; i < count; ++i) {
            picks.emplace_back(input_.byte(), input_.byte(), input_.byte(), input_.byte(), input_.byte(), input_.byte());
        }
        // What is left is split between the entries that take fuzzed fields.
        text_ = std::string(input_.rest());
        std::vector<CloudRecordEntry> entries;
        for (const auto& [kind, type, name, parent, stamp, fields] : picks) {
            entries.push_back(entry(kind, type, name, parent, stamp, fields));
        }
        return entries;
    }

private:
    static const std::vector<std::string>& types() {
        static const std::vector<std::string> all = [] {
            std::vector<std::string> names;
            for (const auto& table : SyncedTables::all()) names.emplace_back(table.name);
            names.emplace_back(CloudShare::recordType);
            names.emplace_back(CloudShare::acceptanceRecordType);
            return names;
        }();
        return all;
    }
    // Ids the names and fields take: the readers' own rows, the share's, a new one.
    static UUID id(std::uint8_t pick) {
        switch (pick % 6) {
            case 0: return kShared;
            case 1: return kSharedRule;
            case 2: return kOwnSpace;
            case 3: return kOwnRule;
            case 4: return Space::defaultID;
            default: return kNew;
        }
    }
    std::string recordName(std::uint8_t pick, const std::string& type) const {
        const auto& p = people();
        const std::string table = (pick & 0x40) ? types()[(pick >> 3) % 13] : type;
        switch ((pick >> 4) % 4) {
            case 0: return SyncedTables::recordName(table, id(pick));
            case 1: {  // another spelling
                std::string name = id(pick).lowercaseString() + ":" + table;
                return name;
            }
            case 2:
                return CloudShare::acceptanceRecordName(p.share.shareName,
                                                        (pick & 1) ? p.editor.userRecordName() : p.viewer.userRecordName());
            default: return pick & 1 ? p.share.shareName : std::string("x");
        }
    }
    std::string fields(std::uint8_t pick, const std::string& type, const UUID& self) {
        const UUID parent = id(pick >> 3);
        switch (pick % 4) {
            case 0: return encodeJSON(rule(self, parent, "Fuzzed"));
            case 1: return encodeJSON(SpaceRecord{self, "Fuzzed", "#000000", 1, 0, false});
            case 2: return encodeJSON(SpaceThemeRecord{self, Blob(std::string("fuzzed"))});
            default: {
                // A share's fields, or the input's own text.
                if (type == CloudShare::recordType) return people().share.fields();
                const std::size_t size = std::min<std::size_t>(text_.size(), 512);
                std::string taken = text_.substr(0, size);
                text_.erase(0, size);
                return taken;
            }
        }
    }
    CloudRecordEntry entry(std::uint8_t kind, std::uint8_t type, std::uint8_t name, std::uint8_t parent,
                           std::uint8_t stamp, std::uint8_t fields) {
        CloudRecordEntry entry;
        entry.kind = kind & 1 ? CloudRecordEntry::Kind::deletion : CloudRecordEntry::Kind::save;
        entry.recordType = types()[type % types().size()];
        entry.recordName = recordName(name, entry.recordType);
        if (parent & 0x80) entry.parentRecordName = recordName(parent, "spaceRecords");
        switch (stamp % 4) {
            case 0: entry.lamport = 10 + (stamp >> 2); break;
            case 1: entry.lamport = CloudBatchFile::maximumStamp; break;
            case 2: entry.lamport = CloudZoneFold::stampReach + (stamp >> 2); break;
            default: entry.lamport = 1 + (stamp >> 2) * 1000003; break;
        }
        if (entry.kind == CloudRecordEntry::Kind::save) {
            const auto named = SyncedTables::parseRecordName(entry.recordName);
            entry.fields = this->fields(fields, entry.recordType, named ? named->id : kNew);
        } else if (kind & 2) {
            entry.movedTo = kind & 4 ? "VyreWorkspace" : people().zone.zoneName;
        }
        return entry;
    }

    fuzz::FuzzInput& input_;
    std::string text_;
};

// The fold of the zone with the written batch keeping every version, and
// keeping of the participants only what can count: they show the same.
void checkFoldKeepingWhatCounts(const std::vector<CloudBatch>& zone, const CloudBatch& written) {
    const auto& owner = people().zone.ownerName;
    CloudZoneFold whole;
    CloudZoneFold counting;
    for (CloudZoneFold* fold : {&whole, &counting}) {
        fold->setKeepsFields(false);
        for (const auto& batch : zone) {
            if (batch.header.journal.author == owner) fold->add(batch);
        }
    }
    counting.ownersComplete();
    for (CloudZoneFold* fold : {&whole, &counting}) {
        for (const auto& batch : zone) {
            if (batch.header.journal.author != owner) fold->add(batch);
        }
        fold->add(written);
    }
    FUZZ_CHECK(counting.kept().size() <= whole.kept().size());
    FUZZ_CHECK(counting.highestLamport() == whole.highestLamport());
    FUZZ_CHECK(counting.visible() == whole.visible());
    FUZZ_CHECK(counting.shares(people().zone) == whole.shares(people().zone));
    FUZZ_CHECK(counting.participants(people().zone) == whole.participants(people().zone));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Reader owner(people().owner, true);
    static Reader viewer(people().viewer, false);
    fuzz::FuzzInput input(data, size);
    const std::uint8_t choice = input.byte();
    Reader& reader = choice & 1 ? viewer : owner;
    const bool byEditor = !(choice & 2) || &reader == &viewer;
    const auto entries = Entries(input).make();
    const auto& p = people();
    const auto written = byEditor ? batch(p.editor, p.editorDevice, 2, reader.previousOf(true), entries)
                                  : batch(p.viewer, p.otherDevice, 1, "", entries);
    if (!written) return 0;  // entries the reader refuses whole
    reader.take(*written);
    checkFoldKeepingWhatCounts(reader.zoneBatches(), *written);
    return 0;
}
