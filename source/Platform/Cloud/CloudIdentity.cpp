#include "Platform/Cloud/CloudIdentity.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/Cloud/CloudFileSystem.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

namespace {

constexpr std::int64_t kIdentityFormat = 1;
constexpr std::string_view kAccountNameDomain = "vyre-cloud-account-v1";

std::string readSecret(const JSONValue& document, std::string_view key, std::size_t size) {
    const JSONValue* value = document[key];
    const std::string* text = value ? value->stringValue() : nullptr;
    auto bytes = text ? base64Decoded(*text) : std::nullopt;
    if (!bytes || bytes->size() != size) {
        throw CloudIdentityError("The account file has no valid \"" + std::string(key) + "\".");
    }
    return *bytes;
}

std::string readText(const JSONValue& document, std::string_view key) {
    const JSONValue* value = document[key];
    const std::string* text = value ? value->stringValue() : nullptr;
    if (!text) throw CloudIdentityError("The account file has no \"" + std::string(key) + "\".");
    return *text;
}

}  // namespace

std::string CloudIdentity::userRecordName(std::string_view signingPublicKey) {
    std::string input(kAccountNameDomain);
    input += '\0';
    input += signingPublicKey;
    return "_" + CloudCrypto::hex(CloudCrypto::sha256(input)).substr(0, 40);
}

bool CloudIdentity::isUserRecordName(std::string_view text) {
    if (text.size() != 41 || text[0] != '_') return false;
    for (char c : text.substr(1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

CloudIdentity CloudIdentity::fromSecrets(std::string signingSeed, std::string agreementSecret,
                                         std::string containerIdentifier, std::filesystem::path containerPath) {
    CloudIdentity identity;
    identity.keys_.signingPublicKey = CloudCrypto::signingPublicKey(signingSeed);
    identity.keys_.agreementPublicKey = CloudCrypto::agreementPublicKey(agreementSecret);
    identity.keys_.userRecordName = userRecordName(identity.keys_.signingPublicKey);
    identity.containerIdentifier_ = std::move(containerIdentifier);
    identity.containerPath_ = std::move(containerPath);
    identity.signingSeed_ = std::move(signingSeed);
    identity.agreementSecret_ = std::move(agreementSecret);
    return identity;
}

CloudIdentity CloudIdentity::create(std::string containerIdentifier, std::filesystem::path containerPath) {
    return fromSecrets(CloudCrypto::randomBytes(CloudCrypto::signingSeedSize),
                       CloudCrypto::randomBytes(CloudCrypto::agreementKeySize), std::move(containerIdentifier),
                       std::move(containerPath));
}

std::string CloudIdentity::text(bool withContainerPath) const {
    JSONWriter writer(JSONWriteOptions{.prettyPrinted = true, .withoutEscapingSlashes = true});
    writer.beginObject()
        .member("format", kIdentityFormat)
        .member("userRecordName", keys_.userRecordName)
        .member("containerIdentifier", containerIdentifier_);
    if (withContainerPath) writer.member("containerPath", containerPath_.string());
    writer.member("signingKey", base64Encoded(signingSeed_))
        .member("agreementKey", base64Encoded(agreementSecret_))
        .endObject();
    return writer.finish() + "\n";
}

std::string CloudIdentity::exportText() const { return text(false); }

CloudIdentity CloudIdentity::importText(std::string_view text, std::filesystem::path containerPath) {
    JSONValue document;
    try {
        document = JSONValue::parse(text);
    } catch (const JSONParseError&) {
        throw CloudIdentityError("The account file is not JSON.");
    }
    if (!document.objectValue()) throw CloudIdentityError("The account file is not a JSON object.");
    const JSONValue* format = document["format"];
    if (!format || format->intValue() != kIdentityFormat) throw CloudIdentityError("The account file's format is not 1.");
    CloudIdentity identity =
        fromSecrets(readSecret(document, "signingKey", CloudCrypto::signingSeedSize),
                    readSecret(document, "agreementKey", CloudCrypto::agreementKeySize),
                    readText(document, "containerIdentifier"), std::move(containerPath));
    if (readText(document, "userRecordName") != identity.userRecordName()) {
        throw CloudIdentityError("The account file's user record name does not belong to its key.");
    }
    return identity;
}

std::optional<CloudIdentity> CloudIdentity::load(const std::filesystem::path& file) {
    std::string text;
    try {
        text = readRegularFile(file);
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) return std::nullopt;
        throw CloudIdentityError("The identity file " + file.string() + " cannot be read: " +
                                 error.code().message() + ".");
    }
    const JSONValue document = [&] {
        try {
            return JSONValue::parse(text);
        } catch (const JSONParseError&) {
            throw CloudIdentityError("The identity file " + file.string() + " is not JSON.");
        }
    }();
    const std::string path = readText(document, "containerPath");
    if (path.empty() || path.front() != '/') throw CloudIdentityError("The identity file's container path is not absolute.");
    return importText(text, path);
}

void CloudIdentity::save(const std::filesystem::path& file, bool replace) const {
    if (auto error = CloudFileSystem::posix()->write(file, text(true), 0600, replace)) throw error.exception();
}

std::string CloudIdentity::sign(std::string_view message) const { return CloudCrypto::sign(signingSeed_, message); }

std::optional<std::string> CloudIdentity::unwrap(std::string_view encapsulatedKey, std::string_view ciphertext,
                                                 std::string_view context) const {
    return CloudCrypto::unwrap(agreementSecret_,
                               CloudCrypto::Wrapped{std::string(encapsulatedKey), std::string(ciphertext)}, context);
}

namespace CloudDevice {

bool isDeviceID(std::string_view text) {
    const auto id = UUID::parse(text);
    return id && id->lowercaseString() == text;
}

namespace {

const Logger& deviceLogger() {
    static const Logger shared("CloudDevice");
    return shared;
}

// The machine's id (systemd's, else D-Bus's, else its host name): a copy on another machine has another.
std::string machineID() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        try {
            std::string text = readRegularFile(file);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            if (!text.empty()) return text;
        } catch (const std::system_error&) {
        }
    }
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) return host;
    return {};
}

void writeDevice(const std::filesystem::path& file, const std::string& id, const std::string& place) {
    JSONWriter writer;
    writer.beginObject().member("deviceID", id).member("place", place).endObject();
    writeFileAtomically(file, writer.finish() + "\n", 0600);
}

}  // namespace

std::string placeOf(const std::filesystem::path& dataFolder) {
    std::error_code error;
    auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(dataFolder), error);
    if (error) folder = std::filesystem::absolute(dataFolder);
    return CloudCrypto::hex(CloudCrypto::sha256(machineID() + '\0' + folder.string()).substr(0, 16));
}

std::string loadOrCreate(const std::filesystem::path& dataFolder, std::string_view name) {
    const auto file = dataFolder / name;
    const std::string place = placeOf(dataFolder);
    try {
        const JSONValue document = JSONValue::parse(readRegularFile(file));
        const JSONValue* id = document["deviceID"];
        const JSONValue* kept = document["place"];
        if (id && id->stringValue() && isDeviceID(*id->stringValue())) {
            // Written before places were kept: this is its place from now on.
            if (!kept || !kept->stringValue()) {
                writeDevice(file, *id->stringValue(), place);
                return *id->stringValue();
            }
            if (*kept->stringValue() == place) return *id->stringValue();
            const std::string renewed = UUID::random().lowercaseString();
            writeDevice(file, renewed, place);
            deviceLogger().notice("the data folder " + dataFolder.string() + " is a copy (its device " +
                                  *id->stringValue() + " was made on another machine or in another folder): it "
                                  "syncs as a device of its own, " + renewed);
            return renewed;
        }
    } catch (const std::system_error& error) {
        if (error.code().value() != ENOENT) throw;
    } catch (const JSONParseError&) {
    }
    // A new or damaged file: a new device, whose journals start afresh.
    const std::string id = UUID::random().lowercaseString();
    writeDevice(file, id, place);
    return id;
}

std::string find(const std::filesystem::path& dataFolder, std::string_view name) {
    try {
        const JSONValue document = JSONValue::parse(readRegularFile(dataFolder / name));
        const JSONValue* id = document["deviceID"];
        if (id && id->stringValue() && isDeviceID(*id->stringValue())) return *id->stringValue();
    } catch (const std::system_error&) {
    } catch (const JSONParseError&) {
    }
    return {};
}

std::string renew(const std::filesystem::path& dataFolder, std::string_view name) {
    const std::string id = UUID::random().lowercaseString();
    writeDevice(dataFolder / name, id, placeOf(dataFolder));
    return id;
}

}  // namespace CloudDevice

}  // namespace vyre
