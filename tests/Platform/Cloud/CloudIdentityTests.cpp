#include <gtest/gtest.h>

#include <sys/stat.h>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/JSON/JSONValue.hpp"

namespace vyre {
namespace {

mode_t fileModeOf(const std::filesystem::path& file) {
    struct stat status {};
    ::stat(file.c_str(), &status);
    return status.st_mode & 0777;
}

TEST(CloudIdentity, AnIdentityIsSavedPrivatelyAndLoadsTheSame) {
    test::ScratchFolder folder;
    const auto identity = CloudIdentity::create(std::string(test::kContainerID), folder.path() / "Container");
    EXPECT_TRUE(CloudIdentity::isUserRecordName(identity.userRecordName()));
    EXPECT_EQ(identity.userRecordName(), CloudIdentity::userRecordName(identity.keys().signingPublicKey));
    const auto file = folder.file("cloud-identity.json");
    identity.save(file, false);
    EXPECT_EQ(fileModeOf(file), 0600u);
    EXPECT_EQ(CloudIdentity::load(file), identity);
    EXPECT_THROW(identity.save(file, false), std::system_error);
    EXPECT_FALSE(CloudIdentity::load(folder.file("none.json")));
}

TEST(CloudIdentity, AnExportSignsInToTheSameAccountElsewhere) {
    const auto identity = CloudIdentity::create(std::string(test::kContainerID), "/a/Container");
    const std::string text = identity.exportText();
    EXPECT_EQ(text.find("/a/Container"), std::string::npos);
    const auto imported = CloudIdentity::importText(text, "/b/Container");
    EXPECT_EQ(imported.keys(), identity.keys());
    EXPECT_EQ(imported.containerPath(), "/b/Container");
    // Both machines sign as the one account.
    EXPECT_TRUE(CloudCrypto::verify(identity.keys().signingPublicKey, "m", imported.sign("m")));
}

TEST(CloudIdentity, ExportsThatAreNotWholeAccountsAreRefusedWithAReason) {
    const auto identity = CloudIdentity::create(std::string(test::kContainerID), "/a");
    JSONObject members = *JSONValue::parse(identity.exportText()).objectValue();
    const auto changed = [&](const std::string& key, JSONValue value) {
        JSONObject copy = members;
        copy.set(key, std::move(value));
        return JSONValue(copy).jsonString();
    };
    const auto other = CloudIdentity::create(std::string(test::kContainerID), "/a");
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "vyre"},
        {"a list", "[]"},
        {"another format", changed("format", 2)},
        {"a short key", changed("signingKey", "AAAA")},
        {"a key that is not Base64", changed("agreementKey", "not base64!")},
        {"another account's name", changed("userRecordName", other.userRecordName())},
        {"no container identifier", changed("containerIdentifier", nullptr)},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(CloudIdentity::importText(text, "/b"), CloudIdentityError);
    }
}

TEST(CloudIdentity, ADataFolderKeepsItsDevice) {
    test::ScratchFolder folder;
    const std::string device = CloudDevice::loadOrCreate(folder.path());
    EXPECT_TRUE(CloudDevice::isDeviceID(device));
    EXPECT_EQ(CloudDevice::loadOrCreate(folder.path()), device);
    EXPECT_EQ(fileModeOf(folder.file("cloud-device.json")), 0600u);
    test::ScratchFolder other;
    EXPECT_NE(CloudDevice::loadOrCreate(other.path()), device);
}

}  // namespace
}  // namespace vyre
