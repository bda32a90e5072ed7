#include "Platform/Cloud/CloudAccountCommand.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Cloud/CloudDeviceCommand.hpp"
#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudJournalWriter.hpp"
#include "Platform/Cloud/CloudShareCommand.hpp"
#include "Platform/Foundation/Files.hpp"

namespace vyre::CloudAccountCommand {

namespace {

constexpr std::string_view kAccountUsage =
    "usage: vyre-cloud account create [--container DIR] [--replace]\n"
    "       vyre-cloud account show\n"
    "       vyre-cloud account export FILE [--replace]\n"
    "       vyre-cloud account import FILE [--container DIR] [--replace]\n"
    "       vyre-cloud account sign-out\n";

constexpr std::string_view kUsageEnd =
    "       vyre-cloud share list|invite|remove|url|open ... (vyre-cloud share --help for more)\n"
    "       vyre-cloud device list|retire ... (vyre-cloud device --help for more)\n"
    "\n"
    "The sync account of this data folder, in place of an iCloud account, the sharing of its Spaces and its\n"
    "devices (a device gone for good is retired).\n"
    "ACCOUNT, in the share commands, is an account's user record name: what vyre-cloud account show prints.\n"
    "vyre-cloud account COMMAND --help, vyre-cloud share COMMAND --help and vyre-cloud device COMMAND --help\n"
    "describe each command.\n";

// Each command's own help: its usage line and what it does.
constexpr std::pair<std::string_view, std::string_view> kCommandHelp[] = {
    {"create",
     "usage: vyre-cloud account create [--container DIR] [--replace]\n"
     "\n"
     "Makes a new sync account and signs this data folder in to it. DIR is the container folder: any folder a\n"
     "file-sync tool (Syncthing, Nextcloud) or a network file system shares between your machines; by default\n"
     "Container in the data folder. Prints the account's user record name (what the share commands call\n"
     "ACCOUNT). --replace replaces an account signed in here.\n"},
    {"show",
     "usage: vyre-cloud account show\n"
     "\n"
     "Prints the account signed in here: its user record name (ACCOUNT, which the owner of a Space names to\n"
     "share it with this account), its container folder and its status (available; noAccount;\n"
     "temporarilyUnavailable: the folder is away; restricted: it cannot be written; couldNotDetermine).\n"},
    {"export",
     "usage: vyre-cloud account export FILE [--replace]\n"
     "\n"
     "Writes the account signed in here to FILE (0600), for vyre-cloud account import on another machine of\n"
     "yours. FILE holds the account's secret keys: carry it privately. --replace writes over FILE.\n"},
    {"import",
     "usage: vyre-cloud account import FILE [--container DIR] [--replace]\n"
     "\n"
     "Signs this data folder in to the account that vyre-cloud account export wrote to FILE. DIR is the\n"
     "container folder's path on this machine (by default Container in the data folder); it must hold the\n"
     "account's file already, whose keys FILE's must match. --replace replaces another account signed in here.\n"},
    {"sign-out",
     "usage: vyre-cloud account sign-out\n"
     "\n"
     "Signs this data folder out of its account. A running core stops its sync and keeps the Spaces it\n"
     "synchronised as local data; vyre-cloud account import signs in again.\n"},
};

// The help asked for: a command's own, the account commands', or everything.
std::string help(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0] != "account") return std::string(kAccountUsage) + std::string(kUsageEnd);
    if (arguments.size() > 1) {
        for (const auto& [command, text] : kCommandHelp) {
            if (arguments[1] == command) return std::string(text);
        }
    }
    return std::string(kAccountUsage) + "\nvyre-cloud account COMMAND --help describes each command.\n";
}

struct Options {
    std::string action;
    std::optional<std::string> file;
    std::optional<std::filesystem::path> container;
    bool replace = false;
};

// Nothing when the words are not a command of the tool.
std::optional<Options> parse(const std::vector<std::string>& arguments, std::string& problem) {
    if (arguments.size() < 2 || arguments[0] != "account") {
        if (!arguments.empty()) {
            problem = arguments[0] == "account" ? "account needs a command" : "unknown command: " + arguments[0];
        }
        return std::nullopt;
    }
    Options options;
    options.action = arguments[1];
    const bool takesFile = options.action == "export" || options.action == "import";
    const bool takesContainer = options.action == "create" || options.action == "import";
    const bool takesReplace = options.action != "show" && options.action != "sign-out";
    if (!takesFile && !takesContainer && options.action != "show" && options.action != "sign-out") {
        problem = "unknown account command: " + options.action;
        return std::nullopt;
    }
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--container" && takesContainer && !options.container) {
            if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
                problem = "--container needs a folder";
                return std::nullopt;
            }
            options.container = std::filesystem::absolute(arguments[++i]).lexically_normal();
        } else if (word == "--replace" && takesReplace && !options.replace) {
            options.replace = true;
        } else if (takesFile && !options.file && !word.starts_with("-") && !word.empty()) {
            options.file = word;
        } else {
            problem = "unexpected argument: " + word;
            return std::nullopt;
        }
    }
    if (takesFile && !options.file) {
        problem = options.action + " needs a file";
        return std::nullopt;
    }
    return options;
}

std::optional<CloudIdentity> currentIdentity(const Environment& environment) {
    return CloudIdentity::load(identityFile(environment.dataFolder));
}

// The container made ready for the account: folder, descriptor, account file.
void prepareContainer(const CloudIdentity& identity, const Environment& environment) {
    const CloudContainer container(identity.containerPath(), environment.containerIdentifier, environment.files);
    // The account's own container whose descriptor was lost or replaced gets it back rather than a refusal.
    if (container.status(&identity) == CloudAccountStatus::available) {
        CloudJournalWriter(environment.dataFolder, environment.files).repairDescriptor(container, identity);
    }
    container.create();
    container.registerAccount(identity);
}

std::string alreadySignedIn(const CloudIdentity& identity) {
    return "An account (" + identity.userRecordName() +
           ") is signed in here already. Sign out first, or pass --replace to replace it.";
}

int create(const Options& options, const Environment& environment, std::ostream& out) {
    if (const auto existing = currentIdentity(environment); existing && !options.replace) {
        throw CloudIdentityError(alreadySignedIn(*existing));
    }
    const auto identity = CloudIdentity::create(environment.containerIdentifier,
                                                options.container.value_or(defaultContainer(environment.dataFolder)));
    prepareContainer(identity, environment);
    identity.save(identityFile(environment.dataFolder), true);
    out << "Created the account " << identity.userRecordName() << " in " << identity.containerPath().string() << ".\n";
    return 0;
}

int show(const Environment& environment, std::ostream& out) {
    const auto identity = currentIdentity(environment);
    if (!identity) {
        out << "No account is signed in here.\nstatus: " << cloudAccountStatusName(CloudAccountStatus::noAccount) << "\n";
        return 0;
    }
    const CloudContainer container(identity->containerPath(), environment.containerIdentifier, environment.files);
    out << "user record name: " << identity->userRecordName() << "\n"
        << "container: " << identity->containerPath().string() << "\n"
        << "status: " << cloudAccountStatusName(container.status(&*identity)) << "\n";
    return 0;
}

int exportTo(const Options& options, const Environment& environment, std::ostream& out) {
    const auto identity = currentIdentity(environment);
    if (!identity) throw CloudIdentityError("No account is signed in here.");
    const auto file = std::filesystem::absolute(*options.file);
    if (auto error = environment.files->write(file, identity->exportText(), 0600, options.replace)) {
        if (error.code == EEXIST) throw CloudIdentityError(*options.file + " exists. Pass --replace to overwrite it.");
        throw CloudIdentityError("Cannot write " + *options.file + ": " + std::generic_category().message(error.code) + ".");
    }
    out << "Exported the account " << identity->userRecordName() << " to " << *options.file
        << ". The file holds the account's secret keys: keep it private.\n";
    return 0;
}

int import(const Options& options, const Environment& environment, std::ostream& out) {
    std::string text;
    try {
        text = readRegularFile(*options.file);
    } catch (const std::system_error& error) {
        throw CloudIdentityError("Cannot read " + *options.file + ": " + error.code().message() + ".");
    }
    const auto identity =
        CloudIdentity::importText(text, options.container.value_or(defaultContainer(environment.dataFolder)));
    if (identity.containerIdentifier() != environment.containerIdentifier) {
        throw CloudIdentityError("The account belongs to another container (" + identity.containerIdentifier() + ").");
    }
    if (const auto existing = currentIdentity(environment); existing && !options.replace && *existing != identity) {
        throw CloudIdentityError(alreadySignedIn(*existing));
    }
    // The account's signed file in the container holds its public keys: a
    // damaged export gives other ones, and would sync one way only.
    const CloudContainer container(identity.containerPath(), environment.containerIdentifier, environment.files);
    const auto registered = container.account(identity.userRecordName());
    if (!registered) {
        throw CloudIdentityError("The account " + identity.userRecordName() + " is not in the container " +
                                 identity.containerPath().string() +
                                 " (or its file there cannot be read). Wait until the folder has synced from the "
                                 "machine where the account was made, or name that folder with --container.");
    }
    if (*registered != identity.keys()) {
        throw CloudIdentityError("The keys in " + *options.file +
                                 " do not match the account's file in the container: the export is damaged. Export "
                                 "the account again on a machine where it syncs, and import that file.");
    }
    prepareContainer(identity, environment);
    identity.save(identityFile(environment.dataFolder), true);
    out << "Signed in to the account " << identity.userRecordName() << " with the container "
        << identity.containerPath().string() << ".\n";
    return 0;
}

int signOut(const Environment& environment, std::ostream& out) {
    const auto file = identityFile(environment.dataFolder);
    const auto identity = currentIdentity(environment);
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) throw CloudIdentityError("Cannot remove " + file.string() + ": " + error.message() + ".");
    if (identity) {
        out << "Signed out of the account " << identity->userRecordName() << ".\n";
    } else {
        out << "No account is signed in here.\n";
    }
    return 0;
}

}  // namespace

std::filesystem::path identityFile(const std::filesystem::path& dataFolder) { return dataFolder / CloudIdentity::fileName; }
std::filesystem::path defaultContainer(const std::filesystem::path& dataFolder) { return dataFolder / "Container"; }

bool asksForHelp(const std::vector<std::string>& arguments) {
    if (!arguments.empty() && arguments[0] == "help") return true;
    return std::any_of(arguments.begin(), arguments.end(),
                       [](const std::string& word) { return word == "-h" || word == "--help"; });
}

int run(const std::vector<std::string>& arguments, const Environment& environment, std::ostream& out,
        std::ostream& err) {
    if (!arguments.empty() && arguments[0] == "share") {
        return CloudShareCommand::run({arguments.begin() + 1, arguments.end()}, environment, out, err);
    }
    if (!arguments.empty() && arguments[0] == "device") {
        return CloudDeviceCommand::run({arguments.begin() + 1, arguments.end()}, environment, out, err);
    }
    if (asksForHelp(arguments)) {
        out << help(arguments);
        return 0;
    }
    std::string problem;
    const auto options = parse(arguments, problem);
    if (!options) {
        if (!problem.empty()) err << "vyre-cloud: " << problem << "\n";
        err << kAccountUsage << kUsageEnd;
        return exitUsage;
    }
    try {
        if (options->action == "create") return create(*options, environment, out);
        if (options->action == "show") return show(environment, out);
        if (options->action == "export") return exportTo(*options, environment, out);
        if (options->action == "import") return import(*options, environment, out);
        return signOut(environment, out);
    } catch (const CloudIdentityError& error) {
        err << "vyre-cloud: " << error.what() << "\n";
    } catch (const CloudError& error) {
        // Nothing of a command goes on by itself once the folder is mended.
        err << "vyre-cloud: " << error.forCommand("vyre-cloud account " + options->action).what() << "\n";
    } catch (const std::exception& error) {
        err << "vyre-cloud: " << error.what() << "\n";
    }
    return exitFailure;
}

}  // namespace vyre::CloudAccountCommand
