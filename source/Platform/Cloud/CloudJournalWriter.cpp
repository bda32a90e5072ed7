#include "Platform/Cloud/CloudJournalWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

namespace {

constexpr mode_t kKeptFolderMode = 0700;
constexpr mode_t kKeptFileMode = 0600;
constexpr std::size_t kTakenOverFileLimit = 4096;
constexpr std::size_t kCheckedFileLimit = std::size_t{16} << 20;
constexpr std::string_view kCheckedFileHeader = "vyre-checked-files 1\n";

const Logger& writerLogger() {
    static const Logger shared("CloudJournalWriter");
    return shared;
}

CloudError dataFolderError(const CloudFileError& error, const std::filesystem::path& root) {
    if (error.code == ENOSPC || error.code == EDQUOT) {
        return {CloudError::Code::quotaExceeded,
                "The data folder " + root.string() + " is on a full disk. Free some space there; sync goes on by itself."};
    }
    return {CloudError::Code::internalError, "The data folder " + root.string() + " could not be used: " + error.text()};
}

CloudError damagedKeptFile(const std::filesystem::path& file) {
    return {CloudError::Code::internalError,
            "The data folder's copy " + file.string() + " of a sync batch is damaged: remove the folder "
            "it is in, and this device writes on after its last batch in the sync folder."};
}

// The container folder a descriptor was found in, as kept in the data folder: its device and inode, as
// decimal texts (they may pass what a JSON number holds). Anything else is no folder known.
std::string folderIdentityText(const CloudRoot::Identity& folder) {
    JSONWriter writer;
    writer.beginObject()
        .member("device", std::to_string(folder.first))
        .member("inode", std::to_string(folder.second))
        .endObject();
    return writer.finish() + "\n";
}

std::optional<CloudRoot::Identity> folderIdentityOf(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        const auto document = JSONValue::parse(*text);
        const auto number = [&document](std::string_view key) -> std::optional<std::uint64_t> {
            const JSONValue* value = document[key];
            const std::string* digits = value ? value->stringValue() : nullptr;
            std::uint64_t parsed = 0;
            if (!digits || digits->empty()) return std::nullopt;
            const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), parsed);
            if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
            return parsed;
        };
        const auto device = number("device");
        const auto inode = number("inode");
        if (device && inode) return CloudRoot::Identity{*device, *inode};
    } catch (const JSONParseError&) {
    }
    return std::nullopt;
}

// The data folder's files, whose trouble is the data folder's: a folder not made yet holds nothing.
std::vector<CloudFolderEntry> listIfThere(const CloudFileSystem& files, const std::filesystem::path& folder,
                                          const std::filesystem::path& root) {
    auto listed = files.list(folder);
    if (listed) return std::move(*listed);
    if (!listed.error().isMissing()) throw dataFolderError(listed.error(), root);
    return {};
}

std::string readKept(const CloudFileSystem& files, const std::filesystem::path& file, std::size_t limit,
                     const std::filesystem::path& root) {
    auto bytes = files.read(file, limit, 0, nullptr);
    if (!bytes) throw dataFolderError(bytes.error(), root);
    return std::move(*bytes);
}

// The checked files' record: a header line, then a line per file with its
// sequence, device, inode, size, and modification and change times.
std::string checkedText(const std::map<std::int64_t, CloudFileIdentity>& checked) {
    std::string text(kCheckedFileHeader);
    for (const auto& [sequence, file] : checked) {
        for (const std::int64_t number :
             {sequence, static_cast<std::int64_t>(file.device), static_cast<std::int64_t>(file.inode), file.size,
              file.modified, file.changed}) {
            text += std::to_string(number);
            text += ' ';
        }
        text.back() = '\n';
    }
    return text;
}

// Nothing when the text is not such a record (damaged: every file is compared again).
std::optional<std::map<std::int64_t, CloudFileIdentity>> checkedOf(std::string_view text) {
    if (!text.starts_with(kCheckedFileHeader)) return std::nullopt;
    text.remove_prefix(kCheckedFileHeader.size());
    std::map<std::int64_t, CloudFileIdentity> checked;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::int64_t numbers[6] = {};
        const char* at = line.data();
        const char* const stop = line.data() + line.size();
        for (std::size_t i = 0; i < std::size(numbers); ++i) {
            if (i > 0 && (at == stop || *at++ != ' ')) return std::nullopt;
            const auto [next, error] = std::from_chars(at, stop, numbers[i]);
            if (error != std::errc()) return std::nullopt;
            at = next;
        }
        if (at != stop) return std::nullopt;
        checked[numbers[0]] = {static_cast<std::uint64_t>(numbers[1]), static_cast<std::uint64_t>(numbers[2]),
                               numbers[3], numbers[4], numbers[5]};
    }
    return checked;
}

// Puts a kept batch back at its name, moving aside what lies there (`occupied`) first.
void writeBack(const CloudContainer& container, const CloudJournalID& journal, std::int64_t sequence,
               std::string_view bytes, bool occupied, std::vector<std::filesystem::path>& movedAside) {
    const auto path = container.layout().path(CloudContainerLayout::batch(journal, sequence));
    if (occupied) {
        if (auto moved = container.writer().moveAside(CloudContainerLayout::batch(journal, sequence), "it is not the batch this device wrote there")) {
            movedAside.push_back(std::move(*moved));
        }
    }
    // Taken: something arrived at the name meanwhile, looked at on the next pass.
    if (container.writer().writeBatch(journal, sequence, bytes, &movedAside)) {
        writerLogger().warning("wrote back " + path.string() + ": it was gone from the sync folder or replaced");
    }
}

}  // namespace

CloudJournalWriter::CloudJournalWriter(std::filesystem::path dataFolder, std::shared_ptr<CloudFileSystem> files,
                                       CloudClock clock)
    : root_(std::move(dataFolder)), files_(std::move(files)), clock_(std::move(clock)) {}

std::filesystem::path CloudJournalWriter::folderOf(const CloudJournalID& journal) const {
    return root_ / folderName / journal.zone.ownerName / journal.zone.zoneName / journal.author / journal.device;
}

CloudJournalWriter::Kept& CloudJournalWriter::kept(const CloudJournalID& journal) {
    if (const auto found = kept_.find(journal); found != kept_.end()) return found->second;
    const auto folder = folderOf(journal);
    Kept loaded;
    bool takenOver = false;
    bool checked = false;
    for (const auto& entry : listIfThere(*files_, folder, root_)) {
        if (entry.kind != CloudEntryKind::file) continue;
        if (const auto sequence = CloudBatchFile::sequenceOfFileName(entry.name)) loaded.sequences.insert(*sequence);
        takenOver = takenOver || entry.name == takenOverFileName;
        checked = checked || entry.name == checkedFileName;
    }
    if (!loaded.sequences.empty()) {
        const std::int64_t highest = *loaded.sequences.rbegin();
        const auto file = folder / CloudBatchFile::fileName(highest);
        const auto link = CloudBatchFile::linkOf(readKept(*files_, file, CloudBatchFile::maximumSize, root_));
        if (!link || link->sequence != highest) throw damagedKeptFile(file);
        loaded.last = {highest, link->hash, false};
    }
    if (takenOver) {
        const auto file = folder / takenOverFileName;
        const auto text = readKept(*files_, file, kTakenOverFileLimit, root_);
        const auto document = [&] {
            try {
                return JSONValue::parse(text);
            } catch (const JSONParseError&) {
                throw damagedKeptFile(file);
            }
        }();
        const JSONValue* sequence = document["sequence"];
        const JSONValue* hash = document["hash"];
        if (!sequence || !sequence->intValue() || !hash || !hash->stringValue()) throw damagedKeptFile(file);
        if (*sequence->intValue() > loaded.last.sequence) loaded.last = {*sequence->intValue(), *hash->stringValue(), false};
    }
    loaded.holds = !loaded.sequences.empty() || takenOver;
    if (checked) {
        // Only a record of what was found: without it every file is compared again.
        std::optional<std::map<std::int64_t, CloudFileIdentity>> found;
        if (const auto text = files_->read(folder / checkedFileName, kCheckedFileLimit, 0, nullptr)) {
            found = checkedOf(*text);
        } else {
            writerLogger().info("the record of the checked files of " + folder.string() + " cannot be read (" +
                                std::generic_category().message(text.error().code) + "); they are compared again");
        }
        if (found) {
            std::erase_if(*found, [&](const auto& each) { return !loaded.sequences.contains(each.first); });
            loaded.checked = std::move(*found);
        }
    }
    return kept_.emplace(journal, std::move(loaded)).first->second;
}

bool CloudJournalWriter::keep(const CloudJournalID& journal, std::int64_t sequence, std::string_view bytes,
                              Kept& kept) {
    const auto folder = folderOf(journal);
    bool written = true;
    auto error = files_->makeFolders(folder, kKeptFolderMode);
    if (!error) error = files_->write(folder / CloudBatchFile::fileName(sequence), bytes, kKeptFileMode, false);
    if (error) {
        if (error.code != EEXIST) throw dataFolderError(error, root_);
        written = false;
    }
    kept.sequences.insert(sequence);
    kept.holds = true;
    return written;
}

std::string CloudJournalWriter::keptFile(const CloudJournalID& journal, std::int64_t sequence) const {
    return readKept(*files_, folderOf(journal) / CloudBatchFile::fileName(sequence), CloudBatchFile::maximumSize, root_);
}

CloudJournalCursor CloudJournalWriter::last(const CloudContainer& container, const CloudJournalID& journal,
                                            const CloudIdentity& identity,
                                            const std::optional<CloudJournalCursor>& legacy) {
    Kept& found = kept(journal);
    if (!found.holds) takeOver(container, journal, identity, legacy, found);
    return found.last;
}

void CloudJournalWriter::takeOver(const CloudContainer& container, const CloudJournalID& journal,
                                  const CloudIdentity& identity, const std::optional<CloudJournalCursor>& legacy,
                                  Kept& kept) {
    std::vector<std::string> taken;
    const auto tail = container.settleJournal(journal, legacy, identity, &taken);
    // Kept from the top down, so what is kept always ends at the last batch.
    std::int64_t sequence = tail.last.sequence;
    std::string expected = tail.last.hash;
    for (auto file = taken.rbegin(); file != taken.rend(); ++file, --sequence) {
        keep(journal, sequence, *file, kept);
        expected = CloudBatchFile::linkOf(*file).value_or(CloudBatchFile::Link{}).previous;
    }
    bool keptLast = !taken.empty();
    // The batches before: each is the one its successor names.
    for (; sequence > 0; --sequence) {
        const auto bytes = container.writer().batchFile(journal, sequence);
        const auto link = bytes ? CloudBatchFile::linkOf(*bytes) : std::nullopt;
        if (!link || link->sequence != sequence || link->hash != expected) break;
        keep(journal, sequence, *bytes, kept);
        keptLast = true;
        expected = link->previous;
    }
    if (!keptLast && tail.last.sequence > 0) {
        // The last batch is gone from the sync folder: its place in the chain is all there is to keep.
        JSONWriter writer;
        writer.beginObject().member("sequence", tail.last.sequence).member("hash", tail.last.hash).endObject();
        auto error = files_->makeFolders(folderOf(journal), kKeptFolderMode);
        if (!error) error = files_->write(folderOf(journal) / takenOverFileName, writer.finish() + "\n", kKeptFileMode, true);
        if (error) throw dataFolderError(error, root_);
    }
    kept.last = tail.last;
    // Taken over once by this writer, even when the journal has no batch yet.
    kept.holds = true;
    if (tail.last.sequence > 0) {
        writerLogger().info("took over the journal " + container.journalFolder(journal).string() + " at batch " +
                            std::to_string(tail.last.sequence) + " from the sync folder");
    }
}

std::vector<std::filesystem::path> CloudJournalWriter::repair(const CloudContainer& container,
                                                              const CloudJournalID& journal) {
    std::vector<std::filesystem::path> movedAside;
    Kept& found = kept(journal);
    if (found.sequences.empty()) return movedAside;
    const auto present = container.writer().batchEntries(journal);
    for (const std::int64_t sequence : found.sequences) {
        const auto there = present.find(sequence);
        if (there != present.end() && there->second == CloudEntryKind::file && holdsKept(container, journal, sequence, found)) {
            continue;
        }
        // Another writer of this device's batch there: never moved aside, it is what readers may have taken.
        if (there != present.end() && there->second == CloudEntryKind::file) {
            CloudBatchHeader expected;
            expected.container = container.identifier();
            expected.journal = journal;
            expected.sequence = sequence;
            const auto theirs = container.writer().batchFile(journal, sequence);
            if (theirs && CloudFolderWriter::isSignedFor(*theirs, expected)) {
                if (found.checkedChanged) saveChecked(journal, found);
                throw CloudJournalForked(journal, sequence);
            }
        }
        if (found.checked.erase(sequence) > 0) found.checkedChanged = true;
        writeBack(container, journal, sequence, keptFile(journal, sequence), there != present.end(), movedAside);
    }
    if (found.checkedChanged) saveChecked(journal, found);
    return movedAside;
}

void CloudJournalWriter::saveChecked(const CloudJournalID& journal, Kept& kept) {
    kept.checkedChanged = false;
    if (auto error = files_->write(folderOf(journal) / checkedFileName, checkedText(kept.checked), kKeptFileMode, true)) {
        // The files are compared again by the next writer: slower, never wrong.
        writerLogger().warning("cannot keep the record of the checked files of " + folderOf(journal).string() + ": " +
                               error.text());
    }
}

bool CloudJournalWriter::holdsKept(const CloudContainer& container, const CloudJournalID& journal,
                                   std::int64_t sequence, Kept& kept) {
    const auto name = CloudContainerLayout::batch(journal, sequence);
    const auto look = [&] { return container.root().status(name); };
    const auto there = look();
    if (there.is(CloudEntryStatus::Kind::failed)) return true;  // not reachable now: the next pass looks again
    const auto identity = there.fileIdentity();
    if (!identity) return false;
    const auto checked = kept.checked.find(sequence);
    if (checked != kept.checked.end() && checked->second == *identity) return true;
    const auto forget = [&] {
        if (kept.checked.erase(sequence) > 0) kept.checkedChanged = true;
        return false;
    };
    // Anything else is compared byte for byte: a replacement can have the kept size, and its modification time.
    const auto keptStatus = files_->status(folderOf(journal) / CloudBatchFile::fileName(sequence));
    if (keptStatus.is(CloudEntryStatus::Kind::failed)) throw dataFolderError(keptStatus.error, root_);
    const auto keptIdentity = keptStatus.fileIdentity();
    if (!keptIdentity || keptIdentity->size != identity->size) return forget();
    const std::string mine = keptFile(journal, sequence);
    std::optional<std::string> theirs;
    try {
        theirs = container.writer().batchFile(journal, sequence, mine.size());
    } catch (const CloudError&) {
        return true;  // not readable now: the next pass looks again
    }
    if (theirs != mine) return forget();
    // The bytes compared are those of the file as identified, unchanged meanwhile.
    if (look().fileIdentity() == identity && isSettled(*identity, clock_())) {
        kept.checked[sequence] = *identity;
        kept.checkedChanged = true;
    }
    return true;
}

std::vector<CloudBatch> CloudJournalWriter::append(const CloudContainer& container, const CloudJournalID& journal,
                                                   const std::vector<CloudRecordEntry>& entries,
                                                   const CloudIdentity& identity,
                                                   std::vector<std::filesystem::path>* movedAside) {
    std::vector<std::filesystem::path> ownMoved;
    auto& moved = movedAside ? *movedAside : ownMoved;
    CloudJournalCursor cursor = last(container, journal, identity);
    // Every kept batch as the one kept, the one the new ones name as their predecessor among them.
    for (auto& path : repair(container, journal)) moved.push_back(std::move(path));
    Kept& found = kept(journal);
    std::vector<std::string> taken;
    auto tail = container.settleJournal(journal, cursor, identity, &taken);
    for (auto& path : tail.movedAside) moved.push_back(std::move(path));
    // Kept before it is written, so a batch of this device's after the last one kept is another data
    // folder's (a copy), unless the other program of this one kept it meanwhile.
    for (const auto& file : taken) {
        ++cursor.sequence;
        const auto ours = files_->read(folderOf(journal) / CloudBatchFile::fileName(cursor.sequence),
                                       CloudBatchFile::maximumSize, 0, nullptr);
        if (!ours || *ours != file) throw CloudJournalForked(journal, cursor.sequence);
        found.sequences.insert(cursor.sequence);
    }
    cursor = tail.last;
    found.last = cursor;

    std::vector<CloudBatch> written;
    for (auto& sealed : container.seal(journal, cursor, entries, identity)) {
        const std::int64_t sequence = sealed.batch.header.sequence;
        // Kept first: a batch the sync folder never got is written back by the next repair.
        if (!keep(journal, sequence, sealed.bytes, found)) {
            throw CloudError(CloudError::Code::internalError,
                             "Another program of this data folder writes this device's sync journal at the same "
                             "time: try again once it is done.");
        }
        found.last = {sequence, sealed.batch.hash, false};
        // The other program of this data folder may have written it back from here already, byte for byte.
        if (!container.writer().writeBatch(journal, sequence, sealed.bytes, &moved) &&
            container.writer().batchFile(journal, sequence) != sealed.bytes) {
            throw CloudJournalForked(journal, sequence);
        }
        written.push_back(std::move(sealed.batch));
    }
    return written;
}

std::vector<std::string> CloudJournalWriter::keptFrom(const CloudJournalID& journal, std::int64_t sequence) {
    std::vector<std::string> files;
    for (auto at = kept(journal).sequences.lower_bound(sequence); at != kept(journal).sequences.end(); ++at) {
        files.push_back(keptFile(journal, *at));
    }
    return files;
}

CloudJournalCursor CloudJournalWriter::giveUpFrom(const CloudJournalID& journal, std::int64_t sequence) {
    const auto folder = folderOf(journal);
    Kept& found = kept(journal);
    const std::string suffix = ".lost-" + std::to_string(clock_().time_since_epoch().count());
    for (auto at = found.sequences.lower_bound(sequence); at != found.sequences.end(); ++at) {
        // Renamed, not deleted: a name the listing of kept batches never takes.
        const auto file = folder / CloudBatchFile::fileName(*at);
        if (auto error = files_->rename(file, std::filesystem::path(file.string() + suffix)); error && !error.isMissing()) {
            throw dataFolderError(error, root_);
        }
    }
    found.checked.erase(found.checked.lower_bound(sequence), found.checked.end());
    saveChecked(journal, found);
    kept_.erase(journal);
    CloudJournalCursor left = kept(journal).last;
    if (left.sequence >= sequence) left = {};
    writerLogger().warning("another copy of this data folder wrote " + folder.string() + "'s journal from batch " +
                           std::to_string(sequence) +
                           " on: what this data folder kept of it from there is sent again by a device of its own");
    return left;
}

std::vector<std::filesystem::path> CloudJournalWriter::repairKeys(const CloudContainer& container,
                                                                  const CloudZoneID& zone, const CloudIdentity& owner) {
    std::vector<std::filesystem::path> movedAside;
    if (zone.ownerName != owner.userRecordName()) return movedAside;
    const auto folder = root_ / keysFolderName / zone.ownerName / zone.zoneName;
    const auto keptPath = [&](const std::string& keyID, const std::string& recipient) {
        return folder / keyID / (recipient + ".key");
    };
    // What the data folder keeps: key id → recipient → the file's bytes.
    std::map<std::string, std::map<std::string, std::string>> kept;
    for (const auto& id : listIfThere(*files_, folder, root_)) {
        if (id.kind != CloudEntryKind::folder) continue;
        auto entries = files_->list(folder / id.name);
        if (!entries) throw dataFolderError(entries.error(), root_);
        for (const auto& entry : *entries) {
            if (entry.kind != CloudEntryKind::file || !entry.name.ends_with(".key")) continue;
            const std::string recipient = entry.name.substr(0, entry.name.size() - 4);
            kept[id.name][recipient] = readKept(*files_, folder / id.name / entry.name, CloudBatchFile::maximumSize, root_);
        }
    }
    const auto present = container.keys().entries(zone);
    // Every key file of the owner's in the folder is kept, those written before the data folder kept keys too.
    for (const auto& [keyID, recipients] : present) {
        for (const auto& [recipient, kind] : recipients) {
            if (kind != CloudEntryKind::file || kept[keyID].contains(recipient)) continue;
            auto bytes = container.keys().ownersFile(zone, keyID, recipient, owner);
            if (!bytes) continue;
            auto error = files_->makeFolders(folder / keyID, kKeptFolderMode);
            if (!error) error = files_->write(keptPath(keyID, recipient), *bytes, kKeptFileMode, true);
            if (error) throw dataFolderError(error, root_);
            kept[keyID][recipient] = std::move(*bytes);
        }
    }
    for (const auto& [keyID, recipients] : kept) {
        for (const auto& [recipient, bytes] : recipients) {
            const auto there = present.find(keyID);
            const auto kind = there == present.end() || !there->second.contains(recipient)
                                  ? std::nullopt
                                  : std::optional(there->second.at(recipient));
            const auto path = container.keyFile(zone, keyID, recipient);
            if (kind == CloudEntryKind::file) {
                const auto there = container.root().read(CloudContainerLayout::keyFile(zone, keyID, recipient), bytes.size());
                // The kept file, or another the owner signed for that place (a wrapping written meanwhile).
                if ((there && *there == bytes) || container.keys().ownersFile(zone, keyID, recipient, owner)) continue;
            }
            if (kind) {
                if (auto moved = container.writer().moveAside(CloudContainerLayout::keyFile(zone, keyID, recipient),
                                                              "it is not the zone key its owner wrote there")) {
                    movedAside.push_back(std::move(*moved));
                }
            }
            if (container.keys().writeFile(zone, keyID, recipient, bytes, &movedAside)) {
                writerLogger().warning("wrote back " + path.string() + ": it was gone from the sync folder or replaced");
            }
        }
    }
    return movedAside;
}

void CloudJournalWriter::repairDescriptor(const CloudContainer& container, const CloudIdentity& identity) {
    const auto file = root_ / descriptorFileName;
    const auto folderFile = root_ / containerFolderFileName;
    if (!descriptorRead_) {
        // A copy too large or no file is no descriptor: the folder's right one replaces it.
        const auto readKept = [this](const std::filesystem::path& path) -> std::optional<std::string> {
            auto bytes = files_->read(path, kTakenOverFileLimit, 0, nullptr);
            if (bytes) return std::move(*bytes);
            const auto& error = bytes.error();
            if (!error.isMissing() && !error.isNotAFile() && error.code != EFBIG) throw dataFolderError(error, root_);
            return std::nullopt;
        };
        keptDescriptor_ = readKept(file);
        keptFolder_ = folderIdentityOf(readKept(folderFile));
        descriptorRead_ = true;
    }
    const auto now = container.writeBackDescriptor(identity, keptDescriptor_, keptFolder_);
    if (!now) return;
    const auto folder = container.root().identity();
    const auto keep = [this](const std::filesystem::path& path, const std::string& bytes) {
        auto error = files_->makeFolders(root_, kKeptFolderMode);
        if (!error) error = files_->write(path, bytes, kKeptFileMode, true);
        if (error) throw dataFolderError(error, root_);
    };
    // The folder that holds it right now is the container; a copy that is no descriptor of the app's
    // (damaged) is replaced by the folder's right one.
    if (folder && folder != keptFolder_) {
        keep(folderFile, folderIdentityText(*folder));
        keptFolder_ = folder;
    }
    if (keptDescriptor_ && container.isDescriptor(*keptDescriptor_)) return;
    keep(file, *now);
    keptDescriptor_ = *now;
}

std::vector<CloudJournalID> CloudJournalWriter::journals() const {
    std::vector<CloudJournalID> found;
    // The folders in `folder` whose names pass `valid`.
    const auto folders = [this](const std::filesystem::path& folder, bool (*valid)(std::string_view)) {
        std::vector<std::string> names;
        for (auto& entry : listIfThere(*files_, folder, root_)) {
            if (entry.kind == CloudEntryKind::folder && valid(entry.name)) names.push_back(std::move(entry.name));
        }
        return names;
    };
    const auto root = root_ / folderName;
    for (const auto& owner : folders(root, &CloudIdentity::isUserRecordName)) {
        for (const auto& zone : folders(root / owner, &CloudZoneID::isZoneName)) {
            for (const auto& author : folders(root / owner / zone, &CloudIdentity::isUserRecordName)) {
                for (const auto& device : folders(root / owner / zone / author, &CloudDevice::isDeviceID)) {
                    found.push_back({{owner, zone}, author, device});
                }
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace vyre
