// Anyone who can write the container folder can put a link anywhere in it:
// no path below it is followed through one, whatever the call, while the
// folder itself may be a link (the user's choice) and paths elsewhere
// resolve as the system resolves them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/Internal/CloudFolderWalk.hpp"
#include "Platform/Foundation/Files.hpp"

namespace vyre {
namespace {

namespace fs = std::filesystem;

int errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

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

TEST(CloudFileSystem, NothingBelowAConfinedFolderIsReachedThroughALink) {
    test::ScratchFolder scratch;
    const auto real = scratch.path() / "Real";
    const auto root = scratch.path() / "Container";  // a link: the user's choice
    const auto outside = scratch.path() / "Outside";
    fs::create_directories(real / "zones" / "inside");
    fs::create_directory_symlink(real, root);
    fs::create_directories(outside / "folder");
    writeFileAtomically(outside / "secret", "outside");
    writeFileAtomically(root / "zones" / "inside" / "file", "inside");
    fs::create_directory_symlink(outside, root / "zones" / "link");
    const auto files = std::make_shared<test::FaultyFileSystem>();
    files->confineBelow(root);
    const auto before = listingOf(outside);

    const auto through = root / "zones" / "link";
    EXPECT_EQ(errorOf([&] { files->read(through / "secret", 1024); }), ELOOP);
    EXPECT_EQ(errorOf([&] { files->list(through / "folder"); }), ELOOP);
    EXPECT_NE(errorOf([&] { files->list(through); }), 0);
    EXPECT_EQ(files->kind(through / "secret"), std::nullopt);
    EXPECT_EQ(files->kind(through), CloudEntryKind::other);
    EXPECT_EQ(files->identity(through / "secret"), std::nullopt);
    EXPECT_FALSE(files->exists(through / "secret"));
    EXPECT_EQ(errorOf([&] { files->status(through / "secret"); }), ELOOP);
    EXPECT_EQ(files->status(through).kind, CloudEntryKind::other);
    // Spelled otherwise, the same paths are still confined.
    for (const auto& spelled : {root / "zones" / "." / "link" / "secret", root / "zones" / "inside" / ".." / "link" / "secret",
                                fs::path(root.native() + "/zones//link/secret"), fs::path(root.native() + "/") / "zones" / "link" / "secret"}) {
        SCOPED_TRACE(spelled.native());
        EXPECT_EQ(errorOf([&] { files->read(spelled, 1024); }), ELOOP);
        EXPECT_FALSE(files->exists(spelled));
    }
    EXPECT_NE(files->probe(through / "folder", false), 0);
    EXPECT_NE(files->probe(through, false), 0);
    EXPECT_EQ(errorOf([&] { files->write(through / "written", "x", 0644, false); }), ELOOP);
    EXPECT_EQ(errorOf([&] { files->write(through / "secret", "x", 0644, true); }), ELOOP);
    EXPECT_EQ(errorOf([&] { files->makeFolders(through / "made" / "deeper", 0755); }), ENOTDIR);
    EXPECT_EQ(errorOf([&] { files->rename(root / "zones" / "inside" / "file", through / "moved"); }), ELOOP);
    EXPECT_EQ(errorOf([&] { files->rename(through / "secret", root / "zones" / "inside" / "taken"); }), ELOOP);
    EXPECT_EQ(listingOf(outside), before);
    EXPECT_EQ(readRegularFile(outside / "secret"), "outside");

    // Below the folder, reached through the user's link, everything works.
    const auto inside = root / "zones" / "inside";
    EXPECT_EQ(files->read(inside / "file", 1024), "inside");
    EXPECT_EQ(files->list(inside), (std::vector<CloudFolderEntry>{{"file", CloudEntryKind::file}}));
    EXPECT_EQ(files->kind(inside / "file"), CloudEntryKind::file);
    EXPECT_TRUE(files->identity(inside / "file"));
    EXPECT_EQ(files->status(inside / "file").identity, files->identity(inside / "file"));
    EXPECT_EQ(files->status(inside).kind, CloudEntryKind::folder);
    // Where nothing is, the folder it would lie in, when there is one.
    const auto none = files->status(inside / "none");
    EXPECT_EQ(none.kind, std::nullopt);
    EXPECT_EQ(none.folder, files->folderIdentity(inside));
    const auto deeper = files->status(inside / "none" / "deeper");
    EXPECT_EQ(deeper.kind, std::nullopt);
    EXPECT_EQ(deeper.folder, std::nullopt);
    EXPECT_EQ(errorOf([&] { files->status(inside / "file" / "deeper"); }), ENOTDIR);
    EXPECT_EQ(files->probe(inside, true), 0);
    files->makeFolders(inside / "made" / "deeper", 0755);
    files->write(inside / "made" / "deeper" / "written", "new", 0644, false);
    files->rename(inside / "made" / "deeper" / "written", inside / "made" / "renamed");
    EXPECT_EQ(readRegularFile(real / "zones" / "inside" / "made" / "renamed"), "new");
    EXPECT_EQ(files->probe(root, true), 0);

    // Elsewhere, paths resolve as the system resolves them.
    const auto unconfined = std::make_shared<test::FaultyFileSystem>();
    EXPECT_EQ(unconfined->read(through / "secret", 1024), "outside");
}

// Each path the container and its tests name, spelled as they spell it, is
// reached at one place: as plain text below the container folder, and
// name by name after the path is read lexically (another folder confined
// beside it, not plain text, makes the file system take that way).
TEST(CloudFileSystem, EachPathResolvesToOnePlaceBothWays) {
    test::ScratchFolder scratch;
    const auto real = scratch.path() / "Real";
    const auto root = scratch.path() / "Container";  // a link: the user's choice
    const auto outside = scratch.path() / "Outside";
    fs::create_directory_symlink(real, root);
    const std::string journal = "zones/owner/VyreWorkspace/journals/author/device";
    const char* const names[] = {"container.json", "accounts/author.json", "zones/owner/VyreWorkspace/keys/k/author.key",
                                 "zones/owner/VyreWorkspace/journals/author/device/1.batch"};
    for (const std::string name : names) {
        fs::create_directories((real / name).parent_path());
        writeFileAtomically(real / name, name);
        fs::create_directories((outside / name).parent_path());
        writeFileAtomically(outside / name, "outside");
    }
    fs::create_directory_symlink(outside / "zones" / "owner", real / "zones" / "link");
    writeFileAtomically(scratch.path() / "Container-other", "beside");
    const auto plain = std::make_shared<test::FaultyFileSystem>();
    plain->confineBelow(root);
    const auto lexical = std::make_shared<test::FaultyFileSystem>();
    lexical->confineBelow(root);
    lexical->confineBelow("Relative");

    struct Case {
        std::string path;
        std::string read;  // what the read answers, or the errno's name
        std::optional<CloudEntryKind> kind;
    };
    const std::string r = root.native();
    const Case cases[] = {
        {r + "/container.json", "container.json", CloudEntryKind::file},
        {r + "/accounts/author.json", "accounts/author.json", CloudEntryKind::file},
        {r + "/zones/owner/VyreWorkspace/keys/k/author.key", "zones/owner/VyreWorkspace/keys/k/author.key",
         CloudEntryKind::file},
        {r + "/" + journal + "/1.batch", journal + "/1.batch", CloudEntryKind::file},
        {r + "/" + journal, "EISDIR", CloudEntryKind::folder},
        {r + "/" + journal + "/2.batch", "ENOENT", std::nullopt},
        {r + "//" + journal + "/1.batch", journal + "/1.batch", CloudEntryKind::file},
        {r + "/zones/./owner/VyreWorkspace/journals/author/device/1.batch", journal + "/1.batch", CloudEntryKind::file},
        {r + "/zones/x/../owner/VyreWorkspace/journals/author/device/1.batch", journal + "/1.batch", CloudEntryKind::file},
        {r + "/zones/link/VyreWorkspace/journals/author/device/1.batch", "ELOOP", std::nullopt},
        {r + "/zones/link", "ELOOP", CloudEntryKind::other},
        {r + "/" + journal + "/1.batch/deeper", "ENOTDIR", std::nullopt},
        // The folder itself and what lies beside it are the system's: the link is what lies at the
        // folder's name, and followed on the way.
        {r, "ELOOP", CloudEntryKind::other},
        {r + "/", "EISDIR", CloudEntryKind::folder},
        {r + "-other", "beside", CloudEntryKind::file},
    };
    const auto answer = [](const CloudFileSystem& files, const std::string& path) -> std::string {
        try {
            return files.read(path, 1024);
        } catch (const std::system_error& error) {
            switch (error.code().value()) {
                case ENOENT: return "ENOENT";
                case ELOOP: return "ELOOP";
                case ENOTDIR: return "ENOTDIR";
                case EISDIR: return "EISDIR";
                default: return std::to_string(error.code().value());
            }
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const auto* files : {plain.get(), lexical.get()}) {
            SCOPED_TRACE(files == plain.get() ? "as plain text" : "name by name");
            EXPECT_EQ(answer(*files, c.path), c.read);
            EXPECT_EQ(files->kind(c.path), c.kind);
            EXPECT_EQ(files->exists(c.path), c.kind.has_value());
        }
    }
}

}  // namespace
}  // namespace vyre
