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

// A device file copied with its data folder to another place gives the copy a device of its own, at once and
// for good; one written before places were kept stays the folder's device, now bound to its place.
TEST(CloudIdentity, ACopiedDataFolderBecomesADeviceOfItsOwn) {
    struct Case {
        const char* name;
        bool keepsPlace;  // the file names the place it was made at
        bool elsewhere;   // read at another place than that
        bool sameDevice;
    };
    for (const Case& c : {Case{"read where it was made", true, false, true},
                          Case{"copied to another place", true, true, false},
                          Case{"written before places were kept", false, true, true}}) {
        SCOPED_TRACE(c.name);
        test::ScratchFolder made, copy;
        const std::string device = CloudDevice::loadOrCreate(made.path());
        if (!c.keepsPlace) writeFileAtomically(made.file("cloud-device.json"), "{\"deviceID\":\"" + device + "\"}\n", 0600);
        const auto& folder = c.elsewhere ? copy : made;
        if (c.elsewhere) std::filesystem::copy_file(made.file("cloud-device.json"), copy.file("cloud-device.json"));
        const std::string read = CloudDevice::loadOrCreate(folder.path());
        EXPECT_EQ(read == device, c.sameDevice);
        EXPECT_EQ(CloudDevice::loadOrCreate(folder.path()), read) << "kept from then on";
        EXPECT_EQ(CloudDevice::find(folder.path()), read);
        const auto document = JSONValue::parse(readRegularFile(folder.file("cloud-device.json")));
        ASSERT_NE(document["place"], nullptr);
        EXPECT_EQ(*document["place"]->stringValue(), CloudDevice::placeOf(folder.path()));
        EXPECT_EQ(fileModeOf(folder.file("cloud-device.json")), 0600u);
    }
    test::ScratchFolder folder;
    const std::string device = CloudDevice::loadOrCreate(folder.path());
    const std::string renewed = CloudDevice::renew(folder.path());
    EXPECT_NE(renewed, device);
    EXPECT_EQ(CloudDevice::loadOrCreate(folder.path()), renewed);
}

}  // namespace
}  // namespace vyre
