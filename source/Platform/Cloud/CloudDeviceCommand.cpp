#include "Platform/Cloud/CloudDeviceCommand.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudJournalEnd.hpp"
#include "Platform/Cloud/CloudShareCommand.hpp"
#include "Platform/Cloud/Internal/CloudContainerFiles.hpp"

namespace vyre::CloudDeviceCommand {

namespace {

constexpr std::string_view kDeviceUsage =
    "usage: vyre-cloud device list\n"
    "       vyre-cloud device retire DEVICE-ID\n";

constexpr std::pair<std::string_view, std::string_view> kDeviceHelp[] = {
    {"list",
     "usage: vyre-cloud device list\n"
     "\n"
     "Lists the devices of the account signed in here: each DEVICE-ID with its last batch and when it wrote it,\n"
     "then each zone it wrote to. The devices of this data folder are marked, and so are retired ones.\n"},
    {"retire",
     "usage: vyre-cloud device retire DEVICE-ID\n"
     "\n"
     "Retires a device of this account that is gone for good (a lost or wiped machine), as vyre-cloud device\n"
     "list names it: its journals end at the last batch every device can read of them, so a batch deleted from\n"
     "the sync folder that only it could write back no longer stops sync or the share commands. What it wrote\n"
     "before that stays. A device that still syncs must not be retired: nothing it writes afterwards counts.\n"},
};

std::string deviceHelp(const std::vector<std::string>& arguments) {
    if (!arguments.empty()) {
        for (const auto& [command, text] : kDeviceHelp) {
            if (arguments[0] == command) return std::string(text);
        }
    }
    return std::string(kDeviceUsage) + "\nvyre-cloud device COMMAND --help describes each command.\n";
}

// A device that wrote to the folder this recently may have written more that the file-sync tool has not carried here.
constexpr std::chrono::nanoseconds kRecentlyWritten = std::chrono::hours(24 * 7);

struct DeviceFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DeviceSession {
    CloudIdentity identity;
    std::unique_ptr<CloudContainer> container;
};

DeviceSession openSession(const CloudAccountCommand::Environment& environment) {
    auto account = CloudShareCommand::signedIn(environment);
    return DeviceSession{std::move(account.identity), std::move(account.container)};
}

// One journal of a device: its last batch in the folder, when that was written, and its end if retired.
struct JournalFacts {
    CloudJournalID journal;
    std::int64_t lastBatch = 0;
    std::int64_t written = 0;  // nanoseconds since 1970; 0 when unknown
    std::optional<CloudJournalEnd> end;
};

// The account's devices, by id, with their journals: in its own zones, and in the zones of others' shares.
std::map<std::string, std::vector<JournalFacts>> devicesOf(const DeviceSession& session) {
    std::map<std::string, std::vector<JournalFacts>> devices;
    const std::string& me = session.identity.userRecordName();
    auto& container = *session.container;
    std::vector<CloudZoneID> zones = container.zones(me);
    for (const auto& owner : CloudContainerFiles::folders(container.root(), CloudContainerLayout::parent(CloudContainerLayout::zones(me)))) {
        if (owner == me) continue;
        auto theirs = container.zones(owner);
        zones.insert(zones.end(), theirs.begin(), theirs.end());
    }
    for (const auto& zone : zones) {
        for (const auto& journal : container.journals(zone, me)) {
            JournalFacts facts{journal, 0, 0, container.reader().journalEnd(journal)};
            const auto entries = container.writer().batchEntries(journal);
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                if (it->second != CloudEntryKind::file) continue;
                facts.lastBatch = it->first;
                const auto status = container.root().status(CloudContainerLayout::batch(journal, it->first));
                if (const auto identity = status.fileIdentity()) facts.written = identity->modified;
                break;
            }
            devices[journal.device].push_back(std::move(facts));
        }
    }
    return devices;
}

// The devices of this data folder: the core's and vyre-cloud's, which still sync. One it left (a copy of it
// wrote that device's journal, and it moved to a device of its own) is not: it is retired like any other.
std::set<std::string> ownDevices(const CloudAccountCommand::Environment& environment) {
    std::set<std::string> own;
    for (const std::string_view name : {CloudDevice::fileName, CloudShareCommand::deviceFileName}) {
        if (std::filesystem::exists(environment.dataFolder / name)) {
            own.insert(CloudDevice::loadOrCreate(environment.dataFolder, name));
        }
    }
    return own;
}

// A zone by its name, and its owner's when it is another account's.
std::string zoneLabel(const DeviceSession& session, const CloudZoneID& zone) {
    return zone.ownerName == session.identity.userRecordName() ? zone.zoneName : zone.zoneName + " of " + zone.ownerName;
}

std::string batchesText(std::int64_t first, std::int64_t last) {
    if (first == last) return "batch " + std::to_string(first);
    return "batches " + std::to_string(first) + " to " + std::to_string(last);
}

std::string timeText(std::int64_t nanoseconds) {
    if (nanoseconds <= 0) return "unknown";
    const time_t seconds = static_cast<time_t>(nanoseconds / 1'000'000'000);
    struct tm utc {};
    if (!gmtime_r(&seconds, &utc)) return "unknown";
    char text[32];
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) return "unknown";
    return text;
}

int listDevices(const DeviceSession& session, const CloudAccountCommand::Environment& environment, std::ostream& out) {
    const auto devices = devicesOf(session);
    if (devices.empty()) {
        out << "No device of " << session.identity.userRecordName() << " has written to the sync folder.\n";
        return 0;
    }
    const auto own = ownDevices(environment);
    for (const auto& [device, journals] : devices) {
        const auto latest = std::max_element(journals.begin(), journals.end(), [](const auto& a, const auto& b) {
            return a.written < b.written;
        });
        const bool retired = std::all_of(journals.begin(), journals.end(), [](const auto& each) { return each.end.has_value(); });
        out << device << "  last batch " << latest->lastBatch << " in " << zoneLabel(session, latest->journal.zone)
            << "  last written " << timeText(latest->written) << (own.contains(device) ? "  (this data folder)" : "")
            << (retired ? "  (retired)" : "") << "\n";
        for (const auto& each : journals) {
            out << "  " << zoneLabel(session, each.journal.zone) << "  last batch " << each.lastBatch << "  written "
                << timeText(each.written);
            if (each.end) {
                out << "  retired: ends at batch " << each.end->sequence;
                // Taken by nobody there: the device sends them again when it syncs as a new device.
                if (each.lastBatch > each.end->sequence) {
                    out << " (" << batchesText(each.end->sequence + 1, each.lastBatch)
                        << " beyond the end, read by nobody: its device sends what they hold again when it next "
                           "syncs, as a new device)";
                }
            }
            out << "\n";
        }
    }
    return 0;
}

// Where every reader can have taken the journal to (from its start up to its first gap or file none can take),
// as the statement that it ends says it, bound to this folder by the zone key of that batch (of a journal that
// holds none, the zone's first).
CloudJournalEnd readableEnd(DeviceSession& session, const CloudJournalID& journal) {
    auto& container = *session.container;
    const auto keys = container.keys().readingKeys(journal.zone, session.identity);
    CloudJournalCursor cursor;
    std::string zoneKey;
    for (;;) {
        const auto read = container.reader().read(journal, cursor, keys, 256);
        if (read.failure) {
            throw DeviceFailure("The journal " + container.journalFolder(journal).string() + " cannot be read now (" +
                          *read.failure + "), so where it ends is not known. Try again once the folder can be read.");
        }
        if (!read.batches.empty()) zoneKey = read.batches.back().header.keyID;
        cursor = {read.cursor.sequence, read.cursor.hash};
        if (read.batches.empty() || read.cursor.frozen || read.blocked) break;
    }
    if (zoneKey.empty()) {
        const auto zoneKeys = container.keys().entries(journal.zone);
        if (!zoneKeys.empty()) zoneKey = zoneKeys.begin()->first;
    }
    CloudJournalEnd end{journal, cursor.sequence, cursor.hash, 0, zoneKey};
    return end;
}

int retireDevice(DeviceSession& session, const std::string& device, const CloudAccountCommand::Environment& environment,
           std::ostream& out) {
    if (!CloudDevice::isDeviceID(device)) throw DeviceFailure(device + " is not a device id (vyre-cloud device list names them).");
    if (ownDevices(environment).contains(device)) {
        throw DeviceFailure(device + " is a device of this data folder, which still syncs: retire only a device that is "
                               "gone for good, from another machine of the account.");
    }
    const auto devices = devicesOf(session);
    const auto found = devices.find(device);
    if (found == devices.end()) {
        throw DeviceFailure("No device " + device + " of " + session.identity.userRecordName() +
                      " has written to the sync folder (vyre-cloud device list names the account's devices).");
    }
    auto& container = *session.container;
    const auto retiredAt = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::pair<std::string, std::int64_t>> ended;
    bool beyond = false;  // a journal holds batches beyond its end
    for (const auto& facts : found->second) {
        if (facts.end) {
            ended.emplace_back(zoneLabel(session, facts.journal.zone), facts.end->sequence);
            beyond = beyond || facts.lastBatch > facts.end->sequence;
            continue;
        }
        auto end = readableEnd(session, facts.journal);
        end.retired = retiredAt;
        const std::string name = CloudContainerLayout::journalEnd(facts.journal);
        const std::string text = end.text(environment.containerIdentifier, session.identity);
        if (!container.writer().writeNew(name, text)) {
            // Whatever lies there is no statement of the account's (the reader would have taken it): it goes aside.
            container.writer().moveAside(name, "it is no statement of the account that the journal ends");
            if (!container.writer().writeNew(name, text)) throw CloudFolderWriter::anotherMachineWrites();
        }
        ended.emplace_back(zoneLabel(session, facts.journal.zone), end.sequence);
        beyond = beyond || facts.lastBatch > end.sequence;
    }
    out << "Retired the device " << device << " of " << session.identity.userRecordName() << ":";
    for (std::size_t i = 0; i < ended.size(); ++i) {
        out << (i == 0 ? " " : ", ") << ended[i].first << " ends at batch " << ended[i].second;
    }
    out << ".\n";
    // This copy of the folder may not hold all it wrote: a file-sync tool may not have carried its last batches
    // here yet, or later ones lie beyond where every reader can go.
    const auto latest = std::max_element(found->second.begin(), found->second.end(),
                                         [](const auto& a, const auto& b) { return a.written < b.written; });
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    const bool recent = latest->written > now - kRecentlyWritten.count();
    if (recent || beyond) {
        out << "This copy of the sync folder may not hold everything " << device << " wrote ("
            << (recent ? "it last wrote here " + timeText(latest->written) : std::string("batches lie beyond its end"))
            << "): if it still has changes, they arrive when it next syncs, as a new device (it says how when "
               "it starts).\n";
    }
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& arguments, const CloudAccountCommand::Environment& environment,
        std::ostream& out, std::ostream& err) {
    if (CloudAccountCommand::asksForHelp(arguments)) {
        out << deviceHelp(arguments);
        return 0;
    }
    std::string problem;
    if (arguments.empty()) {
        problem = "device needs a command";
    } else if (arguments[0] == "list") {
        if (arguments.size() != 1) problem = "unexpected argument: " + arguments[1];
    } else if (arguments[0] == "retire") {
        if (arguments.size() != 2 || arguments[1].empty() || arguments[1].starts_with("-")) {
            problem = arguments.size() > 2 ? "unexpected argument: " + arguments[2] : "retire needs a DEVICE-ID";
        }
    } else {
        problem = "unknown device command: " + arguments[0];
    }
    if (!problem.empty()) {
        err << "vyre-cloud: " << problem << "\n" << kDeviceUsage;
        return CloudAccountCommand::exitUsage;
    }
    try {
        DeviceSession session = openSession(environment);
        if (arguments[0] == "list") return listDevices(session, environment, out);
        return retireDevice(session, arguments[1], environment, out);
    } catch (const std::exception& error) {
        err << "vyre-cloud: " << error.what() << "\n";
    }
    return CloudAccountCommand::exitFailure;
}

}  // namespace vyre::CloudDeviceCommand
