// Anyone who can write the container folder can put a link anywhere in it:
// no name below the root is followed through one, whatever the call, while
// the folder itself may be a link (the user's choice) and paths of one's
// own resolve as the system resolves them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/Internal/CloudFolderWalk.hpp"
#include "Platform/Foundation/Files.hpp"

namespace vyre {
namespace {

namespace fs = std::filesystem;

// Every name and size below `folder`, links not followed.
std::string listingOf(const fs::path& folder) {
    std::string listing;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        listing += entry.path().string() + " " + std::to_string(static_cast<int>(entry.symlink_status().type())) + "\n";
    }
    return listing;
}

TEST(CloudFolderWalk, ReachesFoldersBelowAndNeverThroughALink) {
    test::ScratchFolder scratch;
    const auto base = scratch.path();
    fs::create_directories(base / "a" / "b");
    fs::create_directory_symlink("a", base / "link");
    fs::create_directory_symlink("b", base / "a" / "last");
    fs::create_directory_symlink(".", base / "a" / "self");
    writeFileAtomically(base / "a" / "file", "x");
    FileDescriptor opened(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat real {};
    ASSERT_EQ(::stat((base / "a" / "b").c_str(), &real), 0);
    const std::pair<const char*, int> cases[] = {
        {"a/b", 0},         {"link/b", ELOOP},  {"a/last", ELOOP},    {"a/self/b", ELOOP}, {"a/file", ENOTDIR},
        {"a/file/x", ENOTDIR}, {"a/none", ENOENT}, {"a/../a/b", EINVAL}, {"./a", EINVAL},     {"/a", EINVAL},
        {"a//b", 0},           {"a/b/", EINVAL},
    };
    for (const auto resolution : {CloudFolderWalk::Resolution::automatic, CloudFolderWalk::Resolution::namePerName}) {
        for (const auto& [relative, expected] : cases) {
            SCOPED_TRACE(std::string(relative) + (resolution == CloudFolderWalk::Resolution::automatic ? "" : ", name per name"));
            errno = 0;
            const auto folder = CloudFolderWalk::open(opened.get(), relative, O_RDONLY, resolution);
            EXPECT_EQ(folder ? 0 : errno, expected);
            struct stat status {};
            if (folder && ::fstat(folder.get(), &status) == 0) {
                EXPECT_EQ(status.st_ino, real.st_ino);
            }
        }
    }
}

// A container folder that is a link to the real one (the user's choice), and a folder outside it.
struct LinkedFolder {
    test::ScratchFolder scratch;
    fs::path real = scratch.path() / "Real";
    fs::path folder = scratch.path() / "Container";
    fs::path outside = scratch.path() / "Outside";
    LinkedFolder() {
        fs::create_directories(real);
        fs::create_directory_symlink(real, folder);
    }
};

TEST(CloudFileSystem, NothingBelowTheRootIsReachedThroughALink) {
    using Kind = CloudEntryStatus::Kind;
    const LinkedFolder linked;
    const auto& [scratch, real, folder, outside] = linked;
    fs::create_directories(real / "zones" / "inside");
    fs::create_directories(outside / "folder");
    writeFileAtomically(outside / "secret", "outside");
    writeFileAtomically(folder / "zones" / "inside" / "file", "inside");
    fs::create_directory_symlink(outside, folder / "zones" / "link");
    const auto files = std::make_shared<test::FaultyFileSystem>();
    const CloudRoot root(files, folder);
    const auto before = listingOf(outside);

    const std::string through = "zones/link";
    EXPECT_EQ(root.read(through + "/secret", 1024).error().code, ELOOP);
    EXPECT_EQ(root.list(through + "/folder").error().code, ELOOP);
    EXPECT_NE(root.list(through).error().code, 0);
    EXPECT_EQ(root.status(through + "/secret").kind, Kind::blocked);
    EXPECT_EQ(root.status(through + "/secret").error.code, ELOOP);
    EXPECT_EQ(root.status(through + "/secret").fileIdentity(), std::nullopt);
    EXPECT_EQ(root.status(through).kind, Kind::link);
    // Spelled otherwise, the same places are refused or still below the root.
    const std::pair<const char*, int> spelled[] = {
        {"zones/./link/secret", EINVAL}, {"zones/inside/../link/secret", EINVAL}, {"zones//link/secret", ELOOP},
        {"/zones/link/secret", EINVAL},  {"zones/link/secret/", EINVAL},
    };
    for (const auto& [name, error] : spelled) {
        SCOPED_TRACE(name);
        EXPECT_EQ(root.read(name, 1024).error().code, error);
        EXPECT_FALSE(root.status(name).isThere());
    }
    EXPECT_NE(root.probe(through + "/folder", false), 0);
    EXPECT_NE(root.probe(through, false), 0);
    EXPECT_EQ(root.write(through + "/written", "x", 0644, false).code, ELOOP);
    EXPECT_EQ(root.write(through + "/secret", "x", 0644, true).code, ELOOP);
    EXPECT_EQ(root.makeFolders(through + "/made/deeper", 0755).code, ENOTDIR);
    EXPECT_EQ(root.rename("zones/inside/file", through + "/moved").code, ELOOP);
    EXPECT_EQ(root.rename(through + "/secret", "zones/inside/taken").code, ELOOP);
    EXPECT_EQ(listingOf(outside), before);
    EXPECT_EQ(readRegularFile(outside / "secret"), "outside");

    // Below the folder, reached through the user's link, everything works.
    const std::string inside = "zones/inside";
    EXPECT_EQ(*root.read(inside + "/file", 1024), "inside");
    EXPECT_EQ(*root.list(inside), (std::vector<CloudFolderEntry>{{"file", CloudEntryKind::file}}));
    EXPECT_EQ(root.status(inside + "/file").kind, Kind::file);
    EXPECT_TRUE(root.status(inside + "/file").fileIdentity());
    EXPECT_EQ(root.status(inside).kind, Kind::folder);
    // Where nothing is, the folder it would lie in, when there is one.
    const auto none = root.status(inside + "/none");
    EXPECT_EQ(none.kind, Kind::missing);
    EXPECT_EQ(none.folder, root.status(inside).identity);
    const auto deeper = root.status(inside + "/none/deeper");
    EXPECT_EQ(deeper.kind, Kind::missing);
    EXPECT_EQ(deeper.folder, std::nullopt);
    EXPECT_EQ(root.status(inside + "/file/deeper").kind, Kind::blocked);
    EXPECT_EQ(root.status(inside + "/file/deeper").error.code, ENOTDIR);
    EXPECT_EQ(root.probe(inside, true), 0);
    EXPECT_FALSE(root.makeFolders(inside + "/made/deeper", 0755));
    EXPECT_FALSE(root.write(inside + "/made/deeper/written", "new", 0644, false));
    EXPECT_FALSE(root.rename(inside + "/made/deeper/written", inside + "/made/renamed"));
    EXPECT_EQ(readRegularFile(real / "zones" / "inside" / "made" / "renamed"), "new");
    EXPECT_EQ(root.probe("", true), 0);

    // Another folder put at the root's place (a mount, the user's link pointed elsewhere) is the one reached.
    const auto other = scratch.path() / "Other";
    fs::create_directories(other / "zones" / "inside");
    writeFileAtomically(other / "zones" / "inside" / "file", "other");
    fs::remove(folder);
    fs::create_directory_symlink(other, folder);
    EXPECT_EQ(*root.read(inside + "/file", 1024), "other");
    fs::remove(folder);
    EXPECT_EQ(root.read(inside + "/file", 1024).error().code, ENOENT);

    // Paths of one's own resolve as the system resolves them.
    EXPECT_EQ(*files->read(outside.parent_path() / "Real" / "zones" / "link" / "secret", 1024, 0, nullptr), "outside");
}

// Each name the container and its tests use is reached at one place: the
// root's answer for the name is the system's for the path the tests build,
// but where a link lies on the way, which the root never follows.
TEST(CloudFileSystem, EachNameBelowTheRootIsThePathItsTestsSpell) {
    using Kind = CloudEntryStatus::Kind;
    const LinkedFolder linked;
    const auto& [scratch, real, folder, outside] = linked;
    const std::string journal = "zones/owner/VyreWorkspace/journals/author/device";
    const std::string first = journal + "/" + CloudBatchFile::fileName(1);
    for (const std::string& name : {std::string("container.json"), std::string("accounts/author.json"),
                                   std::string("zones/owner/VyreWorkspace/keys/k/author.key"), first}) {
        fs::create_directories((real / name).parent_path());
        writeFileAtomically(real / name, name);
        fs::create_directories((outside / name).parent_path());
        writeFileAtomically(outside / name, "outside");
    }
    fs::create_directory_symlink(outside / "zones" / "owner", real / "zones" / "link");
    const auto files = std::make_shared<test::FaultyFileSystem>();
    const CloudRoot root(files, folder);

    struct Case {
        std::string name;
        fs::path spelled;  // as the tests build it
        std::string read;  // what the root's read answers, or the errno's name
        Kind kind;
        bool throughALink = false;
    };
    const auto answer = [](const CloudFileResult<std::string>& read) -> std::string {
        if (read) return *read;
        switch (read.error().code) {
            case ENOENT: return "ENOENT";
            case ELOOP: return "ELOOP";
            case ENOTDIR: return "ENOTDIR";
            case EISDIR: return "EISDIR";
            case EINVAL: return "EINVAL";
            default: return std::to_string(read.error().code);
        }
    };
    const Case cases[] = {
        {"container.json", folder / CloudContainer::descriptorFileName, "container.json", Kind::file},
        {"accounts/author.json", folder / "accounts" / "author.json", "accounts/author.json", Kind::file},
        {"zones/owner/VyreWorkspace/keys/k/author.key", folder / "zones" / "owner" / "VyreWorkspace" / "keys" / "k" / "author.key",
         "zones/owner/VyreWorkspace/keys/k/author.key", Kind::file},
        {first, folder / journal / CloudBatchFile::fileName(1), first, Kind::file},
        {journal, folder / journal, "EISDIR", Kind::folder},
        {journal + "/" + CloudBatchFile::fileName(2), folder / journal / CloudBatchFile::fileName(2), "ENOENT", Kind::missing},
        {first + "/deeper", folder / journal / CloudBatchFile::fileName(1) / "deeper", "ENOTDIR", Kind::blocked},
        {"zones/link/VyreWorkspace/journals/author/device/" + CloudBatchFile::fileName(1),
         folder / "zones" / "link" / "VyreWorkspace" / "journals" / "author" / "device" / CloudBatchFile::fileName(1),
         "ELOOP", Kind::blocked, true},
        {"zones/link", folder / "zones" / "link", "ELOOP", Kind::link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(root.path(c.name), c.spelled);
        EXPECT_EQ(answer(root.read(c.name, 1024)), c.read);
        EXPECT_EQ(root.status(c.name).kind, c.kind);
        const auto system = answer(files->read(c.spelled, 1024, 0, nullptr));
        EXPECT_EQ(system, c.throughALink ? "outside" : c.read);
    }
}

}  // namespace
}  // namespace vyre
