// Sync passes of real engines over a real container folder, with what
// anyone who can write the folder does in between: a script decoded from
// the input plays honest changes, a participant's saves written by hand,
// deletions and plants in the folder, the owner's share changes and passes,
// then every device syncs until nothing changes, and the invariants below
// are checked.
//
// The cast, made once per process in a folder of its own (in /dev/shm when
// it can be written, else the temporary folder) and copied afresh for each
// input, then removed: the owner with two devices (A, and A2 imported from
// A's export with vyre-cloud), an editor (B) and a viewer (V) of the
// owner's Space S, invited with vyre-cloud and accepted through
// acceptShare, and the late readers of the checks: a second viewer (W),
// invited and accepted alike, and a third device of the owner (A3), imported
// but never synced; S holds the owner's rule, and the owner's private Space P a
// rule of its own. Keys and device ids are fixed, so an input plays the
// same way in every process. vyre-cloud writes as A's data folder.
//
// The input: the first byte sets the engines up (bits 0-1: a read budget of
// 64 MiB, 1 KiB, 8 KiB, 64 MiB; bit 2: at most 4 journals per account; bit 3:
// at most 1 zone per account read besides its own, else 4).
// Then up to 16 steps, each an operation byte (its value mod kOperations) and the
// bytes it takes:
//   0-3   honest change: p (bits 0-1: A, A2, B, B; bits 2-3: add, rename,
//         delete a rule of S, or a change of P, whose kind bits 4-5 give;
//         the editor renames instead), q (which rule); then the device sends
//   4-5   a participant's save written by hand into S's zone with its own
//         identity and key: p (bit 0: the viewer, else the editor; bits 1-2:
//         which of its made-up devices; bits 3-4: one save, two, a loop of
//         two rules under each other, a deletion; bits 5-7: the stamp: the
//         writer's clock and 1-4, 1, 2^31 ahead, just inside the reach of
//         the owner's stamps in S, the format's limit), and per entry t (the record: a new rule, a rule, S, P's
//         rule) and r (the parent: S, a rule, itself, the other
//         participant's acceptance, a missing rule, P; bit 3 puts the
//         rule's fields in P) with a pick byte after each
//   6     delete a batch of a journal of one of the devices (vyre-cloud's
//         included): p (journal), q (batch)
//   7-8   plant where nothing is: p (bits 0-1: a folder, a file, a link to
//         itself, a link to a batch; bits 2-3: a journal's next batch name,
//         a gap, a device folder name, a journal folder name; bit 4: one
//         further), q (where), r (link target), then a length and junk bytes
//   9     fill: p (bit 0: 24 empty device folders, else 24 junk files), q
//   10-11 share change by the owner: p mod 16: 0-5 lower the editor to read,
//         6-11 raise it to write (vyre-cloud share invite), 12-14 remove the
//         viewer (vyre-cloud share remove), 15 stop sharing (unshare)
//   12-15 a pass: p (bits 0-1: A, A2, B, V; bits 2-3: fetch, send, both)
// Operations past these (the byte mod kOperations):
//   16    replace a batch of a device's journal (vyre-cloud's included) by a
//         file of its very size: p (bits 0-1: random bytes, the batch with its
//         ciphertext changed, another batch's bytes cut or padded with spaces;
//         bit 2: written into the file itself, its modification time set
//         back, else a new file), q (journal), r (batch)
//   17    delete a batch in the middle of a device's journal (one lies before
//         and one after it): q (journal), r (batch)
//   18    junk at batch names (sparse files of a batch's largest size): p
//         (bits 0-1: a head that does not parse, another journal's batch, a
//         batch of that place claiming its own size, a header of that place
//         claiming the file's size; bit 2: at a journal's next batch name,
//         else 1 + q mod 8 journals of made-up devices with as many empty
//         device folders), q (which journal or author folder)
//   19    a link planted (see plantLink): p (bits 0-1: to the folder it lies
//         in, to that folder's parent, else to a folder outside the
//         container; bit 2: in place of a name of the container, what lay
//         there moved outside, else at a new name a reader might take in that
//         folder, or in the file's; bit 3: instead, the container folder
//         itself becomes a link to where it now lies), q (which name, of
//         every folder and file of the container, and which new name)
//   20    a data folder of the owner's copied, and both run (see
//         copyDataFolder): p (bit 0: A's, else A2's; bit 1: as a cloned
//         machine has it, its device file naming the copy's own place; bit
//         2: the copy sends first); each makes a rule of S and sends
//   21    the container's descriptor deleted or replaced: p (bits 0-1: deleted,
//         junk, another app's identifier, a folder in its place), while the
//         owner's account file lies in the folder
//   22    a statement that a device's journal ends (retired) that is not
//         its account's own for it: p mod 3 (signed by one or the other
//         account but the journal's author, or the author's own for that
//         device in another zone), q (journal), r (the batch it claims the
//         journal ends at)
//   23    zone folders planted under an account's zones folder (see
//         plantZones), more than the engines' bound of zones, each with a
//         junk first batch in a journal, an empty journal folder and a key
//         folder holding junk, and one more whose name is a real zone's in
//         capitals: p (bits 0-1: the owner's, the owner's, the editor's, the
//         viewer's; bit 2: the junk journal is at the account's real device,
//         else at a made-up one; bit 3: the other spelling is a copy of the
//         real zone's folder, else junk like the others; bit 4: it spells
//         the account's own zone, else S), q (how many past the bound: q mod 4)
//
// The invariants, after every device ran passes until nothing changed:
// - no honest change lost: of every rule no hand-written save touched, each
//   device still in the share (the owner's two, B unless stopped, V unless
//   removed or stopped) shows a change made to it that no change sure to
//   count follows (each change follows the one its device showed when it
//   was made). The owner's changes are sure to count; the editor's when it
//   was an editor, its send went through, and every later lowering or stop
//   found its batch in the folder (a batch gone when the owner closes the
//   span is one the owner never read: its change may be lost, by design).
//   P's rules likewise on the owner's two devices, and nothing hand-written
//   changes them;
// - a removal lands: a removed viewer (and after a stop the editor and the
//   viewer) no longer have S or its rules, and nothing the viewer ever
//   writes, nor the editor after a stop, shows anywhere;
// - one journal stops nothing else: whatever was done to the folder, the
//   owner's changes are checked as above on every device in the share;
// - no reader disagrees: the owner's devices and the participants still in
//   the share show the same rows of S's hierarchy (ids and fields), a
//   participant's changes kept back by its share aside, and the owner's
//   devices the same rows of P's; and so do readers that come last, a
//   second viewer (W) that read nothing since it joined with the cast and a
//   third device of the owner (A3) that never read, once they read
//   everything;
// - nothing outside the container folder is written through a link;
// - a copied data folder is a device of its own: after the passes it shows
//   the rows of S and P its original shows; copied as it is, it has
//   another device id (a clone moves once the two meet in a journal).
// - a descriptor deleted or replaced is back, as the app's, and every device
//   finds its account available.
// - a journal ends only where its account says so: a planted statement that
//   it ends (op 22) takes nothing from anyone, by the checks above.
// - a planted zone is never read as a zone: no row of any device's sync
//   state names it, no failed pass names it, and when the script played
//   nothing but honest changes, passes and planted zones, every device's
//   passes in the last round succeed.
//
// Not generated, since nothing can hold then by design: deleting or
// replacing a batch of a hand-written journal (no device keeps it to write it
// back, so a reader that took it and one that never did keep two histories);
// hand-written batches in a device's own journal (two writers of one journal
// fork it); a link in place of a folder that holds a hand-written journal; the
// descriptor gone while no account file lies in the folder (nothing then says
// the folder is the container), or the accounts replaced while it is gone.
// A participant's save of a rule of the owner's other zone is left out of
// the agreement (see check()).

// libFuzzer options: -max_len=256 -len_control=0

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudJournalEnd.hpp"
#include "Platform/Cloud/CloudJournalWriter.hpp"
#include "Platform/Cloud/CloudShare.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Cloud/CloudShareCommand.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Support/FuzzSupport.hpp"
#include "Support/MainTasks.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreSync/Engine/FolderSyncEngine.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

using namespace vyre;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRules = "breakpointRuleRecords";
constexpr std::string_view kSpaces = "spaceRecords";
constexpr std::size_t kMaximumSteps = 16;
// The operations a step plays: 0-15 above, then these.
enum Operation : int {
    kReplaceBySameSize = 16,
    kDeleteMiddleBatch = 17,
    kPlantJunk = 18,
    kPlantLink = 19,
    kCopyDataFolder = 20,
    kDamageDescriptor = 21,
    kPlantForgedEnd = 22,
    kPlantZones = 23,
    kOperations = 24
};
constexpr int kHealRounds = 8;

const UUID kShared = *UUID::parse("5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3");
const UUID kSharedRule = *UUID::parse("5A0B1C2D-0000-4A5B-8C6D-000000000001");
const UUID kOwnSpace = *UUID::parse("0E0E0E0E-0000-4000-8000-000000000001");
const UUID kOwnRule = *UUID::parse("0E0E0E0E-0000-4000-8000-000000000002");

const std::string& containerID() {
    static const std::string id = PersonalSyncEngine::containerIdentifier();
    return id;
}

// The devices, by their data folders' names; vyre-cloud writes as A's folder. The late readers (W, a second
// viewer, and A3, a third device of the owner) read nothing after the cast until the checks.
enum Who { A, A2, B, V, W, A3 };
constexpr Who kDevices[] = {A, A2, B, V};
constexpr std::string_view kFolderNames[] = {"A", "A2", "B", "V", "W", "A3"};
const std::string kDeviceIDs[] = {"a1000000-0000-4000-8000-000000000001", "a2000000-0000-4000-8000-000000000002",
                                  "b1000000-0000-4000-8000-000000000003", "c1000000-0000-4000-8000-000000000004",
                                  "d1000000-0000-4000-8000-000000000006", "a4000000-0000-4000-8000-000000000007"};
const std::string kToolDevice = "a3000000-0000-4000-8000-000000000005";

// A participant's made-up devices (sorting before its real one), and the names planted folders take.
std::string madeUpDevice(bool viewer, int index) {
    return std::string(viewer ? "0c" : "0b") + "000000-0000-4000-8000-00000000000" + std::to_string(index);
}
std::string plantedDevice(int index) {
    const std::string number = std::to_string(100 + index);
    return "00000000-0000-4000-8000-000000000" + number;
}
const std::string kMadeUpAccount = "_" + std::string(40, '7');

// A fixed account, so its name and keys are the same in every process.
CloudIdentity fixedIdentity(char seed, const fs::path& container) {
    const std::string signing(CloudCrypto::signingSeedSize, seed);
    const std::string agreement(CloudCrypto::agreementKeySize, static_cast<char>(seed + 1));
    JSONWriter writer;
    writer.beginObject()
        .member("format", std::int64_t{1})
        .member("userRecordName", CloudIdentity::userRecordName(CloudCrypto::signingPublicKey(signing)))
        .member("containerIdentifier", containerID())
        .member("signingKey", base64Encoded(signing))
        .member("agreementKey", base64Encoded(agreement))
        .endObject();
    return CloudIdentity::importText(writer.finish(), container);
}

BreakpointRuleRecord ruleRecord(const UUID& id, const UUID& space, std::string name) {
    BreakpointRuleRecord record;
    record.id = id;
    record.spaceId = space;
    record.isEnabled = true;
    record.name = std::move(name);
    record.matchPattern = "https://example.com/*";
    record.matchModeRawValue = "glob";
    record.interceptRequest = true;
    return record;
}

SpaceRecord spaceRecord(const UUID& id, std::string name) { return {id, std::move(name), "#FF9500", 1, 700000000.0, false}; }

UUID numbered(std::uint32_t kind, std::uint32_t number) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", kind, number);
    return *UUID::parse(text);
}

// Where one process works: the cast as made, and a copy of it per input.
struct Place {
    fs::path root;
    fs::path work;
    fs::path cast;
    Place() {
        std::error_code error;
        const fs::path shm("/dev/shm");
        const fs::path base = fs::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path();
        root = base / ("vyre-fuzz-sync-" + std::to_string(::getpid()));
        work = root / "work";
        cast = root / "cast";
        fs::remove_all(root, error);
        fs::create_directories(work);
    }
    ~Place() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path container() const { return work / "Container"; }
    fs::path data(Who who) const { return work / kFolderNames[who]; }
};

Place& place() {
    static Place made;
    return made;
}

struct People {
    CloudIdentity owner = fixedIdentity('\x11', place().container());
    CloudIdentity editor = fixedIdentity('\x21', place().container());
    CloudIdentity viewer = fixedIdentity('\x31', place().container());
    CloudIdentity lateViewer = fixedIdentity('\x41', place().container());
    CloudZoneID zone{owner.userRecordName(), "Space-" + kShared.lowercaseString()};
    CloudZoneID own{owner.userRecordName(), std::string(PersonalSyncEngine::defaultZoneName)};
    std::string shareName;  // made with the cast
    const CloudIdentity& of(Who who) const {
        return who == B ? editor : who == V ? viewer : who == W ? lateViewer : owner;
    }
};

People& people() {
    static People made;
    return made;
}

struct Settings {
    std::size_t readBudget = CloudContainer::readBudget;
    std::size_t journals = 1024;
    std::size_t zones = 4;
};

// One data folder's workspace database and engine. The engine runs only
// what it is asked: it is never started, so no delay or watch starts work.
struct Device {
    std::shared_ptr<FileSyncMetadatabase> metadatabase;
    std::shared_ptr<DatabasePool> pool;
    std::shared_ptr<FolderSyncEngine> engine;

    Device(const fs::path& folder, const Settings& settings) {
        const auto file = folder / "Vyre.sqlite";
        metadatabase = FileSyncMetadatabase::beside(file);
        pool = VyreDatabase::openDatabase(file, std::nullopt, metadatabase);
        FolderSyncEngine::Configuration configuration;
        configuration.database = pool;
        configuration.metadatabase = metadatabase;
        configuration.dataFolder = folder;
        configuration.rescanInterval = std::chrono::hours(1);
        configuration.sendDelay = std::chrono::hours(1);
        configuration.fetchDelay = std::chrono::hours(1);
        configuration.stuckFileGrace = std::chrono::milliseconds(0);
        configuration.readBudget = settings.readBudget;
        configuration.maximumJournalsPerAccount = settings.journals;
        configuration.maximumZonesPerAccount = settings.zones;
        engine = FolderSyncEngine::make(std::move(configuration));
    }
    ~Device() {
        engine.reset();
        pool.reset();
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Whatever the pass meets is the engine's to say; only a crash or a check is a finding here.
    // What failed passes said, kept for the checks that no planted name is blamed.
    std::vector<std::string> failures;
    bool pass(int kind) {
        try {
            if (kind == 0) {
                fuzz::runOnMain(engine->fetchChanges());
            } else if (kind == 1) {
                fuzz::runOnMain(engine->sendChanges());
            } else {
                fuzz::runOnMain(engine->synchronizeChanges());
            }
            return true;
        } catch (const std::exception& error) {
            if (failures.size() < 64) failures.emplace_back(error.what());
            return false;
        }
    }
    std::optional<BreakpointRuleRecord> rule(const UUID& id) {
        return pool->read([&](Database& db) { return findRecord<BreakpointRuleRecord>(db, id); });
    }
    bool hasSpace(const UUID& id) {
        return pool->read([&](Database& db) { return findRecord<SpaceRecord>(db, id).has_value(); });
    }
    std::int64_t clock() {
        return pool->write([](Database& db) { return SyncRecordStore::clock(db); });
    }
};

// Every row of the synced tables: fields and parent, by (table, id).
struct RowState {
    std::string fields;
    std::optional<std::pair<std::string, std::string>> parent;
    friend bool operator==(const RowState&, const RowState&) = default;
};
using Rows = std::map<std::pair<std::string, std::string>, RowState>;

Rows rowsOf(Device& device) {
    return device.pool->read([](Database& db) {
        Rows rows;
        for (const auto& table : SyncedTables::all()) {
            std::vector<UUID> ids;
            auto statement = db.prepare("SELECT \"id\" FROM " + quotedIdentifier(table.name));
            while (statement.step()) {
                if (const auto id = UUID::parse(statement.row().read<std::string>(0))) ids.push_back(*id);
            }
            for (const auto& id : ids) {
                const auto row = SyncedTables::Row::read(db, table, id);
                if (!row) continue;
                RowState state{row->fields(), std::nullopt};
                if (const auto parent = row->parentID()) state.parent = {std::string(table.parentTable), parent->uuidString()};
                rows[{std::string(table.name), id.uuidString()}] = std::move(state);
            }
        }
        return rows;
    });
}

// The rows that hang, by their parent columns, from the Space.
Rows hierarchyOf(const Rows& rows, const UUID& space) {
    const std::pair<std::string, std::string> root{std::string(kSpaces), space.uuidString()};
    Rows found;
    for (const auto& [key, state] : rows) {
        auto at = key;
        for (int depth = 0; depth < 8; ++depth) {
            if (at == root) {
                found.emplace(key, state);
                break;
            }
            const auto row = rows.find(at);
            if (row == rows.end() || !row->second.parent) break;
            at = *row->second.parent;
        }
    }
    return found;
}

// One device's state as the heal compares it between rounds.
std::string stateOf(Device& device) {
    std::ostringstream out;
    for (const auto& [key, state] : rowsOf(device)) out << key.first << key.second << state.fields << "\n";
    out << device.pool->read([](Database& db) {
        std::string text;
        for (const std::string_view sql :
             {"SELECT group_concat(\"recordName\" || ' ' || \"pendingChange\", ',') FROM "
              "\"vyre_sync\".\"syncRecordMetadata\" WHERE \"pendingChange\" <> 0",
              "SELECT group_concat(\"author\" || '/' || \"device\" || '/' || \"sequence\" || '/' || \"frozen\", ',') "
              "FROM \"vyre_sync\".\"syncJournalCursors\"",
              "SELECT count(*) || '' FROM \"vyre_sync\".\"syncFoldedBatches\""}) {
            text += db.fetchValue<std::string>(sql).value_or("") + "\n";
        }
        return text;
    });
    return out.str();
}

// The container folder as the heal compares it: every name, kind and size.
std::string listingOf(const fs::path& folder) {
    std::ostringstream out;
    std::error_code error;
    std::vector<std::string> lines;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto status = it->symlink_status(error);
        std::uintmax_t size = 0;
        if (fs::is_regular_file(status)) size = fs::file_size(it->path(), error);
        lines.push_back(it->path().string() + " " + std::to_string(static_cast<int>(status.type())) + " " + std::to_string(size));
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines) out << line << "\n";
    return out.str();
}

// VYRE_FUZZ_TRACE=1 prints the steps an input plays, to read a finding.
void trace(const std::string& line) {
    static const bool on = std::getenv("VYRE_FUZZ_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "  %s\n", line.c_str());
}

// A path or record name as a trace shows it: accounts and devices by their parts.
std::string shortName(std::string text) {
    const auto replace = [&](const std::string& from, std::string_view to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    };
    replace(place().container().string() + "/", "");
    replace(people().owner.userRecordName(), "owner");
    replace(people().editor.userRecordName(), "editor");
    replace(people().viewer.userRecordName(), "viewer");
    for (const Who who : kDevices) replace(kDeviceIDs[who], kFolderNames[who]);
    replace(kToolDevice, "tool");
    return text;
}

// Says which rows two devices do not agree on.
void printDifference(const Rows& ours, const Rows& theirs) {
    for (const auto& [key, state] : ours) {
        const auto found = theirs.find(key);
        if (found == theirs.end()) {
            std::fprintf(stderr, "  only on A: %s %s\n", key.first.c_str(), state.fields.c_str());
        } else if (!(found->second == state)) {
            std::fprintf(stderr, "  on A: %s\n  there: %s\n", state.fields.c_str(), found->second.fields.c_str());
        }
    }
    for (const auto& [key, state] : theirs) {
        if (!ours.contains(key)) std::fprintf(stderr, "  only there: %s %s\n", key.first.c_str(), state.fields.c_str());
    }
}

int run(Who who, std::vector<std::string> arguments) {
    const CloudAccountCommand::Environment environment{place().data(who), containerID()};
    std::ostringstream out, err;
    return CloudAccountCommand::run(arguments, environment, out, err);
}

// The cast as every input starts from it: made once, in the work folder, then kept aside.
void makeCast() {
    auto& p = people();
    const auto& at = place();
    CloudContainer container(at.container(), containerID());
    container.create();
    for (const CloudIdentity* each : {&p.owner, &p.editor, &p.viewer, &p.lateViewer}) container.registerAccount(*each);
    for (const Who who : {A, A2, B, V, W, A3}) {
        fs::create_directories(at.data(who));
        writeFileAtomically(at.data(who) / CloudDevice::fileName, "{\"deviceID\":\"" + kDeviceIDs[who] + "\"}\n");
    }
    writeFileAtomically(at.data(A) / CloudShareCommand::deviceFileName, "{\"deviceID\":\"" + kToolDevice + "\"}\n");
    p.owner.save(at.data(A) / CloudIdentity::fileName, true);
    p.editor.save(at.data(B) / CloudIdentity::fileName, true);
    p.viewer.save(at.data(V) / CloudIdentity::fileName, true);
    p.lateViewer.save(at.data(W) / CloudIdentity::fileName, true);
    const auto exported = at.root / "owner-export.json";
    FUZZ_CHECK(run(A, {"account", "export", exported.string()}) == 0);
    FUZZ_CHECK(run(A2, {"account", "import", exported.string(), "--container", at.container().string()}) == 0);
    FUZZ_CHECK(run(A3, {"account", "import", exported.string(), "--container", at.container().string()}) == 0);
    fs::remove(exported);

    Settings settings;
    std::map<Who, std::unique_ptr<Device>> devices;
    for (const Who who : {A, A2, B, V, W}) devices[who] = std::make_unique<Device>(at.data(who), settings);
    Device& a = *devices[A];
    a.pool->write([](Database& db) {
        insertRecord(db, spaceRecord(kShared, "Team"));
        insertRecord(db, ruleRecord(kSharedRule, kShared, "h0"));
        insertRecord(db, spaceRecord(kOwnSpace, "Own"));
        insertRecord(db, ruleRecord(kOwnRule, kOwnSpace, "p0"));
    });
    FUZZ_CHECK(a.pass(1));
    const auto space = *a.pool->read([](Database& db) { return findRecord<SpaceRecord>(db, kShared); });
    const auto made = fuzz::runOnMain(a.engine->share(space, [](CloudShare& share) {
        share.publicPermission = CloudSharePermission::none;
    }));
    p.shareName = made.share.shareName;
    const std::pair<Who, std::string> joining[] = {{B, "write"}, {V, "read"}, {W, "read"}};
    for (const auto& [who, permission] : joining) {
        FUZZ_CHECK(run(A, {"share", "invite", kShared.uuidString(), p.of(who).userRecordName(), "--permission", permission}) == 0);
        const auto invitation = at.data(who) / "invitation";
        FUZZ_CHECK(run(who, {"share", "open", made.share.url(containerID()), "--out", invitation.string()}) == 0);
        fuzz::runOnMain(devices[who]->engine->acceptShare(CloudShareArchive::shareMetadata(readRegularFile(invitation))));
        fs::remove(invitation);
        FUZZ_CHECK(devices[who]->pass(0));
    }
    for (const Who who : kDevices) FUZZ_CHECK(devices[who]->pass(2));
    for (const Who who : {A, A2, B, V, W}) {
        const auto rule = devices[who]->rule(kSharedRule);
        FUZZ_CHECK(rule && rule->name == "h0");
    }
    FUZZ_CHECK(devices[A2]->rule(kOwnRule).has_value());
    devices.clear();
    fs::copy(at.work, at.cast, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Whether an honest change counts on every reader.
enum class Counts {
    surely,
    maybe,    // the editor's, written where the owner may not have read it when it closed the span
    never,    // the editor's, written while the owner let it only read, where the owner read it
    pending,  // the editor's, written while it could only read: never, unless the owner cannot read it when raising it again
};

// What the model knows of one honest change of a rule.
struct Change {
    Who by = A;
    std::optional<std::string> value;  // the name it gave; none: it deleted the rule
    int saw = -1;                      // the change whose value its device showed; -1: none (a new rule)
    Counts counts = Counts::surely;
    std::int64_t batch = 0;            // of the editor's: the batch of its journal that carries it
};

struct Record {
    UUID space;
    int order = 0;  // when the model first met it
    std::vector<int> changes;
    bool touched = false;  // a hand-written save or deletion names it
    bool keptBack = false;  // the editor's share refused a change of it
};

class Script {
public:
    Script(fuzz::FuzzInput& input, const Settings& settings) : settings_(settings), input_(input) {
        for (const Who who : kDevices) devices_[who] = std::make_unique<Device>(place().data(who), settings);
        container_ = std::make_unique<CloudContainer>(place().container(), containerID());
        addChange(kSharedRule, kShared, {A, "h0", -1, Counts::surely, 0});
        addChange(kOwnRule, kOwnSpace, {A, "p0", -1, Counts::surely, 0});
    }

    void play() {
        for (std::size_t step = 0; step < kMaximumSteps && !input_.empty(); ++step) {
            const int op = input_.byte() % kOperations;
            if (op >= 4 && op < 12) onlyHonest_ = false;
            if (op >= 16 && op != kPlantZones) onlyHonest_ = false;
            if (op == kPlantZones) {
                plantZones();
            } else if (op == kPlantJunk) {
                plantJunk();
            } else if (op == kReplaceBySameSize || op == kDeleteMiddleBatch) {
                replacedOrDeleted(op);
            } else if (op == kPlantLink) {
                plantLink();
            } else if (op == kCopyDataFolder) {
                copyDataFolder();
            } else if (op == kDamageDescriptor) {
                damageDescriptor();
            } else if (op == kPlantForgedEnd) {
                plantForgedEnd();
            } else if (op < 4) {
                honestChange();
            } else if (op < 6) {
                handWritten();
            } else if (op == 6) {
                deleteBatch();
            } else if (op < 9) {
                plant();
            } else if (op == 9) {
                fill();
            } else if (op < 12) {
                shareChange();
            } else {
                const std::uint8_t p = input_.byte();
                const bool done = device(kDevices[p % 4]).pass((p >> 2) % 3);
                trace(std::string(kFolderNames[p % 4]) + ((p >> 2) % 3 == 0 ? " fetches" : (p >> 2) % 3 == 1 ? " sends" : " syncs") +
                      (done ? "" : ": failed"));
            }
        }
    }

    void heal() {
        std::string before;
        for (int round = 0; round < kHealRounds; ++round) {
            for (const Who who : kDevices) lastRound_[who] = device(who).pass(2);
            if (copy_) copy_->pass(2);
            std::string now = listingOf(place().container());
            for (const Who who : kDevices) now += stateOf(device(who));
            if (copy_) now += stateOf(*copy_);
            if (now == before) {
                trace("healed in " + std::to_string(round + 1) + " rounds");
                return;
            }
            before = std::move(now);
        }
    }

    void check() {
        for (auto& change : changes_) {
            if (change.counts == Counts::pending) change.counts = Counts::never;
        }
        const bool editorIn = !stopped_;
        const bool viewerIn = !stopped_ && !viewerRemoved_;
        std::vector<Who> sharing{A, A2};
        if (editorIn) sharing.push_back(B);
        if (viewerIn) sharing.push_back(V);
        for (const auto& [id, record] : records_) {
            if (record.touched) continue;
            const bool own = record.space == kOwnSpace;
            for (const Who who : own ? std::vector<Who>{A, A2} : sharing) {
                if (who == B && record.keptBack) continue;
                const auto row = device(who).rule(id);
                std::optional<std::string> shown;
                if (row) shown = row->spaceId == record.space ? row->name : "(in another Space)";
                // Of P's rule gone from P, a participant's rule of that id in S is S's to show (checked below).
                if (own && row && row->spaceId == kShared && id == kOwnRule) shown.reset();
                if (!shows(record, shown)) {
                    std::fprintf(stderr, "rule %s on %s shows %s\n", id.uuidString().c_str(), kFolderNames[who].data(),
                                 shown.value_or("nothing").c_str());
                    FUZZ_CHECK(shows(record, shown));
                }
            }
        }
        // A removal lands, and what a removed account writes shows nowhere.
        std::vector<Who> removed;
        if (!editorIn) removed.push_back(B);
        if (!viewerIn) removed.push_back(V);
        for (const Who who : removed) {
            FUZZ_CHECK(!device(who).hasSpace(kShared));
            FUZZ_CHECK(hierarchyOf(rowsOf(device(who)), kShared).empty());
        }
        std::map<Who, Rows> rows;
        for (const Who who : kDevices) rows[who] = rowsOf(device(who));
        for (const Who who : kDevices) {
            for (const auto& [key, state] : rows[who]) {
                for (const auto& name : forbidden_) {
                    if (state.fields.find("\"" + name + "\"") == std::string::npos) continue;
                    std::fprintf(stderr, "%s written by a participant that could not write shows on %s\n", name.c_str(),
                                 kFolderNames[who].data());
                    FUZZ_CHECK(false);
                }
            }
        }
        // No reader disagrees. A participant that names a rule of the owner's
        // other zone (whose id it can only have learnt while the rule was
        // shared) makes a row of it, which the owner's devices refuse while
        // the rule lives in that other zone, by design; and a device that
        // refused it does not take it again once that rule is deleted, which
        // a device that never refused it does (an open fault). That row is
        // left out, and the rule checked as the owner's above.
        const auto rowsOfShare = [&](Who who) {
            Rows found = hierarchyOf(rows[who], kShared);
            found.erase({std::string(kRules), kOwnRule.uuidString()});
            return found;
        };
        const Rows shared = rowsOfShare(A);
        for (const Who who : sharing) {
            Rows theirs = rowsOfShare(who);
            Rows ours = shared;
            if (who == B) {
                // Kept back by the share: the editor's own, sent once it may.
                for (const auto& [id, record] : records_) {
                    if (!record.keptBack) continue;
                    theirs.erase({std::string(kRules), id.uuidString()});
                    ours.erase({std::string(kRules), id.uuidString()});
                }
            }
            if (theirs != ours) {
                std::fprintf(stderr, "S's rows on %s differ from A's\n", kFolderNames[who].data());
                printDifference(ours, theirs);
                FUZZ_CHECK(theirs == ours);
            }
        }
        FUZZ_CHECK(hierarchyOf(rows[A], kOwnSpace) == hierarchyOf(rows[A2], kOwnSpace));
        checkLateReaders(shared, hierarchyOf(rows[A], kOwnSpace));
        checkCopy(rows[copyOf_]);
        checkOutside();
        checkDescriptor();
        checkPlantedZones();
    }

private:
    // What a reader shows depends on the folder alone: a viewer that read nothing since it joined with the cast,
    // and a device of the owner that never read, show, once they read everything, what the readers of the same
    // rights show (the rows of S; of the owner's device, those of P too), whatever the others read first.
    void checkLateReaders(const Rows& sharedRows, const Rows& ownRows) {
        for (const Who who : {W, A3}) {
            if (who == W && stopped_) continue;  // no longer in the share
            Device late(place().data(who), settings_);
            for (int pass = 0; pass < 3; ++pass) late.pass(0);
            const Rows rows = rowsOf(late);
            Rows theirs = hierarchyOf(rows, kShared);
            theirs.erase({std::string(kRules), kOwnRule.uuidString()});
            if (theirs != sharedRows) {
                std::fprintf(stderr, "S's rows on %s, which read last, differ from A's\n", kFolderNames[who].data());
                printDifference(sharedRows, theirs);
                FUZZ_CHECK(theirs == sharedRows);
            }
            if (who == A3 && hierarchyOf(rows, kOwnSpace) != ownRows) {
                std::fprintf(stderr, "P's rows on A3, which read last, differ from A's\n");
                printDifference(ownRows, hierarchyOf(rows, kOwnSpace));
                FUZZ_CHECK(false);
            }
        }
    }

    Device& device(Who who) { return *devices_.at(who); }
    std::string nextName(char prefix) { return std::string(1, prefix) + std::to_string(++names_); }

    int addChange(const UUID& id, const UUID& space, Change change) {
        changes_.push_back(std::move(change));
        const int index = static_cast<int>(changes_.size()) - 1;
        auto& record = recordOf(id, space);
        record.changes.push_back(index);
        return index;
    }
    Record& recordOf(const UUID& id, const UUID& space) {
        auto [found, added] = records_.try_emplace(id);
        if (added) found->second = Record{space, static_cast<int>(records_.size()), {}, false, false};
        return found->second;
    }
    // Whether `later` follows `earlier` through the changes each device showed when it made its own.
    bool follows(int later, int earlier) const {
        for (int at = changes_[later].saw; at >= 0; at = changes_[at].saw) {
            if (at == earlier) return true;
        }
        return false;
    }
    // Whether a device may show `shown` of the record: the value of one of
    // its changes that may count (or nothing, for such a deletion or a rule
    // no change sure to count made) that no change sure to count follows.
    bool shows(const Record& record, const std::optional<std::string>& shown) const {
        const auto overtaken = [&](int change) {
            return std::any_of(record.changes.begin(), record.changes.end(), [&](int other) {
                return changes_[other].counts == Counts::surely && follows(other, change);
            });
        };
        if (!shown) {
            const bool anyCounts = std::any_of(record.changes.begin(), record.changes.end(),
                                               [&](int change) { return changes_[change].counts == Counts::surely; });
            if (!anyCounts) return true;
        }
        return std::any_of(record.changes.begin(), record.changes.end(), [&](int change) {
            return changes_[change].value == shown && changes_[change].counts != Counts::never && !overtaken(change);
        });
    }

    // The records of a Space the model knows, in the order they came.
    std::vector<UUID> rulesOf(const UUID& space) const {
        std::vector<std::pair<int, UUID>> found;
        for (const auto& [id, record] : records_) {
            if (record.space == space) found.emplace_back(record.order, id);
        }
        std::sort(found.begin(), found.end());
        std::vector<UUID> ids;
        for (const auto& each : found) ids.push_back(each.second);
        return ids;
    }
    // The change whose value the device shows of a rule: -1 when none.
    int shownChange(const UUID& id, const std::optional<std::string>& value) const {
        const auto found = records_.find(id);
        if (!value || found == records_.end()) return -1;
        for (const int change : found->second.changes) {
            if (changes_[change].value == value) return change;
        }
        return -1;
    }

    void honestChange() {
        const std::uint8_t p = input_.byte();
        const std::uint8_t q = input_.byte();
        const Who who = kDevices[std::min(p % 4, 2)];
        int kind = (p >> 2) % 4;
        bool own = false;
        if (kind == 3) {
            if (who == B) {
                kind = 1;
            } else {
                own = true;
                kind = (p >> 4) % 3;
            }
        }
        const UUID space = own ? kOwnSpace : kShared;
        Device& at = device(who);
        if (!at.hasSpace(space)) return;
        UUID id;
        std::optional<std::string> before;
        if (kind == 0) {
            id = numbered(who == B ? 0xB0000000 : 0xA0000000, ++made_);
        } else {
            std::vector<UUID> present;
            for (const auto& each : rulesOf(space)) {
                const auto row = at.rule(each);
                if (row && row->spaceId == space) present.push_back(each);
            }
            if (present.empty()) return;
            id = present[q % present.size()];
            before = at.rule(id)->name;
        }
        std::optional<std::string> value = kind == 2 ? std::nullopt : std::optional(nextName('h'));
        at.pool->write([&](Database& db) {
            if (kind == 0) {
                insertRecord(db, ruleRecord(id, space, *value));
            } else if (kind == 1) {
                db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = ? WHERE \"id\" = ?", *value, id);
            } else {
                db.execute("DELETE FROM \"breakpointRuleRecords\" WHERE \"id\" = ?", id);
            }
        });
        const bool sent = at.pass(1);
        trace(std::string(kFolderNames[who]) + (kind == 0 ? " adds " : kind == 1 ? " renames " : " deletes ") +
              id.uuidString() + (value ? " as " + *value : "") + (own ? " in P" : " in S") + (sent ? ", sent" : ", not sent"));
        Change change{who, value, shownChange(id, before), Counts::surely, 0};
        if (who == B) {
            if (stopped_) {
                change.counts = Counts::never;
            } else if (!sent) {
                change.counts = Counts::maybe;  // kept back until its share allows it, or undone
            } else {
                change.counts = editorWrites_ ? Counts::surely : Counts::pending;
            }
            change.batch = keptLast({people().zone, people().editor.userRecordName(), kDeviceIDs[B]});
            if (!sent) recordOf(id, space).keptBack = true;
            if (stopped_ && value) forbidden_.insert(*value);
        }
        addChange(id, space, std::move(change));
    }

    // The highest stamp of the owner's versions of S that A keeps: a participant's stamp counts up to the reach past it.
    std::int64_t ownersHighestInShare() {
        const auto& zone = people().zone;
        return device(A).pool->read([&](Database& db) {
            return db.fetchValue<std::int64_t>("SELECT MAX(\"lamport\") FROM \"vyre_sync\".\"syncZoneVersions\" "
                                               "WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ? AND \"author\" = ?",
                                               zone.ownerName, zone.zoneName, zone.ownerName)
                .value_or(0);
        });
    }

    // A participant's batch written by hand in a made-up journal of its own.
    void handWritten() {
        auto& p = people();
        const std::uint8_t shape = input_.byte();
        const bool viewer = shape & 1;
        const CloudIdentity& who = viewer ? p.viewer : p.editor;
        const CloudJournalID journal{p.zone, who.userRecordName(), madeUpDevice(viewer, (shape >> 1) % 3)};
        const int form = (shape >> 3) % 4;
        const int stampMode = shape >> 5;
        const std::int64_t clock = device(viewer ? V : B).clock();
        std::int64_t stamp = clock + 1 + stampMode;
        if (stampMode == 4) stamp = 1;
        if (stampMode == 5) stamp = clock + (std::int64_t{1} << 31);
        if (stampMode == 6) stamp = ownersHighestInShare() + CloudZoneFold::stampReach - 1;
        if (stampMode == 7) stamp = CloudBatchFile::maximumStamp;
        const std::string root = SyncedTables::recordName(kSpaces, kShared);
        std::vector<CloudRecordEntry> entries;
        std::vector<UUID> touched;
        const auto pickRule = [&] {
            const auto rules = rulesOf(kShared);
            return rules[input_.byte() % rules.size()];
        };
        const auto target = [&] {
            const std::uint8_t t = input_.byte();
            switch (t % 4) {
                case 0: return std::pair{std::string(kRules), numbered(0xC0000000, ++made_)};
                case 1: return std::pair{std::string(kRules), pickRule()};
                case 2: return std::pair{std::string(kSpaces), kShared};
                default: return std::pair{std::string(kRules), kOwnRule};
            }
        };
        const auto parentFor = [&](const UUID& self, bool* inOwn) -> std::optional<std::string> {
            const std::uint8_t r = input_.byte();
            *inOwn = r & 8;
            switch (r % 6) {
                case 0: return root;
                case 1: return SyncedTables::recordName(kRules, pickRule());
                case 2: return SyncedTables::recordName(kRules, self);
                case 3: return CloudShare::acceptanceRecordName(p.shareName, (viewer ? p.editor : p.viewer).userRecordName());
                case 4: return SyncedTables::recordName(kRules, numbered(0xD0000000, ++made_));
                default: return SyncedTables::recordName(kSpaces, kOwnSpace);
            }
        };
        const auto save = [&](const std::pair<std::string, UUID>& record, std::optional<std::string> parent, bool inOwn) {
            const std::string name = nextName('x');
            if (viewer || stopped_) forbidden_.insert(name);
            CloudRecordEntry entry{CloudRecordEntry::Kind::save, record.first, SyncedTables::recordName(record.first, record.second),
                                   std::move(parent), stamp++, ""};
            if (record.first == kSpaces) {
                if (entry.parentRecordName == root) entry.parentRecordName.reset();
                entry.fields = encodeJSON(spaceRecord(record.second, name));
            } else {
                entry.fields = encodeJSON(ruleRecord(record.second, inOwn ? kOwnSpace : kShared, name));
            }
            entries.push_back(std::move(entry));
            if (record.first == kRules && record.second != kOwnRule) touched.push_back(record.second);
        };
        bool inOwn = false;
        if (form == 2) {
            const UUID x = input_.byte() & 1 ? pickRule() : numbered(0xC0000000, ++made_);
            const UUID y = input_.byte() & 1 ? pickRule() : numbered(0xC0000000, ++made_);
            save({std::string(kRules), x}, SyncedTables::recordName(kRules, y), false);
            save({std::string(kRules), y}, SyncedTables::recordName(kRules, x), false);
        } else if (form == 3) {
            const auto record = target();
            auto parent = parentFor(record.second, &inOwn);
            entries.push_back({CloudRecordEntry::Kind::deletion, record.first, SyncedTables::recordName(record.first, record.second),
                               std::move(parent), stamp++, ""});
            if (record.first == kRules && record.second != kOwnRule) touched.push_back(record.second);
        } else {
            for (int i = 0; i <= form; ++i) {
                const auto record = target();
                auto parent = parentFor(record.second, &inOwn);
                save(record, std::move(parent), inOwn);
            }
        }
        std::string line = std::string(viewer ? "viewer" : "editor") + " writes in " + shortName(journal.device) + ":";
        for (const auto& entry : entries) {
            line += std::string(entry.kind == CloudRecordEntry::Kind::save ? " save " : " delete ") + entry.recordName +
                    " under " + entry.parentRecordName.value_or("nothing") + " at " + std::to_string(entry.lamport);
        }
        try {
            container_->append(journal, container_->lastWritten(journal, who), entries, who);
        } catch (const CloudError& error) {
            trace(shortName(line) + ": refused, " + error.what());
            return;  // what was planted at the journal's end keeps the writer out
        }
        trace(shortName(line));
        for (const auto& id : touched) recordOf(id, kShared).touched = true;
    }

    // A journal folder found in the container, not through a link.
    struct Journal {
        CloudJournalID id;
        fs::path folder;
    };
    static std::vector<fs::path> foldersIn(const fs::path& folder) {
        std::vector<fs::path> found;
        std::error_code error;
        if (fs::symlink_status(folder, error).type() != fs::file_type::directory) return found;  // a link planted there
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->symlink_status(error).type() == fs::file_type::directory) found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<fs::path> authorFolders() const {
        std::vector<fs::path> found;
        for (const auto& owner : foldersIn(place().container() / "zones")) {
            for (const auto& zone : foldersIn(owner)) {
                for (const auto& author : foldersIn(zone / "journals")) found.push_back(author);
            }
        }
        return found;
    }
    std::vector<Journal> journals(bool onlyDevices) const {
        std::vector<Journal> found;
        for (const auto& author : authorFolders()) {
            for (const auto& folder : foldersIn(author)) {
                const auto zone = author.parent_path().parent_path();
                Journal journal{{{zone.parent_path().filename().string(), zone.filename().string()},
                                 author.filename().string(),
                                 folder.filename().string()},
                                folder};
                const std::string& device = journal.id.device;
                const bool ours = device == kToolDevice || std::find(std::begin(kDeviceIDs), std::end(kDeviceIDs), device) != std::end(kDeviceIDs);
                if (!onlyDevices || ours) found.push_back(std::move(journal));
            }
        }
        return found;
    }
    // The batch names in a journal's folder, of whatever lies there.
    static std::vector<std::int64_t> batchNames(const fs::path& folder) {
        std::vector<std::int64_t> found;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (const auto sequence = CloudBatchFile::sequenceOfFileName(it->path().filename().string())) found.push_back(*sequence);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // The data folder that writes a journal, if one of the devices does.
    static std::optional<fs::path> writerOf(const CloudJournalID& journal) {
        if (journal.device == kToolDevice) return place().data(A);
        for (const Who who : kDevices) {
            if (journal.device == kDeviceIDs[who]) return place().data(who);
        }
        return std::nullopt;
    }
    // The last batch a device keeps of its journal (what it has written, whatever the folder holds).
    static std::int64_t keptLast(const CloudJournalID& journal) {
        const auto data = writerOf(journal);
        if (!data) return 0;
        const auto folder = *data / CloudJournalWriter::folderName / journal.zone.ownerName / journal.zone.zoneName /
                            journal.author / journal.device;
        const auto names = batchNames(folder);
        std::int64_t last = names.empty() ? 0 : names.back();
        try {
            const auto document = JSONValue::parse(readRegularFile(folder / CloudJournalWriter::takenOverFileName));
            if (const JSONValue* sequence = document["sequence"]) last = std::max(last, sequence->intValue().value_or(0));
        } catch (const std::exception&) {
        }
        return last;
    }
    static bool nothingAt(const fs::path& path) {
        std::error_code error;
        return fs::symlink_status(path, error).type() == fs::file_type::not_found;
    }

    // The files at batch names in a journal's folder, in sequence order.
    static std::vector<fs::path> batchFiles(const fs::path& folder) {
        std::vector<fs::path> batches;
        for (const auto sequence : batchNames(folder)) {
            const auto path = folder / CloudBatchFile::fileName(sequence);
            std::error_code error;
            if (fs::symlink_status(path, error).type() == fs::file_type::regular) batches.push_back(path);
        }
        return batches;
    }

    void deleteBatch() {
        const std::uint8_t p = input_.byte();
        const std::uint8_t q = input_.byte();
        const auto found = journals(true);
        if (found.empty()) return;
        const auto& journal = found[p % found.size()];
        const auto batches = batchFiles(journal.folder);
        if (batches.empty()) return;
        trace("delete " + shortName(batches[q % batches.size()].string()));
        fs::remove(batches[q % batches.size()]);
    }

    void plant() {
        const std::uint8_t p = input_.byte();
        const std::uint8_t q = input_.byte();
        const std::uint8_t r = input_.byte();
        const std::string junk(input_.bytes(input_.byte() % 17));
        const int kind = p % 4;
        const int where = (p >> 2) % 4;
        fs::path path;
        if (where < 2) {
            const auto found = journals(false);
            if (found.empty()) return;
            const auto& journal = found[q % found.size()];
            const auto names = batchNames(journal.folder);
            const std::int64_t highest = std::max(names.empty() ? 0 : names.back(), keptLast(journal.id));
            std::int64_t sequence = highest + 1 + ((p >> 4) & 1);
            if (where == 1) {
                std::vector<std::int64_t> gaps;
                for (std::int64_t each = 1; each <= highest; ++each) {
                    if (!std::binary_search(names.begin(), names.end(), each)) gaps.push_back(each);
                }
                if (!gaps.empty()) sequence = gaps[r % gaps.size()];
            }
            path = journal.folder / CloudBatchFile::fileName(sequence);
        } else if (where == 2) {
            const auto authors = authorFolders();
            if (authors.empty()) return;
            path = authors[q % authors.size()] / plantedDevice(r % 4);
        } else {
            const auto& zone = q & 1 ? people().zone : people().own;
            const std::string authors[] = {kMadeUpAccount, people().editor.userRecordName(), people().viewer.userRecordName()};
            path = container_->zoneFolder(zone) / "journals" / authors[(q >> 1) % 3];
        }
        if (!nothingAt(path) || !noLinkOnTheWay(path)) return;
        trace(std::string("plant ") + (kind == 0 ? "a folder" : kind == 1 ? "a file" : kind == 2 ? "a link to itself" : "a link") +
              " at " + shortName(path.string()));
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        switch (kind) {
            case 0: fs::create_directory(path, error); break;
            case 1: writeFileAtomically(path, junk, 0644); break;
            case 2: fs::create_symlink(path.filename(), path, error); break;
            default: {
                std::vector<fs::path> batches;
                for (const auto& journal : journals(false)) {
                    for (const auto sequence : batchNames(journal.folder)) batches.push_back(journal.folder / CloudBatchFile::fileName(sequence));
                }
                fs::create_symlink(batches.empty() ? path.filename() : batches[r % batches.size()], path, error);
            }
        }
    }

    void fill() {
        const std::uint8_t p = input_.byte();
        const std::uint8_t q = input_.byte();
        std::error_code error;
        if (p & 1) {
            const auto authors = authorFolders();
            if (authors.empty()) return;
            trace("fill " + shortName(authors[q % authors.size()].string()) + " with empty device folders");
            for (int i = 0; i < 24; ++i) fs::create_directory(authors[q % authors.size()] / plantedDevice(10 + i), error);
            return;
        }
        const auto found = journals(false);
        if (found.empty()) return;
        const auto& journal = found[q % found.size()];
        const auto names = batchNames(journal.folder);
        const std::int64_t highest = std::max(names.empty() ? 0 : names.back(), keptLast(journal.id));
        trace("fill " + shortName(journal.folder.string()) + " with junk files");
        for (int i = 0; i < 12; ++i) {
            for (const auto& path : {journal.folder / ("junk-" + std::to_string(i)),
                                     journal.folder / CloudBatchFile::fileName(highest + 8 + i)}) {
                if (nothingAt(path)) writeFileAtomically(path, "junk " + std::to_string(i), 0644);
            }
        }
    }

    // Same-size replacements and middle deletions of the devices' batches, which their writers put back.
    void replacedOrDeleted(int op) {
        const std::uint8_t p = op == kReplaceBySameSize ? input_.byte() : 0;
        const std::uint8_t q = input_.byte();
        const std::uint8_t r = input_.byte();
        const auto found = journals(true);
        if (found.empty()) return;
        const auto batches = batchFiles(found[q % found.size()].folder);
        if (op == kDeleteMiddleBatch) {
            if (batches.size() < 3) return;
            const auto& middle = batches[1 + r % (batches.size() - 2)];
            trace("delete the middle batch " + shortName(middle.string()));
            fs::remove(middle);
            return;
        }
        if (batches.empty()) return;
        const auto& target = batches[r % batches.size()];
        std::string bytes;
        try {
            bytes = readRegularFile(target);
        } catch (const std::exception&) {
            return;
        }
        const int kind = p % 3;
        if (kind == 0) {
            std::mt19937 generator(static_cast<unsigned>(p) << 8 | r);
            for (char& byte : bytes) byte = static_cast<char>(generator());
        } else if (kind == 1) {
            const auto at = bytes.find("\"ciphertext\":\"");
            if (at == std::string::npos || at + 20 >= bytes.size()) return;
            bytes[at + 16] = bytes[at + 16] == 'A' ? 'B' : 'A';
        } else {
            std::vector<fs::path> others;
            for (const auto& each : journals(true)) {
                for (auto& path : batchFiles(each.folder)) {
                    if (path != target) others.push_back(std::move(path));
                }
            }
            if (others.empty()) return;
            std::string other;
            try {
                other = readRegularFile(others[p % others.size()]);
            } catch (const std::exception&) {
                return;
            }
            other.resize(bytes.size(), ' ');
            bytes = std::move(other);
        }
        const bool inPlace = p & 4;
        const char* const kinds[] = {"random bytes", "itself with its ciphertext changed", "another batch's bytes"};
        trace("replace " + shortName(target.string()) + " by " + kinds[kind] + " of its size" +
              (inPlace ? ", in place" : ""));
        struct stat before {};
        if (::lstat(target.c_str(), &before) != 0) return;
        if (inPlace) {
            const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return;
            FUZZ_CHECK(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
            ::close(fd);
        } else {
            fs::remove(target);
            writeFileAtomically(target, bytes, 0644);
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    // --- junk at batch names ---
    // A file of a batch's largest size (sparse: its head, then nothing) at
    // `path`, a batch name of `journal`, that no reader can take there.
    void plantJunkFile(const fs::path& path, const CloudJournalID& journal, int head) {
        const auto& p = people();
        const CloudIdentity& author = journal.author == p.editor.userRecordName()   ? p.editor
                                      : journal.author == p.viewer.userRecordName() ? p.viewer
                                                                                    : p.owner;
        const auto sequence = CloudBatchFile::sequenceOfFileName(path.filename().string()).value_or(1);
        // A batch of that place, sealed by whoever the folder names (the owner for an account of nobody's).
        const auto sealedHere = [&] {
            CloudBatchHeader header;
            header.container = containerID();
            header.journal = journal;
            header.sequence = sequence;
            header.keyID = "0123456789abcdef0123456789abcdef";
            return CloudBatchFile::seal(header, {}, std::string(32, '\1'), author).bytes;
        };
        std::string bytes;
        if (head == 1) {
            for (const auto& other : journals(false)) {
                const auto first = other.folder / CloudBatchFile::fileName(1);
                std::error_code error;
                if (other.folder == path.parent_path() || fs::symlink_status(first, error).type() != fs::file_type::regular) continue;
                bytes = readRegularFile(first).substr(0, 1024);
                break;
            }
        } else if (head == 2) {
            bytes = sealedHere();  // claims its own size, not the file's
        } else if (head == 3) {
            // A header of the place that claims the file's size: read whole once, then known by its identity.
            const JSONValue file = JSONValue::parse(sealedHere());
            std::string header = *base64Decoded(*file["header"]->stringValue());
            const auto at = header.find("\"size\":");
            header = header.substr(0, at) + "\"size\":" + std::to_string(CloudBatchFile::maximumSize) + "}";
            JSONWriter writer(JSONWriteOptions{.withoutEscapingSlashes = true});
            writer.beginObject()
                .member("format", std::int64_t{1})
                .member("header", base64Encoded(header))
                .member("ciphertext", *file["ciphertext"]->stringValue())
                .member("signature", *file["signature"]->stringValue())
                .endObject();
            bytes = writer.finish();
        }
        writeFileAtomically(path, bytes, 0644);
        fs::resize_file(path, CloudBatchFile::maximumSize);
    }

    void plantJunk() {
        const std::uint8_t p = input_.byte();
        const std::uint8_t q = input_.byte();
        const int head = p % 4;
        std::error_code error;
        if (p & 4) {
            const auto found = journals(false);
            if (found.empty()) return;
            const auto& journal = found[q % found.size()];
            const auto names = batchNames(journal.folder);
            const std::int64_t highest = std::max(names.empty() ? 0 : names.back(), keptLast(journal.id));
            const auto path = journal.folder / CloudBatchFile::fileName(highest + 1);
            if (!nothingAt(path)) return;
            trace("plant junk " + std::to_string(head) + " at " + shortName(path.string()));
            plantJunkFile(path, journal.id, head);
            return;
        }
        const auto authors = authorFolders();
        if (authors.empty()) return;
        const auto& author = authors[(q >> 3) % authors.size()];
        const auto zone = author.parent_path().parent_path();
        const int count = 1 + q % 8;
        trace("plant " + std::to_string(count) + " junk journals " + std::to_string(head) + " in " + shortName(author.string()));
        for (int i = 0; i < count; ++i) {
            const auto device = author / ("00000000-0000-4000-8000-0000000002" + std::to_string(10 + i));
            fs::create_directory(author / ("00000000-0000-4000-8000-0000000003" + std::to_string(10 + i)), error);
            const auto path = device / CloudBatchFile::fileName(1);
            if (!nothingAt(device) || !nothingAt(path)) continue;
            fs::create_directories(device, error);
            const CloudJournalID journal{{zone.parent_path().filename().string(), zone.filename().string()},
                                         author.filename().string(),
                                         device.filename().string()};
            // A header claiming the file's size costs a reader a whole read: one journal of those at most.
            plantJunkFile(path, journal, head == 3 && i > 0 ? 0 : head);
        }
    }

    // How far the owner can read the editor's journal now: its batches
    // from the first that are in the folder as the editor wrote them.
    std::int64_t editorReadable() const {
        const CloudJournalID journal{people().zone, people().editor.userRecordName(), kDeviceIDs[B]};
        const auto kept = place().data(B) / CloudJournalWriter::folderName / journal.zone.ownerName /
                          journal.zone.zoneName / journal.author / journal.device;
        const auto folder = container_->journalFolder(journal);
        if (!noLinkOnTheWay(folder)) return 0;  // the owner reads nothing behind one
        std::int64_t sequence = 0;
        for (;; ++sequence) {
            const auto name = CloudBatchFile::fileName(sequence + 1);
            std::error_code error;
            if (fs::symlink_status(folder / name, error).type() != fs::file_type::regular) break;
            try {
                if (readRegularFile(folder / name) != readRegularFile(kept / name)) break;
            } catch (const std::exception&) {
                break;
            }
        }
        return sequence;
    }
    // The editor's changes the owner had not read when it closed the editor's span may be lost.
    void closeEditorSpan(std::int64_t readable) {
        for (auto& change : changes_) {
            if (change.by == B && change.counts == Counts::surely && change.batch > readable) change.counts = Counts::maybe;
        }
    }
    // Raised again: what the editor wrote while it could only read counts only where the owner cannot read it now.
    void openEditorSpan(std::int64_t readable) {
        for (auto& change : changes_) {
            if (change.counts == Counts::pending) change.counts = change.batch > readable ? Counts::maybe : Counts::never;
        }
    }

    void shareChange() {
        const int choice = input_.byte() % 16;
        const auto& p = people();
        const std::int64_t readable = editorReadable();
        if (choice == 15) {
            const auto space = device(A).pool->read([](Database& db) { return findRecord<SpaceRecord>(db, kShared); });
            if (!space) return;
            try {
                fuzz::runOnMain(device(A).engine->unshare(*space));
            } catch (const std::exception& failure) {
                trace(std::string("stop sharing: ") + failure.what());
                return;
            }
            trace("stop sharing");
            FUZZ_CHECK(!stopped_);
            closeEditorSpan(readable);
            stopped_ = true;
            return;
        }
        int status = 0;
        if (choice < 12) {
            const bool write = choice >= 6;
            status = run(A, {"share", "invite", kShared.uuidString(), p.editor.userRecordName(), "--permission", write ? "write" : "read"});
            if (status == 0 && !write && editorWrites_) closeEditorSpan(readable);
            if (status == 0 && write && !editorWrites_) openEditorSpan(readable);
            if (status == 0) editorWrites_ = write;
        } else {
            status = run(A, {"share", "remove", kShared.uuidString(), p.viewer.userRecordName()});
            if (status == 0) {
                FUZZ_CHECK(!viewerRemoved_);
                viewerRemoved_ = true;
            }
        }
        trace(std::string(choice < 6 ? "lower the editor" : choice < 12 ? "raise the editor" : "remove the viewer") +
              (status == 0 ? "" : ": failed"));
        // Once stopped, the owner's own vyre-cloud finds no live share to change.
        FUZZ_CHECK(status != 0 || !stopped_);
    }

    // ---- Links planted in the container ----

    static fs::path outside() { return place().work / "Outside"; }

    // Whether no folder from the container folder down to `path` is a link (what is missing is none).
    static bool noLinkOnTheWay(const fs::path& path) {
        fs::path at = place().container();
        for (const auto& part : path.lexically_relative(place().container())) {
            at /= part;
            std::error_code error;
            const auto type = fs::symlink_status(at, error).type();
            if (type == fs::file_type::symlink) return false;
            if (type == fs::file_type::not_found) return true;
        }
        return true;
    }

    // Every folder and file of the container, by its path below it, links not followed.
    static std::vector<fs::path> containerNames() {
        std::vector<fs::path> names;
        std::error_code error;
        for (fs::recursive_directory_iterator it(place().container(), error), end; !error && it != end; it.increment(error)) {
            names.push_back(it->path().lexically_relative(place().container()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Whether `name` holds (or lies in) a hand-written journal, which no device writes back.
    static bool holdsHandWritten(const fs::path& name) {
        const auto inside = [](const fs::path& path, const fs::path& folder) {
            auto at = path.begin();
            for (const auto& part : folder) {
                if (at == path.end() || *at != part) return false;
                ++at;
            }
            return true;
        };
        for (const bool viewer : {false, true}) {
            const auto& who = viewer ? people().viewer : people().editor;
            for (int index = 0; index < 3; ++index) {
                const auto journal = (fs::path("zones") / people().zone.ownerName / people().zone.zoneName / "journals" /
                                      who.userRecordName() / madeUpDevice(viewer, index));
                std::error_code error;
                if (!fs::exists(place().container() / journal, error)) continue;
                if (inside(journal, name) || inside(name, journal)) return true;
            }
        }
        return false;
    }

    // A name a reader might take in `folder` (a path below the container), by
    // how deep it lies: nothing when every such name is taken.
    static std::optional<fs::path> newNameIn(const fs::path& folder, std::uint8_t pick) {
        const auto parts = std::distance(folder.begin(), folder.end());
        const std::string first = folder.empty() ? "" : folder.begin()->string();
        std::vector<std::string> names;
        const auto& p = people();
        const std::string accounts[] = {kMadeUpAccount, p.editor.userRecordName(), p.viewer.userRecordName(),
                                        p.owner.userRecordName()};
        if (folder.empty() || folder == ".") {
            names = {"zones", "accounts"};
        } else if (parts == 1 && first == "accounts") {
            for (const auto& account : accounts) names.push_back(account + ".json");
        } else if (parts == 1) {
            names.assign(std::begin(accounts), std::end(accounts));
        } else if (parts == 2) {
            names = {std::string(PersonalSyncEngine::defaultZoneName), "Space-" + numbered(0xE0000000, pick).lowercaseString()};
        } else if (parts == 3) {
            names = {"journals", "keys"};
        } else if (parts == 4 && folder.filename() == "keys") {
            names = {std::string(32, 'a' + pick % 6)};
        } else if (parts == 4) {
            names.assign(std::begin(accounts), std::end(accounts));
        } else if (parts == 5 && folder.parent_path().filename() == "keys") {
            for (const auto& account : accounts) names.push_back(account + ".key");
        } else if (parts == 5) {
            for (int index = 0; index < 4; ++index) names.push_back(plantedDevice(index));
        } else {
            const auto present = batchNames(place().container() / folder);
            const std::int64_t next = present.empty() ? 1 : present.back() + 1;
            names = {CloudBatchFile::fileName(next), CloudBatchFile::fileName(next + 1)};
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto name = folder / names[(pick + i) % names.size()];
            if (nothingAt(place().container() / name)) return name;
        }
        return std::nullopt;
    }

    // A statement that a device's journal ends, in its folder, that is not its account's own for it.
    void plantForgedEnd() {
        const auto& p = people();
        const std::uint8_t form = input_.byte() % 3;
        const std::uint8_t q = input_.byte();
        const std::uint8_t r = input_.byte();
        const auto found = journals(true);
        if (found.empty()) return;
        const auto& journal = found[q % found.size()];
        const auto names = batchNames(journal.folder);
        const std::int64_t at = names.empty() ? 0 : r % (names.back() + 1);
        const auto path = journal.folder / CloudJournalEnd::fileName;
        if (!nothingAt(path)) return;
        CloudJournalEnd end{journal.id, at, at == 0 ? "" : std::string(64, 'a'), 1};
        // Anyone but the author (two others can sign), or the author for the device in another zone.
        std::vector<const CloudIdentity*> others;
        for (const CloudIdentity* each : {&p.owner, &p.editor, &p.viewer}) {
            if (each->userRecordName() != journal.id.author) others.push_back(each);
        }
        const CloudIdentity* author = journal.id.author == p.editor.userRecordName()   ? &p.editor
                                      : journal.id.author == p.viewer.userRecordName() ? &p.viewer
                                                                                       : &p.owner;
        const CloudIdentity* signer = form < 2 ? others[form % others.size()] : author;
        if (form == 2) end.journal.zone = journal.id.zone == p.zone ? p.own : p.zone;
        trace("plant a forged end (" + std::to_string(form) + ") at batch " + std::to_string(at) + " of " +
              shortName(journal.folder.string()));
        writeFileAtomically(path, end.text(containerID(), *signer), 0644);
    }

    void plantLink() {
        const std::uint8_t p = input_.byte();
        const std::uint8_t q = input_.byte();
        const auto container = place().container();
        std::error_code error;
        if (p & 8) {
            // The user's choice: the container folder reached through a link changes nothing.
            if (fs::is_symlink(container, error)) return;
            const auto real = place().work / "ContainerFolder";
            fs::rename(container, real);
            fs::create_directory_symlink(real, container);
            trace("the container folder becomes a link to where it now lies");
            return;
        }
        const auto names = containerNames();
        if (names.empty()) return;
        const fs::path chosen = names[q % names.size()];
        const bool replace = p & 4;
        const int target = p % 4 == 3 ? 2 : p % 4;
        fs::path at = chosen;
        fs::path elsewhere;
        if (replace) {
            if (holdsHandWritten(chosen)) return;
            // The descriptor, or the account files while it is gone: nothing would say the folder is the container.
            const bool accounts = *chosen.begin() == "accounts";
            if (chosen == CloudContainer::descriptorFileName && !ownersAccountIsThere()) return;
            if (accounts && !descriptorIsRight()) return;
            if (chosen == CloudContainer::descriptorFileName) descriptorDamaged_ = true;
        } else {
            const bool folder = fs::symlink_status(container / chosen, error).type() == fs::file_type::directory;
            const auto name = newNameIn(folder ? chosen : chosen.parent_path(), q);
            if (!name) return;
            at = *name;
        }
        if (target == 2 || replace) {
            fs::create_directories(outside(), error);
            elsewhere = outside() / std::to_string(++linksPlanted_);
            if (replace) {
                fs::rename(container / chosen, elsewhere, error);
                if (error) return;
            } else {
                // A copy of what lies there, for a reader that would follow the link to take.
                fs::copy(container / chosen, elsewhere, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
            }
        }
        const fs::path to = target == 0 ? fs::path(".") : target == 1 ? fs::path("..") : elsewhere;
        fs::create_symlink(to, container / at, error);
        trace(std::string("plant a link to ") + (target == 0 ? "its folder" : target == 1 ? "its parent" : "outside") + " at " +
              shortName((container / at).string()) + (replace ? ", what lay there moved outside" : ""));
        outsideListing_ = listingOf(outside());
    }

    // Nothing outside the container was written through a link.
    void checkOutside() const {
        if (outsideListing_.empty()) return;
        const auto now = listingOf(outside());
        if (now != outsideListing_) {
            std::fprintf(stderr, "written outside the container:\n%s\nwas:\n%s\n", now.c_str(), outsideListing_.c_str());
            FUZZ_CHECK(now == outsideListing_);
        }
    }

    // A copy of one of the owner's data folders, made while its engine is idle,
    // running beside it: as it is (another place), or as a cloned machine has it (the device file naming the
    // copy's own place, so the two meet as one device in the journal). Each makes a rule of S, and they send
    // one after the other without a fetch between: the rules made at about the same moment.
    void copyDataFolder() {
        const std::uint8_t p = input_.byte();
        if (copy_) return;  // one copy a script
        copyOf_ = p & 1 ? A : A2;
        Device& original = device(copyOf_);
        const fs::path folder = place().work / "Copy";
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(place().data(copyOf_))) {
            if (entry.path().string().find(".sqlite") != std::string::npos) continue;
            fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        // The databases whole, as they are now.
        original.pool->writeWithoutTransaction([&](Database& db) {
            db.execute("VACUUM main INTO ?", (folder / "Vyre.sqlite").string());
            db.execute("VACUUM vyre_sync INTO ?", (folder / "VyreSync.sqlite").string());
        });
        cloned_ = p & 2;
        if (cloned_) {
            JSONWriter writer;
            writer.beginObject()
                .member("deviceID", CloudDevice::find(place().data(copyOf_)))
                .member("place", CloudDevice::placeOf(folder))
                .endObject();
            writeFileAtomically(folder / CloudDevice::fileName, writer.finish() + "\n", 0600);
        }
        copy_ = std::make_unique<Device>(folder, settings_);
        Device* order[] = {&original, copy_.get()};
        if (p & 4) std::swap(order[0], order[1]);
        for (Device* each : order) {
            if (!each->hasSpace(kShared)) continue;
            const UUID id = numbered(0xE0000000, ++made_);
            const std::string value = nextName('h');
            each->pool->write([&](Database& db) { insertRecord(db, ruleRecord(id, kShared, value)); });
            addChange(id, kShared, {copyOf_, value, -1, Counts::surely, 0});
        }
        const bool first = order[0]->pass(1);
        const bool second = order[1]->pass(1);
        trace(std::string(kFolderNames[copyOf_]) + "'s data folder copied" + (cloned_ ? " as a cloned machine" : "") +
              "; both add a rule of S and send" + (first && second ? "" : ": failed"));
    }
    void checkCopy(const Rows& original) {
        if (!copy_) return;
        const Rows rows = rowsOf(*copy_);
        for (const UUID& space : {kShared, kOwnSpace}) {
            if (hierarchyOf(rows, space) != hierarchyOf(original, space)) {
                std::fprintf(stderr, "the copy of %s's data folder shows other rows of %s\n", kFolderNames[copyOf_].data(),
                             space == kShared ? "S" : "P");
                printDifference(hierarchyOf(original, space), hierarchyOf(rows, space));
                FUZZ_CHECK(false);
            }
        }
        // Copied as it is, the copy took a device of its own before it wrote; a clone moves once the two meet.
        if (!cloned_) FUZZ_CHECK(CloudDevice::find(place().work / "Copy") != CloudDevice::find(place().data(copyOf_)));
    }

    int linksPlanted_ = 0;
    std::string outsideListing_;
    const Settings settings_;
    std::unique_ptr<Device> copy_;
    Who copyOf_ = A;
    bool cloned_ = false;

    // ---- The container's descriptor ----

    static fs::path descriptorFile() { return place().container() / CloudContainer::descriptorFileName; }
    bool descriptorIsRight() const {
        std::error_code error;
        if (fs::symlink_status(descriptorFile(), error).type() != fs::file_type::regular) return false;
        return container_->isDescriptor(readFile(descriptorFile()));
    }
    // The owner's account file, reached without a link: what says the folder is its container.
    static bool ownersAccountIsThere() {
        const auto file = place().container() / "accounts" / (people().owner.userRecordName() + ".json");
        std::error_code error;
        return noLinkOnTheWay(file) && fs::symlink_status(file, error).type() == fs::file_type::regular;
    }

    void damageDescriptor() {
        const std::uint8_t p = input_.byte();
        if (!ownersAccountIsThere()) return;
        const auto file = descriptorFile();
        std::error_code error;
        fs::remove_all(file, error);
        switch (p % 4) {
            case 0: break;
            case 1: writeFileAtomically(file, "\x7f junk in place of the descriptor", 0644); break;
            case 2: writeFileAtomically(file, R"({"format":1,"identifier":"iCloud.com.other.App"})", 0644); break;
            default: fs::create_directories(file / "inside", error); break;
        }
        const char* what[] = {"delete", "junk in place of", "another app's identifier in place of", "a folder in place of"};
        trace(std::string(what[p % 4]) + " the container's descriptor");
        descriptorDamaged_ = true;
    }

    void checkDescriptor() {
        if (!descriptorDamaged_) return;
        FUZZ_CHECK(descriptorIsRight());
        for (const Who who : kDevices) {
            FUZZ_CHECK(fuzz::runOnMain(device(who).engine->accountStatus()) == CloudAccountStatus::available);
        }
    }

    bool descriptorDamaged_ = false;

    // ---- Zone folders planted under an account ----

    // Zone folders no device of the account made, past the bound, with junk
    // in each; and the name of a real zone of the account in other case.
    // Every name sorts before or after the real zones, so a reader that took
    // a planted one within its bound would push a real one out.
    void plantZones() {
        const std::uint8_t p = input_.byte();
        const std::uint8_t q = input_.byte();
        const Who whose[] = {A, A, B, V};
        const Who who = whose[p % 4];
        const std::string& account = people().of(who).userRecordName();
        const fs::path zones = place().container() / "zones" / account;
        if (!noLinkOnTheWay(zones / "x")) return;
        const std::string device = p & 4 ? kDeviceIDs[who] : plantedDevice(20);
        const auto plantJunkZone = [&](const std::string& name, int index) {
            const fs::path zone = zones / name;
            std::error_code error;
            if (!nothingAt(zone)) return;
            const fs::path journal = zone / "journals" / account / device;
            fs::create_directories(journal, error);
            writeFileAtomically(journal / CloudBatchFile::fileName(1), "junk of planted zone " + std::to_string(index), 0644);
            fs::create_directories(zone / "journals" / account / plantedDevice(21), error);
            const fs::path key = zone / "keys" / std::string(32, static_cast<char>('a' + index % 6));
            fs::create_directories(key, error);
            writeFileAtomically(key / (account + ".key"), "junk key " + std::to_string(index), 0644);
            planted_.insert({account, name});
        };
        const std::size_t count = settings_.zones + 1 + q % 4;
        for (std::size_t i = 0; i < count; ++i) {
            const auto index = static_cast<std::uint32_t>(plantedZones_++);
            plantJunkZone("Space-" + numbered(index % 2 ? 0xF1000000 : 0x01000000, index).lowercaseString(), static_cast<int>(index));
        }
        // The other spelling: of S only under the owner, whose zone it is.
        const bool ownZone = (p & 16) || who == B || who == V;
        const std::string real = ownZone ? std::string(PersonalSyncEngine::defaultZoneName) : people().zone.zoneName;
        std::string other = real;
        for (char& c : other) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        const fs::path realFolder = zones / real;
        std::error_code error;
        if ((p & 8) && fs::is_directory(realFolder, error) && noLinkOnTheWay(realFolder / "x") && nothingAt(zones / other)) {
            fs::copy(realFolder, zones / other, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
            planted_.insert({account, other});
        } else {
            plantJunkZone(other, static_cast<int>(plantedZones_++));
        }
        trace("plant " + std::to_string(count + 1) + " zone folders under " + shortName(zones.string()) + ", junk at " +
              (p & 4 ? "its real device" : "a made-up device") + ", and " + other +
              ((p & 8) ? " a copy of " + real : std::string(" with junk")));
    }

    void checkPlantedZones() {
        if (planted_.empty()) return;
        std::vector<Device*> all;
        for (const Who who : kDevices) all.push_back(&device(who));
        if (copy_) all.push_back(copy_.get());
        for (Device* each : all) {
            for (const auto& [account, zone] : planted_) {
                const auto rows = each->pool->read([&, &account = account, &zone = zone](Database& db) {
                    std::int64_t found = 0;
                    for (const std::string_view table :
                         {"syncRecordMetadata", "syncServerRecords", "syncJournalCursors", "syncZoneVersions", "syncFoldedBatches"}) {
                        found += db.fetchValue<std::int64_t>("SELECT count(*) FROM \"vyre_sync\"." + quotedIdentifier(table) +
                                                                 " WHERE \"zoneOwnerName\" = ? AND \"zoneName\" = ?",
                                                             account, zone)
                                     .value_or(0);
                    }
                    return found;
                });
                if (rows != 0) {
                    std::fprintf(stderr, "the planted zone %s of %s is in a device's sync state\n", zone.c_str(), shortName(account).c_str());
                    FUZZ_CHECK(rows == 0);
                }
                for (const auto& failure : each->failures) {
                    if (failure.find(zone) == std::string::npos) continue;
                    std::fprintf(stderr, "a pass failed naming the planted zone %s: %s\n", zone.c_str(), shortName(failure).c_str());
                    FUZZ_CHECK(false);
                }
            }
        }
        if (!onlyHonest_) return;
        for (const auto& [who, done] : lastRound_) {
            if (done) continue;
            std::fprintf(stderr, "%s's pass failed after zones were planted: %s\n", kFolderNames[who].data(),
                         shortName(device(who).failures.empty() ? "" : device(who).failures.back()).c_str());
            FUZZ_CHECK(done);
        }
    }

    std::set<std::pair<std::string, std::string>> planted_;  // (account, zone name)
    int plantedZones_ = 0;
    bool onlyHonest_ = true;  // only honest changes, passes and planted zones played
    std::map<Who, bool> lastRound_;

    fuzz::FuzzInput& input_;
    std::map<Who, std::unique_ptr<Device>> devices_;
    std::unique_ptr<CloudContainer> container_;
    std::vector<Change> changes_;
    std::map<UUID, Record> records_;
    std::set<std::string> forbidden_;  // written by a participant that could not write
    bool editorWrites_ = true;
    bool viewerRemoved_ = false;
    bool stopped_ = false;
    std::uint32_t made_ = 0;
    int names_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The engines' log lines are what they meet, not findings; VYRE_LOG_LEVEL shows them.
    if (!std::getenv("VYRE_LOG_LEVEL")) Logger::setMinimumLevel(LogLevel::critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool made = [] {
        makeCast();
        return true;
    }();
    (void)made;
    fuzz::FuzzInput input(data, size);
    const std::uint8_t setup = input.byte();
    Settings settings;
    const std::size_t budgets[] = {CloudContainer::readBudget, 1024, 8 * 1024, CloudContainer::readBudget};
    settings.readBudget = budgets[setup % 4];
    if (setup & 4) settings.journals = 4;
    settings.zones = setup & 8 ? 1 : 4;
    const auto& at = place();
    std::error_code error;
    // A signal of libFuzzer's may interrupt the copy (EINTR): it is made again.
    for (int attempt = 0;; ++attempt) {
        fs::remove_all(at.work, error);
        fs::copy(at.cast, at.work, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (!error || error.value() != EINTR || attempt == 3) break;
    }
    if (error) throw fs::filesystem_error("cannot copy the cast", at.cast, at.work, error);
    {
        Script script(input, settings);
        script.play();
        script.heal();
        script.check();
    }
    fs::remove_all(at.work, error);
    return 0;
}
