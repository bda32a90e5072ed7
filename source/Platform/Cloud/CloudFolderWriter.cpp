#include "Platform/Cloud/CloudFolderWriter.hpp"

#include <algorithm>
#include <cerrno>

#include "Platform/Cloud/Internal/CloudContainerFiles.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"

namespace vyre {

namespace {

namespace Files = CloudContainerFiles;
using Layout = CloudContainerLayout;

}  // namespace

CloudFolderWriter::CloudFolderWriter(const CloudRoot& root, std::string identifier)
    : root_(root), identifier_(std::move(identifier)) {}

std::vector<CloudSealedBatch> CloudFolderWriter::seal(const CloudJournalID& journal, const CloudJournalCursor& last,
                                                      const std::vector<CloudRecordEntry>& entries,
                                                      const CloudIdentity& identity, const CloudZoneKey& key) const {
    std::vector<CloudSealedBatch> sealed;
    CloudJournalCursor cursor = last;
    std::size_t start = 0;
    do {
        // As many entries as keep the batch near its size goal (at least one).
        std::size_t end = start;
        std::size_t size = 0;
        while (end < entries.size() && (end == start || size < CloudBatchFile::entriesSizeGoal)) {
            size += entries[end].fields.size() + entries[end].recordName.size() + 128;
            ++end;
        }
        std::vector<CloudRecordEntry> part(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                           entries.begin() + static_cast<std::ptrdiff_t>(end));
        CloudBatchHeader header;
        header.container = identifier_;
        header.journal = journal;
        header.sequence = cursor.sequence + 1;
        header.previous = cursor.hash;
        header.keyID = key.keyID;
        auto file = CloudBatchFile::seal(header, part, key.key, identity);
        header.authorSigningKey = identity.keys().signingPublicKey;
        header.journal.author = identity.userRecordName();
        cursor = {header.sequence, file.hash, false};
        sealed.push_back({{std::move(header), std::move(part), std::move(file.hash)}, std::move(file.bytes)});
        start = end;
    } while (start < entries.size());
    return sealed;
}

std::vector<CloudBatch> CloudFolderWriter::append(const CloudJournalID& journal, const CloudJournalCursor& last,
                                                  const std::vector<CloudRecordEntry>& entries,
                                                  const CloudIdentity& identity, const CloudZoneKey& key) const {
    std::vector<CloudBatch> written;
    for (auto& sealed : seal(journal, last, entries, identity, key)) {
        if (!writeBatch(journal, sealed.batch.header.sequence, sealed.bytes)) throw anotherCopyWrites();
        written.push_back(std::move(sealed.batch));
    }
    return written;
}

bool CloudFolderWriter::writeBatch(const CloudJournalID& journal, std::int64_t sequence, std::string_view bytes,
                                   std::vector<std::filesystem::path>* movedAside) const {
    return writeNew(Layout::batch(journal, sequence), bytes, movedAside);
}

bool CloudFolderWriter::writeNew(const std::string& name, std::string_view bytes,
                                 std::vector<std::filesystem::path>* movedAside) const {
    makeFolder(Layout::parent(name), movedAside);
    if (auto error = root_.write(name, bytes, Files::fileMode, false)) {
        if (error.code == EEXIST) return false;
        throw Files::writeError(error, root_, name);
    }
    return true;
}

std::optional<std::string> CloudFolderWriter::batchFile(const CloudJournalID& journal, std::int64_t sequence,
                                                        std::size_t limit) const {
    return Files::fileIfThere(root_, Layout::batch(journal, sequence), limit);
}

std::map<std::int64_t, CloudEntryKind> CloudFolderWriter::batchEntries(const CloudJournalID& journal) const {
    std::map<std::int64_t, CloudEntryKind> found;
    const auto folder = Layout::journal(journal);
    // A link on the way would list another folder as this journal's.
    if (!isPlainFolder(folder)) return found;
    auto listed = root_.list(folder);
    if (!listed) {
        if (listed.error().isNotAFolder()) return found;
        throw Files::cloudError(listed.error(), root_.folder());
    }
    for (const auto& entry : *listed) {
        if (const auto sequence = CloudBatchFile::sequenceOfFileName(entry.name)) found[*sequence] = entry.kind;
    }
    return found;
}

std::vector<std::string> CloudFolderWriter::batchNames(const std::string& folder) const {
    std::vector<std::string> names;
    auto listed = root_.list(folder);
    if (!listed) {
        if (listed.error().isNotAFolder()) return names;
        throw Files::cloudError(listed.error(), root_.folder());
    }
    for (auto& entry : *listed) names.push_back(std::move(entry.name));
    return names;
}

std::optional<std::filesystem::path> CloudFolderWriter::moveAside(const std::string& name, std::string_view why) const {
    const std::string to = name + ".moved-aside-" + CloudCrypto::hex(CloudCrypto::randomBytes(4));
    if (auto error = root_.rename(name, to)) {
        if (error.isMissing()) return std::nullopt;  // gone meanwhile
        throw Files::writeError(error, root_, name);
    }
    const auto moved = root_.path(to);
    Files::logger().warning("moved " + root_.path(name).string() + " aside to " + moved.filename().string() + ": " +
                            std::string(why));
    return moved;
}

void CloudFolderWriter::makeFolder(const std::string& folder, std::vector<std::filesystem::path>* movedAside) const {
    using Kind = CloudEntryStatus::Kind;
    // Never made here: a container folder that is not there, or holds no descriptor (an empty mount
    // point), is one not mounted (or not synced) yet.
    const auto& container = root_.folder();
    if (const int reach = root_.probe("", false); reach != 0) throw Files::cloudError({reach, container.string()}, container);
    const auto descriptor = root_.status(Layout::descriptor);
    if (descriptor.is(Kind::failed)) throw Files::cloudError(descriptor.error, container);
    if (!descriptor.is(Kind::file)) throw Files::cloudError({ENOENT, root_.path(Layout::descriptor).string()}, container);
    std::string at;
    for (const auto& part : std::filesystem::path(folder)) {
        at = at.empty() ? part.string() : at + "/" + part.string();
        for (int attempt = 0;; ++attempt) {
            const auto there = root_.status(at);
            if (there.is(Kind::folder)) break;
            if (there.is(Kind::failed)) throw Files::cloudError(there.error, container);
            // Something else came each time in between: a writer racing this one, no folder to use.
            if (attempt == 3) throw Files::cloudError({ENOTDIR, root_.path(at).string()}, container);
            if (there.isThere()) {
                if (auto moved = moveAside(at, "it is not a folder"); moved && movedAside) movedAside->push_back(*moved);
            }
            // The folder above is one: this makes `at` alone.
            if (auto error = root_.makeFolders(at, Files::folderMode)) throw Files::writeError(error, root_, at);
        }
    }
}

bool CloudFolderWriter::isPlainFolder(const std::string& folder) const {
    std::string at;
    for (const auto& part : std::filesystem::path(folder)) {
        at = at.empty() ? part.string() : at + "/" + part.string();
        const auto there = root_.status(at);
        if (there.is(CloudEntryStatus::Kind::failed)) throw Files::cloudError(there.error, root_.folder());
        if (!there.is(CloudEntryStatus::Kind::folder)) return false;
    }
    return true;
}

CloudError CloudFolderWriter::anotherCopyWrites() {
    return {CloudError::Code::internalError,
            "Another copy of this data folder (on another machine, or a backup restored here) wrote this device's "
            "sync journal: this data folder syncs as a device of its own from its next pass, and sends again what "
            "the other copy's batches took the place of."};
}

CloudJournalForked::CloudJournalForked(CloudJournalID journal, std::int64_t sequence)
    : CloudError(CloudFolderWriter::anotherCopyWrites()), journal_(std::move(journal)), sequence_(sequence) {}

bool CloudFolderWriter::isSignedFor(std::string_view bytes, const CloudBatchHeader& expected) {
    try {
        CloudBatchFile::open(bytes, expected, [](std::string_view) { return std::optional<std::string>(); });
    } catch (const CloudBatchError& error) {
        // The signature and the place verify before the key is asked for.
        return error.kind() == CloudBatchError::Kind::missingKey;
    }
    return true;
}

CloudJournalCursor CloudFolderWriter::lastWritten(const CloudJournalID& journal,
                                                  const CloudBatchFile::ZoneKeyLookup& keys) const {
    std::int64_t highest = 0;
    for (const auto& name : batchNames(Layout::journal(journal))) {
        highest = std::max(highest, CloudBatchFile::sequenceOfFileName(name).value_or(0));
    }
    if (highest == 0) return {};
    const auto file = root_.read(Layout::batch(journal, highest), CloudBatchFile::maximumSize);
    if (!file) throw Files::cloudError(file.error(), root_.folder());
    const std::string& bytes = *file;
    CloudBatchHeader expected;
    expected.container = identifier_;
    expected.journal = journal;
    expected.sequence = highest;
    try {
        const auto batch = CloudBatchFile::open(bytes, expected, keys);
        return {highest, batch.hash, false};
    } catch (const CloudBatchError& error) {
        throw CloudError(CloudError::Code::internalError,
                         "This device's last sync batch cannot be read (" + std::string(error.what()) + ").");
    }
}

CloudJournalTail CloudFolderWriter::settleJournal(const CloudJournalID& journal,
                                                  const std::optional<CloudJournalCursor>& known,
                                                  const CloudBatchFile::ZoneKeyLookup& keys,
                                                  std::vector<std::string>* taken) const {
    const auto folder = Layout::journal(journal);
    CloudJournalTail tail;
    tail.last = known.value_or(CloudJournalCursor{});
    // Nothing of this journal is there (a writer moves aside what lies in its folder's place).
    if (!isPlainFolder(folder)) return tail;
    struct Found {
        CloudBatch batch;
        std::string bytes;
    };
    // The batch of this device at `sequence`; nothing when nothing is there, or
    // (with `why` set) when what is there is not one.
    const auto batchAt = [&](std::int64_t sequence, std::string& why) -> std::optional<Found> {
        auto file = root_.read(Layout::batch(journal, sequence), CloudBatchFile::maximumSize);
        if (!file) {
            const auto& error = file.error();
            // ENOTDIR: the folder went away meanwhile, and with it what was to settle.
            if (error.isMissing() || error.code == ENOTDIR) return std::nullopt;
            if (error.code == EFBIG) {
                why = "larger than a batch may be";
            } else if (error.isNotAFile()) {
                why = "not a file: " + std::generic_category().message(error.code);
            } else {
                throw Files::cloudError(error, root_.folder());
            }
            return std::nullopt;
        }
        std::string bytes = std::move(*file);
        CloudBatchHeader expected;
        expected.container = identifier_;
        expected.journal = journal;
        expected.sequence = sequence;
        try {
            auto batch = CloudBatchFile::open(bytes, expected, keys);
            return Found{std::move(batch), std::move(bytes)};
        } catch (const CloudBatchError& error) {
            // Signed by this device, with a key it cannot read: a copy of the data folder elsewhere wrote it.
            if (error.kind() == CloudBatchError::Kind::missingKey) throw CloudJournalForked(journal, sequence);
            why = error.what();
            return std::nullopt;
        }
    };
    const auto moveStray = [&](std::int64_t sequence, const std::string& why) {
        const auto moved = moveAside(Layout::batch(journal, sequence), "it is not a batch of this device (" + why + ")");
        if (moved) tail.movedAside.push_back(*moved);
    };

    if (known) {
        for (;;) {
            const std::int64_t next = tail.last.sequence + 1;
            std::string why;
            auto found = batchAt(next, why);
            if (!found) {
                if (!why.empty()) moveStray(next, why);
                break;
            }
            if (found->batch.header.previous != tail.last.hash) throw CloudJournalForked(journal, next);
            tail.last = {next, found->batch.hash, false};
            if (taken) taken->push_back(std::move(found->bytes));
        }
        return tail;
    }
    std::vector<std::int64_t> sequences;
    for (const auto& name : batchNames(folder)) {
        if (const auto sequence = CloudBatchFile::sequenceOfFileName(name)) sequences.push_back(*sequence);
    }
    std::sort(sequences.rbegin(), sequences.rend());
    for (const std::int64_t sequence : sequences) {
        std::string why;
        auto found = batchAt(sequence, why);
        if (found) {
            tail.last = {sequence, found->batch.hash, false};
            if (taken) taken->push_back(std::move(found->bytes));
            break;
        }
        if (!why.empty()) moveStray(sequence, why);
    }
    return tail;
}

}  // namespace vyre
