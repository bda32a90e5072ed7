#include "Platform/Cloud/CloudShareCommand.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudJournalWriter.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre::CloudShareCommand {

namespace {

constexpr std::string_view kShareUsage =
    "usage: vyre-cloud share list\n"
    "       vyre-cloud share invite SPACE-ID ACCOUNT --permission read|write\n"
    "       vyre-cloud share remove SPACE-ID ACCOUNT\n"
    "       vyre-cloud share url SPACE-ID\n"
    "       vyre-cloud share open URL --out FILE\n";

constexpr std::string_view kAccountNote =
    "ACCOUNT is the other account's user record name: what vyre-cloud account show prints on their machine.\n";

// Each command's own help: its usage line and what it does.
constexpr std::pair<std::string_view, std::string_view> kShareHelp[] = {
    {"list",
     "usage: vyre-cloud share list\n"
     "\n"
     "Lists the Spaces this account shares, each with its id, name and URL, and under it every participant\n"
     "(ACCOUNT) with its permission and whether it accepted.\n"},
    {"invite",
     "usage: vyre-cloud share invite SPACE-ID ACCOUNT --permission read|write\n"
     "\n"
     "Invites ACCOUNT to the shared Space SPACE-ID, or changes the permission of someone invited before. The\n"
     "Space must be shared already (as the app shares it). ACCOUNT is the invitee's user record name: what\n"
     "vyre-cloud account show prints on their machine; they must have signed in to the same container folder.\n"
     "Then send them the URL that vyre-cloud share url prints.\n"},
    {"remove",
     "usage: vyre-cloud share remove SPACE-ID ACCOUNT\n"
     "\n"
     "Takes the shared Space SPACE-ID from ACCOUNT (a user record name, as vyre-cloud account show prints it)\n"
     "and gives the Space a new key, so ACCOUNT reads nothing written afterwards. Invited again, they accept\n"
     "again.\n"},
    {"url",
     "usage: vyre-cloud share url SPACE-ID\n"
     "\n"
     "Prints the URL of the shared Space SPACE-ID, for the people invited to open with vyre-cloud share open.\n"},
    {"open",
     "usage: vyre-cloud share open URL --out FILE\n"
     "\n"
     "Reads the share at URL with the account signed in here (which its owner invited) and writes the\n"
     "invitation to FILE, as the archive the app hands the core to accept. Prints the Space's name and id.\n"},
};

// The help asked for: a command's own, or all of them.
std::string shareHelp(const std::vector<std::string>& arguments) {
    if (!arguments.empty()) {
        for (const auto& [command, text] : kShareHelp) {
            if (arguments[0] == command) return std::string(text);
        }
    }
    return std::string(kShareUsage) + "\n" + std::string(kAccountNote) +
           "vyre-cloud share COMMAND --help describes each command.\n";
}

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ShareOptions {
    std::string action;
    std::vector<std::string> operands;
    std::optional<CloudSharePermission> permission;
    std::optional<std::string> out;
};

std::optional<ShareOptions> parseShareOptions(const std::vector<std::string>& arguments, std::string& problem) {
    if (arguments.empty()) return std::nullopt;
    ShareOptions options;
    options.action = arguments[0];
    std::size_t operandCount = 0;
    if (options.action == "list") {
        operandCount = 0;
    } else if (options.action == "invite" || options.action == "remove") {
        operandCount = 2;
    } else if (options.action == "url" || options.action == "open") {
        operandCount = 1;
    } else {
        problem = "unknown share command: " + options.action;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (word == "--permission" && options.action == "invite" && !options.permission && hasValue) {
            const std::string& value = arguments[++i];
            if (value == "read") {
                options.permission = CloudSharePermission::readOnly;
            } else if (value == "write") {
                options.permission = CloudSharePermission::readWrite;
            } else {
                problem = "--permission is read or write, not " + value;
                return std::nullopt;
            }
        } else if (word == "--out" && options.action == "open" && !options.out && hasValue && !arguments[i + 1].empty()) {
            options.out = arguments[++i];
        } else if (!word.starts_with("-") && !word.empty() && options.operands.size() < operandCount) {
            options.operands.push_back(word);
        } else {
            problem = "unexpected argument: " + word;
            return std::nullopt;
        }
    }
    if (options.operands.size() != operandCount) {
        problem = options.action + " needs " + std::to_string(operandCount) + " argument" + (operandCount == 1 ? "" : "s");
        return std::nullopt;
    }
    if (options.action == "invite" && !options.permission) {
        problem = "invite needs --permission read or --permission write";
        return std::nullopt;
    }
    if (options.action == "open" && !options.out) {
        problem = "open needs --out FILE";
        return std::nullopt;
    }
    return options;
}

struct Session {
    CloudIdentity identity;
    std::unique_ptr<CloudContainer> owned;
    const CloudContainer& container;
    // What this program wrote, kept in the data folder as a device of its own.
    CloudJournalWriter writer;
    Session(CloudIdentity identity, std::unique_ptr<CloudContainer> container,
            const CloudAccountCommand::Environment& environment)
        : identity(std::move(identity)),
          owned(std::move(container)),
          container(*owned),
          writer(environment.dataFolder, environment.files) {}
};

Session signIn(const CloudAccountCommand::Environment& environment) {
    auto account = signedIn(environment);
    return Session(std::move(account.identity), std::move(account.container), environment);
}

// Writes back what the folder lost of the journals this data folder keeps
// of the account's zones, this program's and the core's beside it (whose
// stop, say, the core may not have written back yet), so that the shares it
// folds, and every reader, hold all they wrote, and of the zones' keys.
void repairJournals(Session& session) {
    for (const auto& zone : session.container.zones(session.identity.userRecordName())) {
        session.writer.repairKeys(session.container, zone, session.identity);
    }
    const std::string& me = session.identity.userRecordName();
    for (const auto& journal : session.writer.journals()) {
        if (journal.author == me && journal.zone.ownerName == me) session.writer.repair(session.container, journal);
    }
}

// Keys just written are kept in the data folder at once: one gone from the
// sync folder before that is one nobody writes back, and the owner's next
// batch would be under a key written before it (one a removed account reads).
void keepKeys(Session& session, const CloudZoneID& zone) {
    session.writer.repairKeys(session.container, zone, session.identity);
}

UUID spaceID(const std::string& text) {
    const auto id = UUID::parse(text);
    if (!id) throw Failure(text + " is not a Space id.");
    return *id;
}

std::string spaceRecordName(const UUID& id) { return id.uuidString() + ":spaceRecords"; }

// A Space moves into a zone of its own when it is shared: the account's zones that can hold a share.
constexpr std::string_view kSpaceZonePrefix = "Space-";
std::string spaceZoneName(const UUID& id) { return std::string(kSpaceZonePrefix) + id.lowercaseString(); }
std::vector<CloudZoneID> shareZones(const Session& session) {
    auto zones = session.container.zones(session.identity.userRecordName());
    std::erase_if(zones, [](const CloudZoneID& zone) {
        return !zone.zoneName.starts_with(kSpaceZonePrefix) ||
               !UUID::parse(std::string_view(zone.zoneName).substr(kSpaceZonePrefix.size()));
    });
    return zones;
}

struct Found {
    CloudZoneFold fold;
    CloudShare share;
    std::vector<CloudJournalStop> stops;  // where the fold's journals stopped
};

// The live share of the Space among the account's own zones: the Space's
// own first, where sharing puts it, so no other is folded.
Found findShare(const Session& session, const std::string& text) {
    const UUID space = spaceID(text);
    const std::string root = spaceRecordName(space);
    auto zones = shareZones(session);
    std::stable_partition(zones.begin(), zones.end(),
                          [&](const CloudZoneID& zone) { return zone.zoneName == spaceZoneName(space); });
    for (const auto& zone : zones) {
        std::vector<CloudJournalStop> stops;
        auto fold = session.container.fold(zone, session.identity, &stops);
        for (auto& share : fold.shares(zone)) {
            if (share.rootRecordID.recordName == root && !share.isStopped) {
                return {std::move(fold), std::move(share), std::move(stops)};
            }
        }
    }
    throw Failure("The Space " + text + " is not shared by " + session.identity.userRecordName() +
                  ": share it in the app first.");
}

// What a share change waits for: a change that gives access waits until every journal of the owner
// reads to its end (one may hold a newer share); a removal only takes access away, so it never waits.
enum class Waits { forWholeHistory, never };

// Writes the share's new version as this program's device of the account,
// after the last batch it kept of its journal, whatever the folder shows.
void writeShare(Session& session, const Found& found, const CloudShare& share,
                const CloudAccountCommand::Environment& environment, Waits waits) {
    // A journal of the owner the fold could not read to its end may hold a newer share than this one. Of
    // the journals this data folder writes, repaired before the fold, only what lies beyond the last batch
    // kept can stop one: no batch of its own, which its writer moves aside.
    std::map<CloudJournalID, std::int64_t> keptLast;
    for (const auto& journal : session.writer.journals()) {
        if (journal.zone == share.zone()) {
            keptLast[journal] = session.writer.last(session.container, journal, session.identity).sequence;
        }
    }
    for (const auto& stop : found.stops) {
        if (waits == Waits::never) break;
        if (stop.journal.author != share.zone().ownerName) continue;
        if (stop.reason == CloudJournalStop::Reason::readFailed) {
            throw Failure("The share's history in the sync folder cannot be read now (" + stop.file.string() + ": " +
                          stop.detail + "), so what vyre-cloud would write could undo a newer change. Try again "
                          "once the folder can be read (mount it, or reconnect the network it is on).");
        }
        const auto kept = keptLast.find(stop.journal);
        if (kept != keptLast.end() && stop.sequence > kept->second) continue;
        const bool missing = stop.reason == CloudJournalStop::Reason::missing;
        const std::string what =
            missing ? "batch " + std::to_string(stop.sequence) + " of device " + stop.journal.device + " (" +
                          stop.file.string() + ") is gone from it while later ones are there"
                    : stop.file.string() + " is not a batch device " + stop.journal.device + " wrote there (" +
                          stop.detail + ")";
        throw Failure("The share's history in the sync folder is not whole: " + what +
                      ", so what vyre-cloud would write could undo a newer change. Let that device of the account "
                      "sync once (it writes back what the folder lost or replaced of its journal), then try again; "
                      "if the device is gone for good, retire it first: vyre-cloud device retire " +
                      stop.journal.device + ".");
    }
    const std::string device = CloudDevice::loadOrCreate(environment.dataFolder, deviceFileName);
    const CloudJournalID journal{share.zone(), session.identity.userRecordName(), device};
    const std::int64_t lamport = found.fold.highestLamport() + 1;
    if (lamport > CloudBatchFile::maximumStamp) {
        throw Failure("The share's stamps have run out: no reader would take another version of it.");
    }
    session.writer.append(session.container, journal, {share.entry(lamport)}, session.identity);
}

std::string_view permissionName(CloudSharePermission permission) {
    switch (permission) {
        case CloudSharePermission::none: return "none";
        case CloudSharePermission::readOnly: return "read";
        case CloudSharePermission::readWrite: return "write";
        case CloudSharePermission::unknown: break;
    }
    return "unknown";
}

std::string_view statusName(CloudShareAcceptance status) {
    switch (status) {
        case CloudShareAcceptance::pending: return "pending";
        case CloudShareAcceptance::accepted: return "accepted";
        case CloudShareAcceptance::removed: return "removed";
        case CloudShareAcceptance::unknown: break;
    }
    return "unknown";
}

int list(Session& session, const CloudAccountCommand::Environment& environment, std::ostream& out,
         std::ostream& err) {
    try {
        repairJournals(session);
    } catch (const CloudError& error) {
        // Listing needs no write: what the folder holds is listed, with why it may be behind.
        err << "vyre-cloud: " << error.what() << " The shares listed may miss changes vyre-cloud wrote before.\n";
    }
    bool any = false;
    for (const auto& zone : shareZones(session)) {
        const auto fold = session.container.fold(zone, session.identity);
        for (const auto& share : fold.shares(zone)) {
            if (share.isStopped) continue;
            any = true;
            const auto colon = share.rootRecordID.recordName.find(':');
            out << share.rootRecordID.recordName.substr(0, colon) << "  \"" << share.title << "\"  "
                << share.url(environment.containerIdentifier) << "\n";
            for (const auto& participant : share.participants) {
                if (participant.role == CloudShareRole::owner) continue;
                out << "  " << participant.account.userRecordName << "  " << permissionName(participant.permission)
                    << "  " << statusName(participant.acceptanceStatus) << "\n";
            }
        }
    }
    if (!any) out << "No Space of " << session.identity.userRecordName() << " is shared.\n";
    return 0;
}

int invite(Session& session, const ShareOptions& options, const CloudAccountCommand::Environment& environment,
           std::ostream& out) {
    const std::string& account = options.operands[1];
    if (account == session.identity.userRecordName()) throw Failure("The owner of a share cannot be invited to it.");
    const auto keys = session.container.account(account);
    if (!keys) {
        throw Failure("No account " + account + " has signed in to the sync folder " +
                      session.identity.containerPath().string() + " (it runs vyre-cloud account create --container).");
    }
    repairJournals(session);
    auto found = findShare(session, options.operands[0]);
    CloudShare share = found.share;
    const auto read = found.fold.journalSequences(share.zone());
    const auto hashes = found.fold.journalHashes(share.zone());
    const auto journals = read.find(account);
    const auto journalHashes = hashes.find(account);
    share.setParticipant(*keys, *options.permission, journals == read.end() ? CloudShare::JournalSequences{} : journals->second,
                         journalHashes == hashes.end() ? CloudShare::JournalHashes{} : journalHashes->second);
    // The keys first: the share that names the account is then readable to it.
    session.container.shareZoneKeys(share.zone(), *keys, session.identity);
    keepKeys(session, share.zone());
    writeShare(session, found, share, environment, Waits::forWholeHistory);
    out << "Invited " << account << " to " << options.operands[0] << " with permission "
        << permissionName(*options.permission) << ". Share URL: " << share.url(environment.containerIdentifier) << "\n";
    return 0;
}

int remove(Session& session, const ShareOptions& options, const CloudAccountCommand::Environment& environment,
           std::ostream& out) {
    const std::string& account = options.operands[1];
    repairJournals(session);
    auto found = findShare(session, options.operands[0]);
    CloudShare share = found.share;
    const CloudShareParticipant* participant = share.participant(account);
    if (!participant || participant->role == CloudShareRole::owner ||
        participant->acceptanceStatus == CloudShareAcceptance::removed) {
        throw Failure(account + " takes no part in the share of " + options.operands[0] + ".");
    }
    const auto read = found.fold.journalSequences(share.zone());
    const auto hashes = found.fold.journalHashes(share.zone());
    const auto journals = read.find(account);
    const auto journalHashes = hashes.find(account);
    share.removeParticipant(account, journals == read.end() ? CloudShare::JournalSequences{} : journals->second,
                            journalHashes == hashes.end() ? CloudShare::JournalHashes{} : journalHashes->second);
    // Written with the key the removed account still reads, so it learns it is out; then a new key.
    writeShare(session, found, share, environment, Waits::never);
    std::vector<CloudAccountKeys> staying;
    for (const auto& other : found.fold.shares(share.zone())) {
        for (const auto& each : other.shareName == share.shareName ? share.participants : other.participants) {
            if (each.role != CloudShareRole::owner && each.acceptanceStatus != CloudShareAcceptance::removed &&
                !(other.isStopped)) {
                staying.push_back(each.account);
            }
        }
    }
    session.container.rotateZoneKey(share.zone(), staying, session.identity);
    keepKeys(session, share.zone());
    out << "Removed " << account << " from " << options.operands[0] << ".\n";
    return 0;
}

int url(const Session& session, const ShareOptions& options, const CloudAccountCommand::Environment& environment,
        std::ostream& out) {
    out << findShare(session, options.operands[0]).share.url(environment.containerIdentifier) << "\n";
    return 0;
}

int open(const Session& session, const ShareOptions& options, const CloudAccountCommand::Environment& environment,
         std::ostream& out) {
    const auto url = CloudShareURL::parse(options.operands[0]);
    if (!url) throw Failure(options.operands[0] + " is not a share URL.");
    if (url->containerIdentifier != environment.containerIdentifier) {
        throw Failure("The share belongs to another container (" + url->containerIdentifier + ").");
    }
    const auto fold = session.container.fold(url->zone, session.identity);
    auto share = fold.share(url->zone, url->shareName);
    if (!share) {
        throw Failure("The share cannot be read with the account " + session.identity.userRecordName() +
                      ": its owner has not invited it, or the folder has not received the share yet.");
    }
    share->currentUserRecordName = session.identity.userRecordName();
    const auto metadata = CloudShareMetadata::of(*share, environment.containerIdentifier,
                                                 session.identity.userRecordName(), false);
    const auto file = std::filesystem::absolute(*options.out);
    if (auto error = environment.files->write(file, CloudShareArchive::archive(metadata), 0644, true)) {
        throw Failure("Cannot write " + *options.out + ": " + std::generic_category().message(error.code) + ".");
    }
    // The Space's id too: the one its invitee makes active.
    const std::string& root = share->rootRecordID.recordName;
    out << "Wrote the invitation to \"" << share->title << "\" (Space " << root.substr(0, root.find(':')) << ") to "
        << *options.out << ".\n";
    return 0;
}

}  // namespace

SignedIn signedIn(const CloudAccountCommand::Environment& environment) {
    auto identity = CloudIdentity::load(CloudAccountCommand::identityFile(environment.dataFolder));
    if (!identity) throw Failure("No account is signed in here (vyre-cloud account create).");
    if (identity->containerIdentifier() != environment.containerIdentifier) {
        throw Failure("The signed-in account belongs to another container (" + identity->containerIdentifier() + ").");
    }
    auto container =
        std::make_unique<CloudContainer>(identity->containerPath(), environment.containerIdentifier, environment.files);
    const auto status = container->status(&*identity);
    if (status != CloudAccountStatus::available) {
        throw Failure("The sync folder " + identity->containerPath().string() +
                      " cannot be used now (status: " + std::string(cloudAccountStatusName(status)) + ").");
    }
    return {std::move(*identity), std::move(container)};
}

int run(const std::vector<std::string>& arguments, const CloudAccountCommand::Environment& environment,
        std::ostream& out, std::ostream& err) {
    if (CloudAccountCommand::asksForHelp(arguments)) {
        out << shareHelp(arguments);
        return 0;
    }
    std::string problem;
    const auto options = parseShareOptions(arguments, problem);
    if (!options) {
        if (!problem.empty()) err << "vyre-cloud: " << problem << "\n";
        err << kShareUsage;
        return CloudAccountCommand::exitUsage;
    }
    try {
        Session session = signIn(environment);
        // Nothing is written into a folder without its descriptor (an empty mount point's look).
        session.writer.repairDescriptor(session.container, session.identity);
        if (options->action == "list") return list(session, environment, out, err);
        if (options->action == "invite") return invite(session, *options, environment, out);
        if (options->action == "remove") return remove(session, *options, environment, out);
        if (options->action == "url") return url(session, *options, environment, out);
        return open(session, *options, environment, out);
    } catch (const CloudError& error) {
        err << "vyre-cloud: " << error.forCommand("vyre-cloud share " + options->action).what() << "\n";
    } catch (const std::exception& error) {
        err << "vyre-cloud: " << error.what() << "\n";
    }
    return CloudAccountCommand::exitFailure;
}

}  // namespace vyre::CloudShareCommand
