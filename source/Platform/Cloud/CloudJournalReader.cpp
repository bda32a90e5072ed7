#include "Platform/Cloud/CloudJournalReader.hpp"

#include <algorithm>
#include <cerrno>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/Internal/CloudContainerFiles.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"

namespace vyre {

namespace {

namespace Files = CloudContainerFiles;
using Layout = CloudContainerLayout;

// Files that failed at batch names a reader remembers; past it, more are judged from their heads again each time.
constexpr std::size_t kRememberedFailures = 16 * CloudJournalReader::maximumJournalsPerAccount;

// What a batch file's refusal stops its journal as.
CloudJournalStop::Reason reasonOf(CloudBatchError::Kind kind) {
    using Reason = CloudJournalStop::Reason;
    switch (kind) {
        case CloudBatchError::Kind::missingKey: return Reason::keyMissing;
        case CloudBatchError::Kind::incomplete: return Reason::unreadable;
        case CloudBatchError::Kind::unverifiable: return Reason::unverifiable;
    }
    return Reason::unreadable;
}

}  // namespace

bool CloudJournalStop::blamesItsDevice(const CloudJournalCursor& from) const {
    if (from.sequence > 0 || from.frozen) return true;
    return reason == Reason::keyMissing || reason == Reason::unusableKey || reason == Reason::missing ||
           reason == Reason::readFailed;
}

CloudJournalReader::CloudJournalReader(const CloudRoot& root, std::string identifier, CloudClock clock)
    : root_(root), identifier_(std::move(identifier)), clock_(std::move(clock)) {}

void CloudJournalReader::reportOnce(std::string key, const std::string& line) {
    if (reported_.insert(std::move(key)).second) Files::logger().warning(line);
}

std::vector<CloudZoneID> CloudJournalReader::zones(std::string_view ownerName) const {
    std::vector<CloudZoneID> found;
    if (!CloudIdentity::isUserRecordName(ownerName)) return found;
    for (auto& entry : Files::folders(root_, Layout::zones(ownerName))) {
        if (CloudZoneID::isZoneName(entry)) found.push_back({std::string(ownerName), std::move(entry)});
    }
    std::sort(found.begin(), found.end());
    return found;
}

CloudZoneFold CloudJournalReader::fold(const CloudZoneID& zone, const CloudBatchFile::ZoneKeyLookup& keys,
                                       std::vector<CloudJournalStop>* stops) {
    CloudZoneFold fold;
    fold.setKeepsFields(false);
    std::map<CloudJournalID, CloudJournalCursor> cursors;
    // Rounds until nothing more is to be read, each bounded as a reader's are; what the fold keeps of an
    // account is what the bound judges. A journal's stop is said once, as the last round met it.
    std::map<std::string, CloudJournalStop> stopped;
    const auto readAll = [&](std::vector<std::string> authors) {
        Round round{zone, std::move(authors), &cursors, keys, {}};
        for (;;) {
            for (const auto& author : round.authors) {
                if (author != zone.ownerName) round.policy.keptBytes[author] = fold.keptBytes(zone, author);
            }
            auto read = readRound(round);
            for (const auto& taken : read.taken) {
                // What was read before a read error stands: the journal as it was a moment before.
                for (const auto& batch : taken.read.batches) fold.add(batch);
                cursors[taken.journal] = taken.read.cursor;
            }
            for (auto& stop : read.stops) stopped.insert_or_assign(stop.file.native(), std::move(stop));
            if (!read.more) break;
        }
    };
    // The owner's journals first: their shares say whose others count, and what of them can.
    readAll({zone.ownerName});
    fold.ownersComplete();
    readAll(fold.participants(zone));
    if (stops) {
        for (auto& [file, stop] : stopped) stops->push_back(std::move(stop));
    }
    return fold;
}

std::vector<std::string> CloudJournalReader::authors(const CloudZoneID& zone) const {
    auto found = Files::folders(root_, Layout::journals(zone));
    std::erase_if(found, [](const std::string& name) { return !CloudIdentity::isUserRecordName(name); });
    return found;
}

std::vector<CloudJournalID> CloudJournalReader::journals(const CloudZoneID& zone, std::string_view author) const {
    std::vector<CloudJournalID> found;
    if (!CloudIdentity::isUserRecordName(author)) return found;
    for (auto& device : Files::folders(root_, Layout::author(zone, author))) {
        if (CloudDevice::isDeviceID(device)) found.push_back({zone, std::string(author), std::move(device)});
    }
    return found;
}

std::vector<CloudJournalID> CloudJournalReader::journals(const CloudZoneID& zone) const {
    std::vector<CloudJournalID> found;
    for (const auto& author : authors(zone)) {
        auto more = journals(zone, author);
        found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return found;
}

std::vector<CloudJournalID> CloudJournalReader::journalsToRead(const CloudZoneID& zone, std::string_view author,
                                                               const std::map<CloudJournalID, CloudJournalCursor>& taken,
                                                               std::size_t bound) {
    auto found = journals(zone, author);
    // No more first batches failed here than the bound: nothing to leave out, nothing to look at.
    const std::string first = "/" + CloudBatchFile::fileName(1);
    const std::string folder = Layout::author(zone, author) + "/";
    std::size_t failed = 0;
    for (auto it = failures_.lower_bound(folder); it != failures_.end() && it->first.starts_with(folder); ++it) {
        failed += it->first.ends_with(first);
    }
    if (failed <= bound) return found;
    std::size_t known = 0;
    std::size_t leftOut = 0;
    std::vector<CloudJournalID> chosen;
    chosen.reserve(found.size());
    for (auto& journal : found) {
        const auto cursor = taken.find(journal);
        const bool none = cursor == taken.end() || (cursor->second.sequence == 0 && !cursor->second.frozen);
        if (none && failsAsBefore(Layout::batch(journal, 1)) && ++known > bound) {
            ++leftOut;
            continue;
        }
        chosen.push_back(std::move(journal));
    }
    if (leftOut > 0) {
        reportOnce("left out\n" + zone.ownerName + "/" + zone.zoneName + "\n" + std::string(author),
                   "left out " + std::to_string(leftOut) + " journals of " + std::string(author) + " in " +
                       zone.ownerName + "/" + zone.zoneName + " that hold only what does not verify: more than " +
                       std::to_string(bound) + " of one account are not looked at");
    }
    return chosen;
}

std::optional<CloudJournalReader::Failure> CloudJournalReader::rememberedFailure(
    const std::string& file, const std::optional<CloudFileIdentity>& identity) {
    if (!identity) return std::nullopt;
    const auto found = failures_.find(file);
    if (found == failures_.end()) return std::nullopt;
    if (found->second.identity != *identity) {
        failures_.erase(found);  // changed since: read again
        return std::nullopt;
    }
    return found->second;
}

void CloudJournalReader::rememberFailure(const std::string& file, const std::optional<CloudFileIdentity>& identity,
                                         const CloudJournalStop& stop) {
    // A verdict on a file changed within the clock's tick may be on what a change in that tick replaced.
    if (!identity || !isSettled(*identity, clock_())) return;
    if (failures_.size() >= kRememberedFailures && !failures_.contains(file)) return;
    failures_[file] = Failure{*identity, stop.reason, stop.detail, stop.content};
}

bool CloudJournalReader::failsAsBefore(const std::string& file) {
    // A look that fails says nothing: reading it says what is wrong.
    return rememberedFailure(file, root_.status(file).fileIdentity()).has_value();
}

bool CloudJournalReader::blames(const CloudJournalStop& stop, const CloudJournalCursor& after) {
    // A batch its author signed further on is one the journal holds, though no reader took it yet.
    return stop.blamesItsDevice(after) || batchBeyond(stop.journal, stop.sequence).has_value();
}

std::optional<CloudJournalEnd> CloudJournalReader::journalEnd(const CloudJournalID& journal) {
    const std::string name = Layout::journalEnd(journal);
    const auto identity = root_.status(name).fileIdentity();
    if (!identity) {
        ends_.erase(name);
        return std::nullopt;
    }
    auto known = ends_.find(name);
    if (known == ends_.end() || known->second.identity != *identity) {
        // Not readable now: the journal is read as if it had no end, and its statement looked at again.
        const auto text = root_.read(name, Files::smallFileLimit);
        if (!text) return std::nullopt;
        auto end = CloudJournalEnd::parse(*text, identifier_, journal);
        if (!end) {
            reportOnce("end\n" + name + "\n" + std::to_string(identity->changed),
                       "ignored " + root_.path(name).string() + ": not a statement of " + journal.author +
                           " that this journal ends");
        }
        KnownEnd found{*identity, std::move(end), std::nullopt, false};
        // Kept once settled: a replacement within the clock's tick may keep the identity.
        if (!isSettled(*identity, clock_()) || (ends_.size() >= kRememberedFailures && known == ends_.end())) {
            return endsHere(journal, found) ? found.end : std::nullopt;
        }
        known = ends_.insert_or_assign(name, std::move(found)).first;
    }
    return endsHere(journal, known->second) ? known->second.end : std::nullopt;
}

bool CloudJournalReader::endsHere(const CloudJournalID& journal, KnownEnd& known) {
    if (!known.end) return false;
    const CloudJournalEnd& end = *known.end;
    // The zone key it names is this folder's zone's: a statement from another container folder names another.
    const bool keyHere = end.zoneKey.empty() ||
                         root_.status(Layout::below(Layout::keys(journal.zone), end.zoneKey)).is(CloudEntryStatus::Kind::folder);
    // The batch at its end, when one is there, is the one it names (nothing else can be, whatever lies there).
    bool batchHere = true;
    if (end.sequence > 0) {
        const std::string batch = Layout::batch(journal, end.sequence);
        const auto file = root_.status(batch).fileIdentity();
        if (file && known.batch && *known.batch == *file) {
            batchHere = known.batchMatches;
        } else if (file) {
            const auto bytes = root_.read(batch, CloudBatchFile::maximumSize);
            const auto link = bytes ? CloudBatchFile::linkOf(*bytes) : std::nullopt;
            batchHere = !link || link->hash == end.hash;
            if (bytes && isSettled(*file, clock_())) {
                known.batch = *file;
                known.batchMatches = batchHere;
            }
        }
    }
    if (keyHere && batchHere) return true;
    reportOnce("end elsewhere\n" + Layout::journalEnd(journal) + "\n" + std::to_string(keyHere),
               "ignored " + root_.path(Layout::journalEnd(journal)).string() + ": " +
                   (keyHere ? "the batch at the end it names is another one here"
                            : "it names a zone key this folder's zone does not hold") +
                   ", so it ends a journal of another container folder");
    return false;
}

bool CloudJournalReader::hasBatchAfter(const CloudJournalID& journal, const CloudJournalCursor& from) {
    if (from.frozen) return false;
    if (const auto end = journalEnd(journal); end && from.sequence >= end->sequence) return false;
    return root_.status(Layout::batch(journal, from.sequence + 1)).isThere() ||
           batchBeyond(journal, from.sequence + 1).has_value();
}

std::optional<std::int64_t> CloudJournalReader::batchBeyond(const CloudJournalID& journal, std::int64_t missing,
                                                            std::optional<CloudFileIdentity> folderIdentity) {
    // Junk at later names is no evidence: only a file its author signed for its place is. A few are checked,
    // the lowest first (a deletion leaves the batches after it), each once while the folder stays as it is.
    constexpr std::size_t kChecked = 4;
    const std::string folder = Layout::journal(journal);
    std::optional<CloudFileIdentity> identity = std::move(folderIdentity);
    if (!identity) {
        // Not there, no folder, or not reachable now: nothing to say of it.
        const auto status = root_.status(folder);
        if (status.is(CloudEntryStatus::Kind::folder)) identity = status.identity;
    }
    if (!identity) return std::nullopt;
    // What was listed of the folder as it is now (kept only once settled), or a new listing.
    Listed* listed = nullptr;
    Listed fresh{*identity, {}, {}};
    if (const auto found = listed_.find(folder); found != listed_.end() && found->second.folder == *identity) {
        // At a journal's end, as every look but the first finds it, nothing lies beyond.
        if (found->second.names.empty() || found->second.names.back() <= missing) return std::nullopt;
        listed = &found->second;
    } else {
        const auto entries = root_.list(folder);
        if (!entries) return std::nullopt;
        for (const auto& entry : *entries) {
            const auto sequence = CloudBatchFile::sequenceOfFileName(entry.name);
            if (sequence && entry.kind == CloudEntryKind::file) fresh.names.push_back(*sequence);
        }
        std::sort(fresh.names.begin(), fresh.names.end());
        listed = &fresh;
    }
    std::optional<std::int64_t> beyond;
    std::size_t checked = 0;
    for (auto at = std::upper_bound(listed->names.begin(), listed->names.end(), missing);
         at != listed->names.end() && checked < kChecked && !beyond; ++at, ++checked) {
        auto verdict = listed->batches.find(*at);
        if (verdict == listed->batches.end()) {
            const CloudBatchHeader expected = expectedHeader(journal, *at);
            const auto noKey = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
            bool batch = false;
            if (const auto bytes = root_.read(folder + "/" + CloudBatchFile::fileName(*at), CloudBatchFile::maximumSize)) {
                try {
                    CloudBatchFile::open(*bytes, expected, noKey);
                    batch = true;
                } catch (const CloudBatchError& error) {
                    // Checked up to its key, which is not asked for: its author signed it for this place.
                    batch = error.kind() == CloudBatchError::Kind::missingKey;
                }
            }
            verdict = listed->batches.emplace(*at, batch).first;
        }
        if (verdict->second) beyond = *at;
    }
    // Kept once the folder's time stamp is settled: a later change of the folder is a change of that stamp.
    if (listed == &fresh && isSettled(*identity, clock_())) listed_[folder] = std::move(fresh);
    return beyond;
}

CloudJournalStop CloudJournalReader::stopAt(const CloudJournalID& journal, std::int64_t sequence,
                                           CloudJournalStop::Reason reason, std::string detail,
                                           std::string_view bytes) const {
    return CloudJournalStop{journal, root_.path(Layout::batch(journal, sequence)), sequence, reason, std::move(detail),
                            CloudCrypto::hex(CloudCrypto::sha256(bytes))};
}

CloudJournalReader::Halt CloudJournalReader::endOrGap(const CloudJournalID& journal, std::int64_t sequence,
                                                      std::optional<CloudFileIdentity> folder) {
    // Missing: the journal's end, or a gap where a batch of it lies beyond.
    const auto beyond = batchBeyond(journal, sequence, std::move(folder));
    if (!beyond) return {};
    return {stopAt(journal, sequence, CloudJournalStop::Reason::missing,
                   "missing while batch " + std::to_string(*beyond) + " of its journal is there", ""),
            std::nullopt};
}

std::variant<std::optional<CloudFileIdentity>, CloudJournalReader::Halt> CloudJournalReader::locate(
    const CloudJournalID& journal, std::int64_t sequence) {
    const std::string name = Layout::batch(journal, sequence);
    auto status = root_.status(name);
    if (status.is(CloudEntryStatus::Kind::missing)) {
        // Of a journal folder that is gone, nothing is to be said.
        if (!status.folder) return Halt{};
        return endOrGap(journal, sequence, std::move(status.folder));
    }
    // Anything else that keeps it from being looked at: reading it says what is wrong.
    auto identity = status.fileIdentity();
    // A file that failed here before, as it was then, stops the read again unread.
    if (auto known = rememberedFailure(name, identity)) {
        return Halt{CloudJournalStop{journal, root_.path(name), sequence, known->reason, std::move(known->detail),
                                     std::move(known->content)},
                    std::nullopt};
    }
    return identity;
}

std::variant<std::string, CloudJournalReader::Halt> CloudJournalReader::load(
    const CloudJournalID& journal, std::int64_t sequence, const std::optional<CloudFileIdentity>& identity) {
    using Reason = CloudJournalStop::Reason;
    const std::string name = Layout::batch(journal, sequence);
    const CloudBatchHeader expected = expectedHeader(journal, sequence);
    // Read whole only when its first bytes may be that batch.
    std::optional<CloudJournalStop> refused;
    const auto judge = [&](std::string_view head, std::size_t size) {
        refused = judgeHead(journal, sequence, head, size, expected);
        return !refused;
    };
    auto file = root_.read(name, CloudBatchFile::maximumSize, CloudBatchFile::headSize, judge);
    if (refused) {
        if (refused->reason != Reason::keyMissing) rememberFailure(name, identity, *refused);
        return Halt{std::move(refused), std::nullopt};
    }
    if (file) return std::move(*file);
    const auto& error = file.error();
    if (error.isMissing()) return endOrGap(journal, sequence, std::nullopt);  // gone since the look
    const std::string message = std::generic_category().message(error.code);
    if (error.code == EFBIG) {
        auto stop = stopAt(journal, sequence, Reason::tooLarge, "larger than a batch may be", "");
        rememberFailure(name, identity, stop);
        return Halt{std::move(stop), std::nullopt};
    }
    // A folder, a link or a file where the other kind belongs: never a batch of ours.
    if (error.isNotAFile()) return Halt{stopAt(journal, sequence, Reason::notAFile, message, message), std::nullopt};
    // There but unreadable for now (a network file system away): not the journal's end.
    const std::string failure = root_.path(name).string() + ": " + message;
    reportOnce(root_.path(name).string() + "\n" + std::to_string(error.code),
               "cannot read " + failure + "; it is read again later");
    return Halt{stopAt(journal, sequence, Reason::readFailed, message, message), failure};
}

std::optional<CloudJournalStop> CloudJournalReader::judgeHead(const CloudJournalID& journal, std::int64_t sequence,
                                                              std::string_view head, std::size_t size,
                                                              const CloudBatchHeader& expected) const {
    try {
        CloudBatchFile::checkHead(head, size, expected);
        return std::nullopt;
    } catch (const CloudBatchError& error) {
        // What was read of it, and the size, stand for the file.
        return stopAt(journal, sequence, reasonOf(error.kind()), error.what(),
                      std::string(head) + '\0' + std::to_string(size));
    }
}

std::variant<CloudBatch, CloudJournalStop> CloudJournalReader::open(const CloudJournalID& journal, std::int64_t sequence,
                                                                   const std::string& bytes,
                                                                   const std::optional<CloudFileIdentity>& identity,
                                                                   const CloudBatchFile::ZoneKeyLookup& zoneKey) {
    try {
        return CloudBatchFile::open(bytes, expectedHeader(journal, sequence), zoneKey);
    } catch (const CloudBatchError& error) {
        auto stop = stopAt(journal, sequence, reasonOf(error.kind()), error.what(), bytes);
        // What the file is, not what this reader holds yet: the same until the file changes. A missing key is
        // read again once it arrived, and said only when it stays away.
        if (error.kind() != CloudBatchError::Kind::missingKey) {
            rememberFailure(Layout::batch(journal, sequence), identity, stop);
        }
        return stop;
    } catch (const CloudError& error) {
        return stopAt(journal, sequence, CloudJournalStop::Reason::unusableKey, error.what(), bytes);
    }
}

CloudBatchHeader CloudJournalReader::expectedHeader(const CloudJournalID& journal, std::int64_t sequence) const {
    CloudBatchHeader expected;
    expected.container = identifier_;
    expected.journal = journal;
    expected.sequence = sequence;
    return expected;
}

CloudJournalRead CloudJournalReader::read(const CloudJournalID& journal, const CloudJournalCursor& from,
                                          const CloudBatchFile::ZoneKeyLookup& zoneKey, std::size_t limit,
                                          std::size_t byteBudget) {
    CloudJournalRead result{{}, from, std::nullopt};
    if (from.frozen) return result;
    // A retired journal holds nothing beyond its end, whatever lies there (nor is a gap there any).
    if (const auto end = journalEnd(journal)) {
        if (from.sequence >= end->sequence) return result;
        limit = std::min<std::size_t>(limit, static_cast<std::size_t>(end->sequence - from.sequence));
    }
    const auto halt = [&result](Halt halt) {
        result.blocked = halt.stop.has_value();
        result.stop = std::move(halt.stop);
        result.failure = std::move(halt.failure);
    };
    while (result.batches.size() < limit && result.bytes < byteBudget) {
        CloudJournalCursor& cursor = result.cursor;
        const std::int64_t sequence = cursor.sequence + 1;
        auto located = locate(journal, sequence);
        if (auto* stop = std::get_if<Halt>(&located)) {
            halt(std::move(*stop));
            break;
        }
        const auto identity = std::get<std::optional<CloudFileIdentity>>(std::move(located));
        auto loaded = load(journal, sequence, identity);
        if (auto* stop = std::get_if<Halt>(&loaded)) {
            halt(std::move(*stop));
            break;
        }
        const std::string& bytes = std::get<std::string>(loaded);
        auto opened = open(journal, sequence, bytes, identity, zoneKey);
        if (auto* stop = std::get_if<CloudJournalStop>(&opened)) {
            halt({std::move(*stop), std::nullopt});
            break;
        }
        auto& batch = std::get<CloudBatch>(opened);
        if (batch.header.previous != cursor.hash) {
            Files::logger().error("froze the journal " + root_.path(Layout::journal(journal)).string() + " at batch " +
                                  std::to_string(cursor.sequence) +
                                  ": two different batches carry that sequence (one data folder copied to two machines?)");
            cursor.frozen = true;
            break;
        }
        result.bytes += bytes.size();
        cursor.sequence = batch.header.sequence;
        cursor.hash = batch.hash;
        result.batches.push_back(std::move(batch));
    }
    return result;
}

CloudJournalReader::RoundRead CloudJournalReader::readRound(const Round& round) {
    const Policy& policy = round.policy;
    const CloudZoneID& zone = round.zone;
    const auto counts = [&](const std::string& author) { return !policy.counts || policy.counts(author); };
    static const std::map<CloudJournalID, CloudJournalCursor> none;
    const auto& cursors = round.cursors ? *round.cursors : none;
    const auto cursorOf = [&](const CloudJournalID& journal) {
        const auto found = cursors.find(journal);
        return found == cursors.end() ? CloudJournalCursor{} : found->second;
    };
    RoundRead result;
    std::size_t budget = policy.byteBudget;
    for (const auto& author : round.authors) {
        const bool other = author != zone.ownerName;
        const auto bytes = policy.keptBytes.find(author);
        const bool full = other && bytes != policy.keptBytes.end() && bytes->second > policy.maximumKeptBytesPerAccount;
        std::vector<CloudJournalID> journals;
        try {
            journals = journalsToRead(zone, author, cursors, policy.maximumJournalsPerAccount);
        } catch (const CloudError& error) {
            if (!policy.unlistedAuthorsAreLeftOut) throw;
            result.unlisted.emplace_back(author, error.what());
            continue;
        }
        std::size_t verified = 0;
        for (const auto& journal : journals) verified += cursorOf(journal).sequence > 0;
        bool capped = full;
        for (const auto& journal : journals) {
            const CloudJournalCursor from = cursorOf(journal);
            // A frozen journal its account retired (two writers left it) has ended: nothing is said of it.
            if (from.frozen && counts(author) && !policy.lookOnly && !journalEnd(journal)) result.frozen.push_back(journal);
            // What an account writes is kept only up to a bound, its journals too; the owner's always is.
            const bool bounded = full || (other && from.sequence == 0 && verified >= policy.maximumJournalsPerAccount);
            if (policy.lookOnly) {
                if (bounded || (policy.waits && policy.waits(journal))) continue;
                if (!hasBatchAfter(journal, from)) continue;
                result.more = true;
                return result;
            }
            if (bounded || budget == 0) {
                // Another round only for a journal with more to read.
                if (!hasBatchAfter(journal, from)) continue;
                if (bounded) {
                    capped = true;
                    continue;
                }
                result.more = true;
                return result;
            }
            // Read at once: a look at the next name is all a journal with nothing new costs.
            auto read = this->read(journal, from, round.keys, policy.batchesPerRead, budget);
            if (read.cursor == from && !read.stop && !read.blocked && !read.failure) continue;  // at its end
            if (read.stop) {
                auto& into = !blames(*read.stop, read.cursor) ? result.junk : counts(author) ? result.stops : result.ignored;
                into.push_back(std::move(*read.stop));
            }
            read.stop.reset();
            budget -= std::min(budget, read.bytes);
            if (read.cursor != from) {
                if (from.sequence == 0) ++verified;
                // Cut short by the count or the budget: the journal may go on.
                result.more = result.more || (!read.blocked && !read.cursor.frozen &&
                                              (read.batches.size() == policy.batchesPerRead || budget == 0));
            }
            result.taken.push_back({journal, from, std::move(read)});
        }
        if (!capped) continue;
        result.capped.push_back(author);
        reportOnce("capped\n" + zone.ownerName + "/" + zone.zoneName + "\n" + author,
                   "the account " + author + " wrote more to " + zone.ownerName + "/" + zone.zoneName +
                       " than a reader keeps of one account: its further batches are not read");
    }
    return result;
}

}  // namespace vyre
