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
    const auto descriptor = root_.read(descriptorFileName, Files::smallFileLimit);
    if (!descriptor) {
        // A folder whose descriptor has not arrived yet is not a container yet.
        if (descriptor.error().isMissing()) return CloudAccountStatus::temporarilyUnavailable;
        if (descriptor.error().code == EACCES) return CloudAccountStatus::restricted;
        return CloudAccountStatus::couldNotDetermine;
    }
    const auto document = Files::parsed(*descriptor);
    const std::string* identifier = document ? Files::textOf(*document, "identifier") : nullptr;
    if (!identifier || *identifier != identifier_ || identity->containerIdentifier() != identifier_) {
        return CloudAccountStatus::couldNotDetermine;
    }
    switch (root_.probe("", true)) {
        case 0: break;
        case EACCES:
        case EPERM:
        case EROFS: return CloudAccountStatus::restricted;
        default: return CloudAccountStatus::couldNotDetermine;
    }
    const auto keys = account(identity->userRecordName());
    if (!keys || *keys != identity->keys()) return CloudAccountStatus::couldNotDetermine;
    return CloudAccountStatus::available;
}

void CloudContainer::create() const {
    if (auto error = root_.makeFolders("", Files::folderMode)) throw Files::cloudError(error, layout_.folder());
    const std::string name(descriptorFileName);
    auto existing = root_.read(name, Files::smallFileLimit);
    if (!existing && existing.error().isMissing()) {
        JSONWriter writer(JSONWriteOptions{.prettyPrinted = true});
        writer.beginObject().member("format", Files::format).member("identifier", identifier_).endObject();
        // Another writer may have made it meanwhile: that one is read.
        if (auto error = root_.write(name, writer.finish() + "\n", Files::fileMode, false); error && error.code != EEXIST) {
            throw Files::cloudError(error, layout_.folder());
        }
        existing = root_.read(name, Files::smallFileLimit);
    }
    if (!existing) throw Files::cloudError(existing.error(), layout_.folder());
    const auto document = Files::parsed(*existing);
    const std::string* identifier = document ? Files::textOf(*document, "identifier") : nullptr;
    if (!identifier || *identifier != identifier_) throw CloudError::of(CloudError::Code::badContainer);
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
    if (auto error = root_.write(path, text, Files::fileMode, true)) throw Files::cloudError(error, layout_.folder());
}

bool CloudContainer::zoneExists(const CloudZoneID& zone) const {
    if (!CloudIdentity::isUserRecordName(zone.ownerName) || !CloudZoneID::isZoneName(zone.zoneName)) return false;
    return root_.probe(CloudContainerLayout::zone(zone), false) == 0;
}

}  // namespace vyre
