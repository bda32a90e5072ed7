#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/JSON/JSONValue.hpp"

namespace vyre {
namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

// One data folder, as one machine's.
struct Machine {
    test::ScratchFolder folder;
    CloudAccountCommand::Environment environment{folder.path(), std::string(test::kContainerID)};

    Result run(std::vector<std::string> arguments) const {
        std::ostringstream out, err;
        const int status = CloudAccountCommand::run(arguments, environment, out, err);
        return {status, out.str(), err.str()};
    }
    std::optional<CloudIdentity> identity() const { return CloudIdentity::load(folder.file("cloud-identity.json")); }
};

mode_t modeOf(const std::filesystem::path& file) {
    struct stat status {};
    ::stat(file.c_str(), &status);
    return status.st_mode & 0777;
}

TEST(CloudAccountCommand, AnAccountIsCreatedShownExportedImportedAndSignedOut) {
    Machine first, second;
    test::ScratchFolder shared;
    const auto container = shared.path() / "Synced";

    EXPECT_NE(first.run({"account", "show"}).out.find("status: noAccount"), std::string::npos);
    auto created = first.run({"account", "create", "--container", container.string()});
    ASSERT_EQ(created.status, 0) << created.err;
    const auto identity = first.identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(modeOf(first.folder.file("cloud-identity.json")), 0600u);
    EXPECT_EQ(identity->containerPath(), container);
    EXPECT_TRUE(std::filesystem::exists(container / "container.json"));

    const auto shown = first.run({"account", "show"});
    EXPECT_EQ(shown.out, "user record name: " + identity->userRecordName() + "\ncontainer: " + container.string() +
                             "\nstatus: available\n");

    const auto exported = first.folder.file("account.export");
    ASSERT_EQ(first.run({"account", "export", exported.string()}).status, 0);
    EXPECT_EQ(modeOf(exported), 0600u);
    const auto imported = second.run({"account", "import", exported.string(), "--container", container.string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(second.identity()->keys(), identity->keys());
    EXPECT_NE(second.run({"account", "show"}).out.find("status: available"), std::string::npos);

    // Imported again while the folder's descriptor is another app's: the account's file there says whose
    // folder it is, so the descriptor is written back, not the import refused.
    writeFileAtomically(container / "container.json", R"({"format":1,"identifier":"iCloud.com.other.App"})");
    const auto again =
        second.run({"account", "import", exported.string(), "--container", container.string(), "--replace"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(readFile(container / "container.json").find(test::kContainerID), std::string::npos);

    const auto out = second.run({"account", "sign-out"});
    EXPECT_EQ(out.out, "Signed out of the account " + identity->userRecordName() + ".\n");
    EXPECT_FALSE(second.identity());
}

TEST(CloudAccountCommand, AnIdentityOrExportIsNeverReplacedWithoutBeingAsked) {
    Machine machine;
    ASSERT_EQ(machine.run({"account", "create"}).status, 0);
    const auto before = machine.identity();
    EXPECT_EQ(before->containerPath(), machine.folder.file("Container"));

    const auto again = machine.run({"account", "create"});
    EXPECT_EQ(again.status, CloudAccountCommand::exitFailure);
    EXPECT_NE(again.err.find("Sign out first, or pass --replace"), std::string::npos);
    EXPECT_EQ(machine.identity(), before);

    Machine other;
    ASSERT_EQ(other.run({"account", "create"}).status, 0);
    const auto file = other.folder.file("other.export");
    ASSERT_EQ(other.run({"account", "export", file.string()}).status, 0);
    const std::string otherContainer = other.folder.file("Container").string();
    const auto refused = machine.run({"account", "import", file.string(), "--container", otherContainer});
    EXPECT_EQ(refused.status, CloudAccountCommand::exitFailure);
    EXPECT_NE(refused.err.find("Sign out first, or pass --replace"), std::string::npos) << refused.err;
    EXPECT_EQ(machine.identity(), before);
    EXPECT_EQ(other.run({"account", "export", file.string()}).status, CloudAccountCommand::exitFailure);

    ASSERT_EQ(machine.run({"account", "import", file.string(), "--container", otherContainer, "--replace"}).status, 0);
    EXPECT_EQ(machine.identity()->keys(), other.identity()->keys());
    ASSERT_EQ(machine.run({"account", "create", "--replace"}).status, 0);
    EXPECT_NE(machine.identity()->keys(), other.identity()->keys());
}

TEST(CloudAccountCommand, BadCommandLinesAndFilesGetAReasonAndAFailingStatus) {
    Machine machine;
    const auto garbage = machine.folder.file("garbage");
    writeFileAtomically(garbage, "not an account");
    const auto foreign = machine.folder.file("foreign");
    {
        auto identity = CloudIdentity::create("iCloud.com.other.App", "/x");
        writeFileAtomically(foreign, identity.exportText());
    }
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{}, CloudAccountCommand::exitUsage, "usage: vyre-cloud account create"},
        {{"login"}, CloudAccountCommand::exitUsage, "unknown command: login"},
        {{"account"}, CloudAccountCommand::exitUsage, "account needs a command"},
        {{"account", "delete"}, CloudAccountCommand::exitUsage, "unknown account command: delete"},
        {{"account", "export"}, CloudAccountCommand::exitUsage, "export needs a file"},
        {{"account", "show", "--replace"}, CloudAccountCommand::exitUsage, "unexpected argument: --replace"},
        {{"account", "create", "--container"}, CloudAccountCommand::exitUsage, "--container needs a folder"},
        {{"account", "export", "x", "y"}, CloudAccountCommand::exitUsage, "unexpected argument: y"},
        {{"account", "export", machine.folder.file("e").string()}, CloudAccountCommand::exitFailure,
         "No account is signed in here."},
        {{"account", "import", machine.folder.file("missing").string()}, CloudAccountCommand::exitFailure,
         "No such file or directory"},
        {{"account", "import", garbage.string()}, CloudAccountCommand::exitFailure, "The account file is not JSON."},
        {{"account", "import", foreign.string()}, CloudAccountCommand::exitFailure,
         "The account belongs to another container"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const auto result = machine.run(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    EXPECT_FALSE(machine.identity());

    // A folder of another app is not taken over.
    test::ScratchFolder other;
    writeFileAtomically(other.file("container.json"), R"({"format":1,"identifier":"iCloud.com.other.App"})");
    const auto refused = machine.run({"account", "create", "--container", other.path().string()});
    EXPECT_EQ(refused.status, CloudAccountCommand::exitFailure);
    EXPECT_NE(refused.err.find("belongs to another app"), std::string::npos);
    EXPECT_FALSE(machine.identity());
}

// A sync folder that refuses a write fails `account create` and `account
// import` with the folder and what to do about it, then to run the command
// again: nothing of a command goes on by itself.
TEST(CloudAccountCommand, AFolderThatRefusesAWriteSaysToRunTheCommandAgain) {
    using Operation = test::FaultyFileSystem::Operation;
    struct Case {
        const char* what;
        std::string command;
        Operation refused;
        std::string folder;  // below the container folder, where the write is refused (and what the sentence names)
    };
    const Case cases[] = {
        {"the container folder made", "create", Operation::makeFolders, ""},
        {"the account's file written", "create", Operation::write, "accounts"},
        {"the descriptor written on an import", "import", Operation::write, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine;
        test::ScratchFolder shared;
        const auto container = shared.path() / "Container";
        const auto account = machine.folder.file("account.json");
        if (c.command == "import") {
            // Made on another machine, whose descriptor the folder lost.
            Machine other;
            ASSERT_EQ(other.run({"account", "create", "--container", container.string()}).status, 0);
            ASSERT_EQ(other.run({"account", "export", account.string()}).status, 0);
            std::filesystem::remove(container / "container.json");
        }
        auto files = std::make_shared<test::FaultyFileSystem>();
        const auto refusedAt = c.folder.empty() ? container : container / c.folder;
        files->fails = [&](Operation operation, const std::filesystem::path& path) {
            return operation == c.refused && (path == refusedAt || path.parent_path() == refusedAt) ? EACCES : 0;
        };
        machine.environment.files = files;
        const auto result = c.command == "create"
                                ? machine.run({"account", "create", "--container", container.string()})
                                : machine.run({"account", "import", account.string(), "--container", container.string()});
        EXPECT_EQ(result.status, CloudAccountCommand::exitFailure);
        const auto named = c.folder.empty() ? "The sync folder " + refusedAt.string()
                                            : "The folder " + refusedAt.string() + " in the sync folder";
        EXPECT_NE(result.err.find(named + " can't be written"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("; then run vyre-cloud account " + c.command + " again."), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("goes on by itself"), std::string::npos) << result.err;
        EXPECT_FALSE(machine.identity());
    }
}

// An export whose secret keys do not give the public keys the account's signed
// file in the container holds is refused before anything is written.
TEST(CloudAccountCommand, AnExportThatDoesNotMatchTheAccountInTheContainerIsRefused) {
    Machine first;
    test::ScratchFolder shared;
    const auto container = shared.path() / "Synced";
    ASSERT_EQ(first.run({"account", "create", "--container", container.string()}).status, 0);
    const auto identity = *first.identity();
    const auto accountFile = container / "accounts" / (identity.userRecordName() + ".json");
    const std::string account = readRegularFile(accountFile);
    const std::string exported = identity.exportText();

    // One bit of a secret key flipped, as a damaged copy would have it.
    const auto flipped = [&](std::string_view key) {
        const auto document = JSONValue::parse(exported);
        auto bytes = *base64Decoded(*document[key]->stringValue());
        bytes[7] = static_cast<char>(bytes[7] ^ 0x10);
        JSONObject object = *document.objectValue();
        object.set(std::string(key), JSONValue(base64Encoded(bytes)));
        return JSONValue(std::move(object)).jsonString();
    };
    test::ScratchFolder elsewhere;
    struct Case {
        const char* name;
        std::string text;
        std::filesystem::path container;
        const char* says;
    };
    const Case cases[] = {
        {"agreement key damaged", flipped("agreementKey"), container,
         "do not match the account's file in the container"},
        {"signing key damaged", flipped("signingKey"), container, "does not belong to its key"},
        {"no account file in the container", exported, elsewhere.path() / "Empty",
         "is not in the container"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine second;
        const auto file = second.folder.file("account.export");
        writeFileAtomically(file, c.text, 0600);
        const auto result = second.run({"account", "import", file.string(), "--container", c.container.string()});
        EXPECT_EQ(result.status, CloudAccountCommand::exitFailure);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_FALSE(second.identity());
        if (c.container != container) {
            EXPECT_FALSE(std::filesystem::exists(c.container)) << "no container made";
        }
        EXPECT_EQ(readRegularFile(accountFile), account) << "the container's account file stays as it was";
    }
    EXPECT_NE(first.run({"account", "show"}).out.find("status: available"), std::string::npos);
}

// A shell command's exit status and standard output.
std::pair<int, std::string> runShell(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    return {WEXITSTATUS(::pclose(pipe)), output};
}

TEST(CloudAccountCommand, TheProgramUsesTheDataFolderOfTheCore) {
    test::ScratchFolder home;
    const std::string command = "XDG_DATA_HOME='" + home.path().string() + "' '" VYRE_CLOUD_PROGRAM "' account create 2>&1";
    const auto [status, output] = runShell(command);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Created the account _"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Vyre" / "cloud-identity.json"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Vyre" / "Container" / "container.json"));
}

TEST(CloudAccountCommand, TheUsageAskedForIsPrintedWithSuccessAndTouchesNothing) {
    test::ScratchFolder home;
    struct Case {
        std::string arguments;
        const char* first;  // the usage's first line
        const char* says;   // and what it tells
    };
    const char* account = "ACCOUNT, in the share commands, is an account's user record name: what vyre-cloud account show";
    const char* shareAccount = "ACCOUNT is the other account's user record name: what vyre-cloud account show prints";
    const Case cases[] = {
        {"--help", "usage: vyre-cloud account create", account},
        {"-h", "usage: vyre-cloud account create", account},
        {"help", "usage: vyre-cloud account create", account},
        {"share --help", "usage: vyre-cloud share list\n", shareAccount},
        {"share -h", "usage: vyre-cloud share list\n", shareAccount},
        {"share help", "usage: vyre-cloud share list\n", shareAccount},
        {"account --help", "usage: vyre-cloud account create", "vyre-cloud account COMMAND --help describes"},
        // Each command its own.
        {"account create -h", "usage: vyre-cloud account create [--container DIR] [--replace]\n\nMakes a new",
         "the share commands call\nACCOUNT"},
        {"account show --help", "usage: vyre-cloud account show\n\n", "its user record name (ACCOUNT"},
        {"account export FILE --help", "usage: vyre-cloud account export FILE [--replace]\n\n", "secret keys"},
        {"account import FILE --container DIR --help", "usage: vyre-cloud account import FILE", "must match"},
        {"account sign-out -h", "usage: vyre-cloud account sign-out\n\n", "keeps the Spaces"},
        {"share list --help", "usage: vyre-cloud share list\n\nLists", "participant\n(ACCOUNT)"},
        {"share invite --help", "usage: vyre-cloud share invite SPACE-ID ACCOUNT --permission read|write\n\n",
         "ACCOUNT is the invitee's user record name: what\nvyre-cloud account show prints on their machine"},
        {"share remove X Y -h", "usage: vyre-cloud share remove SPACE-ID ACCOUNT\n\n", "account show prints it"},
        {"share url --help", "usage: vyre-cloud share url SPACE-ID\n\n", "vyre-cloud share open"},
        {"share open --help", "usage: vyre-cloud share open URL --out FILE\n\n", "the Space's name and id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto errors = home.file("err");
        const std::string command = "XDG_DATA_HOME='" + home.path().string() + "' '" VYRE_CLOUD_PROGRAM "' " +
                                    c.arguments + " 2>'" + errors.string() + "'";
        const auto [status, output] = runShell(command);
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(output.starts_with(c.first)) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        EXPECT_EQ(readFile(errors), "");
    }
    // No data folder was made for it.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Vyre"));
    // Without words it is still a usage error.
    EXPECT_EQ(Machine().run({}).status, CloudAccountCommand::exitUsage);
}

}  // namespace
}  // namespace vyre
