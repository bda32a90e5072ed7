#include "Platform/Cloud/CloudContainer.hpp"

#include <cerrno>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/Internal/CloudContainerFiles.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

namespace {

namespace Files = CloudContainerFiles;
using Layout = CloudContainerLayout;

constexpr std::string_view kAccountDomain = "vyre-account-v1";

std::string accountMessage(const CloudAccountKeys& keys) {
    std::string message(kAccountDomain);
    message += '\0';
    message += keys.userRecordName;
    message += '\0';
    message += keys.signingPublicKey;
    message += keys.agreementPublicKey;
    return message;
}

std::string accountText(const CloudAccountKeys& keys, std::string_view signature) {
    JSONWriter writer(JSONWriteOptions{.prettyPrinted = true});
    writer.beginObject()
        .member("format", Files::format)
        .member("userRecordName", keys.userRecordName)
        .member("signingKey", base64Encoded(keys.signingPublicKey))
        .member("agreementKey", base64Encoded(keys.agreementPublicKey))
        .member("signature", base64Encoded(signature))
        .endObject();
    return writer.finish() + "\n";
}

}  // namespace

std::string_view cloudAccountStatusName(CloudAccountStatus status) {
    switch (status) {
        case CloudAccountStatus::available: return "available";
        case CloudAccountStatus::restricted: return "restricted";
        case CloudAccountStatus::noAccount: return "noAccount";
        case CloudAccountStatus::temporarilyUnavailable: return "temporarilyUnavailable";
        case CloudAccountStatus::couldNotDetermine: break;
    }
    return "couldNotDetermine";
}

CloudContainer::CloudContainer(std::filesystem::path folder, std::string identifier,
                               std::shared_ptr<CloudFileSystem> files, CloudClock clock)
    : identifier_(std::move(identifier)),
      files_(std::move(files)),
      layout_(std::move(folder)),
      root_(files_, layout_.folder()),
      writer_(root_, identifier_),
      keys_(root_, identifier_, writer_, [this](std::string_view name) { return account(name); }),
      reader_(std::make_unique<CloudJournalReader>(root_, identifier_, std::move(clock))) {}

CloudAccountStatus CloudContainer::status(const CloudIdentity* identity) const {
    if (!identity) return CloudAccountStatus::noAccount;
    const int reach = root_.probe("", false);
    if (Files::isUnreachable(reach)) return CloudAccountStatus::temporarilyUnavailable;
    if (reach == EACCES || reach == EPERM) return CloudAccountStatus::restricted;
    if (reach != 0) return CloudAccountStatus::couldNotDetermine;
    if (identity->containerIdentifier() != identifier_) return CloudAccountStatus::couldNotDetermine;
    const auto descriptor = root_.read(descriptorFileName, Files::smallFileLimit);
    if (!descriptor) {
        const auto& error = descriptor.error();
        if (error.code == EACCES) return CloudAccountStatus::restricted;
        if (!error.isMissing() && !error.isNotAFile() && error.code != EFBIG) return CloudAccountStatus::couldNotDetermine;
    }
    if (!descriptor || !isDescriptor(*descriptor)) {
        // Without its descriptor, the folder is the account's container only by the account's own file:
        // else it is one not mounted or not synced yet (missing), or another app's (replaced).
        if (!holdsAccountOf(*identity)) {
            return descriptor || !descriptor.error().isMissing() ? CloudAccountStatus::couldNotDetermine
                                                                 : CloudAccountStatus::temporarilyUnavailable;
        }
    }
    switch (root_.probe("", true)) {
        case 0: break;
        case EACCES:
        case EPERM:
        case EROFS: return CloudAccountStatus::restricted;
        default: return CloudAccountStatus::couldNotDetermine;
    }
    if (!holdsAccountOf(*identity)) return CloudAccountStatus::couldNotDetermine;
    return CloudAccountStatus::available;
}

bool CloudContainer::holdsAccountOf(const CloudIdentity& identity) const {
    const auto keys = account(identity.userRecordName());
    return keys && *keys == identity.keys();
}

bool CloudContainer::isDescriptor(std::string_view bytes) const {
    const auto document = Files::parsed(bytes);
    const std::string* identifier = document ? Files::textOf(*document, "identifier") : nullptr;
    return identifier && *identifier == identifier_;
}

std::optional<std::string> CloudContainer::writeBackDescriptor(const CloudIdentity& identity,
                                                               const std::optional<std::string>& kept,
                                                               const std::optional<CloudRoot::Identity>& known) const {
    const std::string name(descriptorFileName);
    const auto there = root_.status(name);
    if (there.is(CloudEntryStatus::Kind::failed)) throw Files::cloudError(there.error, layout_.folder());
    if (there.is(CloudEntryStatus::Kind::file)) {
        auto bytes = Files::fileIfThere(root_, name, Files::smallFileLimit);
        if (bytes && isDescriptor(*bytes)) return bytes;
    }
    // The folder's own word is what was lost: only the identity and the account's signed file say whose it is.
    if (identity.containerIdentifier() != identifier_ || identity.containerPath() != layout_.folder() ||
        !holdsAccountOf(identity)) {
        return std::nullopt;
    }
    // The account's file is public: another folder put at the path may hold a copy. The one known is trusted.
    if (known && root_.identity() != known) {
        if (!std::exchange(foreignFolderLogged_, true)) {
            Files::logger().warning("left " + root_.path(name).string() + " as it is: " + layout_.folder().string() +
                                    " is another folder than the one this data folder found its descriptor in");
        }
        return std::nullopt;
    }
    if (there.isThere()) writer_.moveAside(name, "it is not this app's container descriptor");
    std::string bytes = kept && isDescriptor(*kept) ? *kept : descriptorText();
    if (auto error = root_.write(name, bytes, Files::fileMode, false)) {
        if (error.code != EEXIST) throw Files::writeError(error, root_, name);
        // Another device wrote it back meanwhile: that one is read.
        auto written = Files::fileIfThere(root_, name, Files::smallFileLimit);
        return written && isDescriptor(*written) ? written : std::nullopt;
    }
    Files::logger().warning("wrote back " + root_.path(name).string() + ": it was gone from the sync folder or replaced");
    return bytes;
}

void CloudContainer::create() const {
    if (auto error = root_.makeFolders("", Files::folderMode)) throw Files::cloudError(error, layout_.folder());
    const std::string name(descriptorFileName);
    auto existing = root_.read(name, Files::smallFileLimit);
    if (!existing && existing.error().isMissing()) {
        // Another writer may have made it meanwhile: that one is read.
        if (auto error = root_.write(name, descriptorText(), Files::fileMode, false); error && error.code != EEXIST) {
            throw Files::cloudError(error, layout_.folder());
        }
        existing = root_.read(name, Files::smallFileLimit);
    }
    if (!existing) throw Files::cloudError(existing.error(), layout_.folder());
    if (!isDescriptor(*existing)) throw CloudError::of(CloudError::Code::badContainer);
}

std::string CloudContainer::descriptorText() const {
    JSONWriter writer(JSONWriteOptions{.prettyPrinted = true});
    writer.beginObject().member("format", Files::format).member("identifier", identifier_).endObject();
    return writer.finish() + "\n";
}

std::optional<CloudAccountKeys> CloudContainer::account(std::string_view userRecordName) const {
    if (!CloudIdentity::isUserRecordName(userRecordName)) return std::nullopt;
    // Not there, or not readable now: no account to go by.
    const auto text = root_.read(Layout::account(userRecordName), Files::smallFileLimit);
    const auto document = text ? Files::parsed(*text) : std::nullopt;
    if (!document) return std::nullopt;
    CloudAccountKeys keys;
    const auto signing = Files::base64Of(*document, "signingKey");
    const auto agreement = Files::base64Of(*document, "agreementKey");
    const auto signature = Files::base64Of(*document, "signature");
    if (!signing || !agreement || !signature || agreement->size() != CloudCrypto::agreementKeySize) return std::nullopt;
    keys.userRecordName = std::string(userRecordName);
    keys.signingPublicKey = *signing;
    keys.agreementPublicKey = *agreement;
    // The name certifies the signing key, and the signing key the agreement key.
    if (CloudIdentity::userRecordName(keys.signingPublicKey) != userRecordName ||
        !CloudCrypto::verify(keys.signingPublicKey, accountMessage(keys), *signature)) {
        return std::nullopt;
    }
    return keys;
}

void CloudContainer::registerAccount(const CloudIdentity& identity) const {
    const auto path = Layout::account(identity.userRecordName());
    if (const auto existing = account(identity.userRecordName())) {
        if (*existing == identity.keys()) return;
        // Signed with the account's own key: the identity here is the one that is not the account's.
        throw CloudError(CloudError::Code::notAuthenticated,
                         "This machine's keys of the account " + identity.userRecordName() +
                             " are not the ones its file in the sync folder holds. Import the account again with "
                             "vyre-cloud account import FILE --replace, from an export made on a machine where "
                             "sync works.");
    }
    writer_.makeFolder(Layout::parent(path), nullptr);
    // An account file that does not verify (damaged, or planted) is replaced by the true one; a
    // folder there is moved aside first, since nothing can replace it.
    const auto there = root_.status(path);
    if (there.is(CloudEntryStatus::Kind::failed)) throw Files::cloudError(there.error, layout_.folder());
    if (there.is(CloudEntryStatus::Kind::folder)) writer_.moveAside(path, "it is not this account's file");
    const auto text = accountText(identity.keys(), identity.sign(accountMessage(identity.keys())));
    if (auto error = root_.write(path, text, Files::fileMode, true)) throw Files::writeError(error, root_, path);
}

bool CloudContainer::zoneExists(const CloudZoneID& zone) const {
    if (!CloudIdentity::isUserRecordName(zone.ownerName) || !CloudZoneID::isZoneName(zone.zoneName)) return false;
    return root_.probe(CloudContainerLayout::zone(zone), false) == 0;
}

}  // namespace vyre
