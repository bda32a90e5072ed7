#include "Platform/Cloud/CloudContainer.hpp"

#include <algorithm>
#include <cerrno>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

namespace {

constexpr std::int64_t kFormat = 1;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::size_t kSmallFileLimit = 64 * 1024;
constexpr std::string_view kAccountDomain = "vyre-account-v1";
constexpr std::string_view kZoneKeyDomain = "vyre-zone-key-v1";
constexpr std::string_view kZoneKeyIDDomain = "vyre-zone-key-id-v1";
// Files that failed at batch names a reader remembers; past it, more are judged from their heads again each time.
constexpr std::size_t kRememberedFailures = 16 * CloudContainer::maximumJournalsPerAccount;

const Logger& logger() {
    static const Logger shared("CloudContainer");
    return shared;
}

// A folder that is not there now: gone, or behind a mount or network that went away.
bool isUnreachable(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENOTCONN:
        case EIO:
        case ESTALE:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

// What a failing file operation of the container in `folder` means to the engine's callers.
CloudError cloudError(const CloudFileError& error, const std::filesystem::path& folder) {
    using Code = CloudError::Code;
    const int code = error.code;
    if (code == ENOSPC || code == EDQUOT) return CloudError::of(Code::quotaExceeded, folder);
    if (code == EACCES || code == EPERM || code == EROFS) return CloudError::of(Code::permissionFailure, folder);
    if (isUnreachable(code)) return CloudError::of(Code::networkUnavailable, folder);
    return CloudError(Code::internalError, "The sync folder could not be used: " + error.text());
}

// The file's bytes; nothing when no file of at most `limit` bytes is there.
std::optional<std::string> fileIfThere(const CloudRoot& root, const std::string& file, std::size_t limit) {
    auto bytes = root.read(file, limit);
    if (bytes) return std::move(*bytes);
    const auto& error = bytes.error();
    if (error.isMissing() || error.code == EFBIG || error.isNotAFile()) return std::nullopt;
    throw cloudError(error, root.folder());
}

const std::string* textOf(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->stringValue() : nullptr;
}

std::optional<std::string> base64Of(const JSONValue& object, std::string_view key) {
    const std::string* text = textOf(object, key);
    return text ? base64Decoded(*text) : std::nullopt;
}

std::optional<JSONValue> parsed(std::string_view text) {
    try {
        auto value = JSONValue::parse(text);
        if (value.objectValue()) return value;
    } catch (const JSONParseError&) {
    }
    return std::nullopt;
}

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
        .member("format", kFormat)
        .member("userRecordName", keys.userRecordName)
        .member("signingKey", base64Encoded(keys.signingPublicKey))
        .member("agreementKey", base64Encoded(keys.agreementPublicKey))
        .member("signature", base64Encoded(signature))
        .endObject();
    return writer.finish() + "\n";
}

std::string keyIDOf(std::string_view key) {
    std::string input(kZoneKeyIDDomain);
    input += '\0';
    input += key;
    return CloudCrypto::hex(CloudCrypto::sha256(input)).substr(0, 32);
}

bool isKeyID(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string wrapContext(std::string_view container, const CloudZoneID& zone, std::string_view keyID,
                        std::string_view recipient) {
    std::string context(kZoneKeyDomain);
    for (std::string_view part : {container, std::string_view(zone.ownerName), std::string_view(zone.zoneName), keyID,
                                  recipient}) {
        context += '\0';
        context += part;
    }
    return context;
}

// Whom an unwrapped key was opened for: the account and the key that opened
// it, so another identity under the account's name (a damaged import) opens its own.
std::string keyHolder(const CloudIdentity& identity) {
    return identity.userRecordName() + '\0' + identity.keys().agreementPublicKey;
}

std::string signedKeyMessage(std::string_view body) {
    std::string message(kZoneKeyDomain);
    message += '\0';
    message += body;
    return message;
}

using Layout = CloudContainerLayout;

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
                               std::shared_ptr<CloudFileSystem> files)
    : folder_(std::move(folder)), identifier_(std::move(identifier)), files_(std::move(files)), layout_(folder_),
      root_(files_, folder_) {}

std::filesystem::path CloudContainer::zoneFolder(const CloudZoneID& zone) const { return root_.path(Layout::zone(zone)); }

std::filesystem::path CloudContainer::journalFolder(const CloudJournalID& journal) const {
    return root_.path(Layout::journal(journal));
}

CloudAccountStatus CloudContainer::status(const CloudIdentity* identity) const {
    if (!identity) return CloudAccountStatus::noAccount;
    const int reach = root_.probe("", false);
    if (isUnreachable(reach)) return CloudAccountStatus::temporarilyUnavailable;
    if (reach == EACCES || reach == EPERM) return CloudAccountStatus::restricted;
    if (reach != 0) return CloudAccountStatus::couldNotDetermine;
    const auto descriptor = root_.read(descriptorFileName, kSmallFileLimit);
    if (!descriptor) {
        // A folder whose descriptor has not arrived yet is not a container yet.
        if (descriptor.error().isMissing()) return CloudAccountStatus::temporarilyUnavailable;
        if (descriptor.error().code == EACCES) return CloudAccountStatus::restricted;
        return CloudAccountStatus::couldNotDetermine;
    }
    const auto document = parsed(*descriptor);
    const std::string* identifier = document ? textOf(*document, "identifier") : nullptr;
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
    if (auto error = root_.makeFolders("", kFolderMode)) throw cloudError(error, folder_);
    const std::string name(descriptorFileName);
    auto existing = root_.read(name, kSmallFileLimit);
    if (!existing && existing.error().isMissing()) {
        JSONWriter writer(JSONWriteOptions{.prettyPrinted = true});
        writer.beginObject().member("format", kFormat).member("identifier", identifier_).endObject();
        // Another writer may have made it meanwhile: that one is read.
        if (auto error = root_.write(name, writer.finish() + "\n", kFileMode, false); error && error.code != EEXIST) {
            throw cloudError(error, folder_);
        }
        existing = root_.read(name, kSmallFileLimit);
    }
    if (!existing) throw cloudError(existing.error(), folder_);
    const auto document = parsed(*existing);
    const std::string* identifier = document ? textOf(*document, "identifier") : nullptr;
    if (!identifier || *identifier != identifier_) throw CloudError::of(CloudError::Code::badContainer);
}

std::optional<CloudAccountKeys> CloudContainer::account(std::string_view userRecordName) const {
    if (!CloudIdentity::isUserRecordName(userRecordName)) return std::nullopt;
    // Not there, or not readable now: no account to go by.
    const auto text = root_.read(Layout::account(userRecordName), kSmallFileLimit);
    const auto document = text ? parsed(*text) : std::nullopt;
    if (!document) return std::nullopt;
    CloudAccountKeys keys;
    const auto signing = base64Of(*document, "signingKey");
    const auto agreement = base64Of(*document, "agreementKey");
    const auto signature = base64Of(*document, "signature");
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
    makeFolder(Layout::parent(path), nullptr);
    // An account file that does not verify (damaged, or planted) is replaced by the true one; a
    // folder there is moved aside first, since nothing can replace it.
    const auto there = root_.status(path);
    if (there.is(CloudEntryStatus::Kind::failed)) throw cloudError(there.error, folder_);
    if (there.is(CloudEntryStatus::Kind::folder)) moveAside(path, "it is not this account's file");
    const auto text = accountText(identity.keys(), identity.sign(accountMessage(identity.keys())));
    if (auto error = root_.write(path, text, kFileMode, true)) throw cloudError(error, folder_);
}

std::optional<std::string> CloudContainer::loadKey(const CloudZoneID& zone, std::string_view keyID,
                                                   const CloudIdentity& identity, double* created) const {
    if (!isKeyID(keyID)) return std::nullopt;
    // Not there, or not readable now: no key to go by yet.
    const auto text = root_.read(Layout::keyFile(zone, keyID, identity.userRecordName()), kSmallFileLimit);
    const auto envelope = text ? parsed(*text) : std::nullopt;
    const auto body = envelope ? base64Of(*envelope, "body") : std::nullopt;
    const auto signature = envelope ? base64Of(*envelope, "signature") : std::nullopt;
    if (!body || !signature) return std::nullopt;
    // Only the owner hands out the zone's keys.
    const auto owner = zone.ownerName == identity.userRecordName() ? std::optional(identity.keys()) : account(zone.ownerName);
    if (!owner || !CloudCrypto::verify(owner->signingPublicKey, signedKeyMessage(*body), *signature)) {
        logger().warning("ignored a zone key of " + zone.ownerName + "/" + zone.zoneName + " that the owner did not sign");
        return std::nullopt;
    }
    const auto document = parsed(*body);
    if (!document) return std::nullopt;
    const std::string* container = textOf(*document, "container");
    const std::string* zoneOwner = textOf(*document, "zoneOwner");
    const std::string* zoneName = textOf(*document, "zoneName");
    const std::string* id = textOf(*document, "keyID");
    const std::string* recipient = textOf(*document, "recipient");
    const auto encapsulated = base64Of(*document, "encapsulatedKey");
    const auto wrapped = base64Of(*document, "wrappedKey");
    if (!container || *container != identifier_ || !zoneOwner || *zoneOwner != zone.ownerName || !zoneName ||
        *zoneName != zone.zoneName || !id || *id != keyID || !recipient || *recipient != identity.userRecordName() ||
        !encapsulated || !wrapped) {
        return std::nullopt;
    }
    auto key = identity.unwrap(*encapsulated, *wrapped, wrapContext(identifier_, zone, keyID, *recipient));
    // The id is the key's hash: every wrapping of one id holds one key. The
    // owner signed this one for this account: it not opening is no wait for
    // a file still arriving, but keys of this identity other than the account's.
    if (!key || key->size() != CloudCrypto::zoneKeySize || keyIDOf(*key) != keyID) {
        throw CloudError(CloudError::Code::notAuthenticated,
                         "This account's keys cannot open the key of " + zone.ownerName + "/" + zone.zoneName +
                             " in the sync folder, so nothing of it syncs here. Import the account again with "
                             "vyre-cloud account import FILE --replace, from an export made on a machine where "
                             "sync works.");
    }
    if (created) {
        const JSONValue* value = (*document)["created"];
        *created = value ? value->doubleValue().value_or(0) : 0;
    }
    return key;
}

std::optional<std::string> CloudContainer::readingKey(const CloudZoneID& zone, std::string_view keyID,
                                                      const CloudIdentity& identity) const {
    {
        std::lock_guard lock(mutex_);
        const auto found = keys_.find({zone, std::string(keyID), keyHolder(identity)});
        if (found != keys_.end()) return found->second;
    }
    auto key = loadKey(zone, keyID, identity, nullptr);
    if (key) {
        std::lock_guard lock(mutex_);
        keys_[{zone, std::string(keyID), keyHolder(identity)}] = *key;
    }
    return key;
}

CloudContainer::ZoneKey CloudContainer::writingKey(const CloudZoneID& zone, const CloudIdentity& identity) const {
    auto keys = readableKeys(zone, identity, nullptr);
    if (!keys.empty()) {
        std::lock_guard lock(mutex_);
        keys_[{zone, keys.back().keyID, keyHolder(identity)}] = keys.back().key;
        return keys.back();
    }
    if (zone.ownerName != identity.userRecordName()) throw CloudError(CloudError::Code::permissionFailure, "Only the owner of a zone makes and hands out its keys.");

    ZoneKey made;
    made.key = CloudCrypto::randomBytes(CloudCrypto::zoneKeySize);
    made.keyID = keyIDOf(made.key);
    writeKey(zone, made, Date::now().timeIntervalSinceReferenceDate, identity.keys(), identity);
    std::lock_guard lock(mutex_);
    keys_[{zone, made.keyID, keyHolder(identity)}] = made.key;
    return made;
}

void CloudContainer::writeKey(const CloudZoneID& zone, const ZoneKey& key, double created,
                              const CloudAccountKeys& recipient, const CloudIdentity& owner) const {
    const auto wrapped = CloudCrypto::wrap(recipient.agreementPublicKey, key.key,
                                           wrapContext(identifier_, zone, key.keyID, recipient.userRecordName));
    if (!wrapped) throw CloudError::of(CloudError::Code::internalError);
    JSONWriter body;
    body.beginObject()
        .member("format", kFormat)
        .member("container", identifier_)
        .member("zoneOwner", zone.ownerName)
        .member("zoneName", zone.zoneName)
        .member("keyID", key.keyID)
        .member("recipient", recipient.userRecordName)
        .member("created", created)
        .member("encapsulatedKey", base64Encoded(wrapped->encapsulatedKey))
        .member("wrappedKey", base64Encoded(wrapped->ciphertext))
        .endObject();
    const std::string bodyText = body.finish();
    JSONWriter envelope;
    envelope.beginObject()
        .member("format", kFormat)
        .member("body", base64Encoded(bodyText))
        .member("signature", base64Encoded(owner.sign(signedKeyMessage(bodyText))))
        .endObject();
    const auto file = Layout::keyFile(zone, key.keyID, recipient.userRecordName);
    makeFolder(Layout::parent(file), nullptr);
    const std::string text = envelope.finish();
    auto error = root_.write(file, text, kFileMode, false);
    // A key once wrapped for a recipient stays as it is; anything else there is no key.
    if (error.code == EEXIST) {
        const auto there = root_.status(file);
        if (there.is(CloudEntryStatus::Kind::failed)) throw cloudError(there.error, folder_);
        if (there.is(CloudEntryStatus::Kind::file)) return;
        moveAside(file, "it is not a zone key");
        error = root_.write(file, text, kFileMode, false);
    }
    if (error && error.code != EEXIST) throw cloudError(error, folder_);
}

std::vector<CloudContainer::ZoneKey> CloudContainer::readableKeys(const CloudZoneID& zone,
                                                                  const CloudIdentity& identity,
                                                                  double* newestCreated) const {
    const auto ids = folders(Layout::keys(zone));
    std::vector<std::pair<std::pair<double, std::string>, ZoneKey>> found;
    for (const auto& id : ids) {
        double created = 0;
        if (auto key = loadKey(zone, id, identity, &created)) found.push_back({{created, id}, ZoneKey{id, *key}});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (newestCreated) *newestCreated = found.empty() ? 0 : found.back().first.first;
    std::vector<ZoneKey> keys;
    for (auto& [order, key] : found) keys.push_back(std::move(key));
    return keys;
}

void CloudContainer::shareZoneKeys(const CloudZoneID& zone, const CloudAccountKeys& recipient,
                                   const CloudIdentity& owner) const {
    if (zone.ownerName != owner.userRecordName()) throw CloudError(CloudError::Code::permissionFailure, "Only the owner of a zone makes and hands out its keys.");
    double newest = 0;
    const auto keys = readableKeys(zone, owner, &newest);
    if (keys.empty()) throw CloudError::of(CloudError::Code::zoneNotFound);
    // Every key, so the recipient reads the zone from its first batch.
    for (const auto& key : keys) {
        double created = 0;
        loadKey(zone, key.keyID, owner, &created);
        writeKey(zone, key, created, recipient, owner);
    }
}

CloudContainer::ZoneKey CloudContainer::rotateZoneKey(const CloudZoneID& zone,
                                                      const std::vector<CloudAccountKeys>& recipients,
                                                      const CloudIdentity& owner) const {
    if (zone.ownerName != owner.userRecordName()) throw CloudError(CloudError::Code::permissionFailure, "Only the owner of a zone makes and hands out its keys.");
    double newest = 0;
    readableKeys(zone, owner, &newest);
    ZoneKey made;
    made.key = CloudCrypto::randomBytes(CloudCrypto::zoneKeySize);
    made.keyID = keyIDOf(made.key);
    // Newer than every key before it, whatever the clocks of the machines that made them.
    const double created = std::max(Date::now().timeIntervalSinceReferenceDate, newest + 0.001);
    writeKey(zone, made, created, owner.keys(), owner);
    for (const auto& recipient : recipients) {
        if (recipient.userRecordName != owner.userRecordName()) writeKey(zone, made, created, recipient, owner);
    }
    std::lock_guard lock(mutex_);
    keys_[{zone, made.keyID, keyHolder(owner)}] = made.key;
    return made;
}

bool CloudContainer::zoneExists(const CloudZoneID& zone) const {
    if (!CloudIdentity::isUserRecordName(zone.ownerName) || !CloudZoneID::isZoneName(zone.zoneName)) return false;
    return root_.probe(Layout::zone(zone), false) == 0;
}

std::vector<CloudZoneID> CloudContainer::zones(std::string_view ownerName) const {
    std::vector<CloudZoneID> found;
    if (!CloudIdentity::isUserRecordName(ownerName)) return found;
    for (auto& entry : folders(Layout::zones(ownerName))) {
        if (CloudZoneID::isZoneName(entry)) found.push_back({std::string(ownerName), std::move(entry)});
    }
    std::sort(found.begin(), found.end());
    return found;
}

CloudZoneFold CloudContainer::fold(const CloudZoneID& zone, const CloudIdentity& identity,
                                   std::vector<CloudJournalStop>* stops) const {
    CloudZoneFold fold;
    fold.setKeepsFields(false);
    const auto keys = [&](std::string_view keyID) { return readingKey(zone, keyID, identity); };
    // Whether a batch was taken; an account but the owner only until what the fold keeps of it passes the bound.
    const auto take = [&](const CloudJournalID& journal) {
        const bool other = journal.author != zone.ownerName;
        CloudJournalCursor cursor;
        for (;;) {
            if (other && fold.keptBytes(zone, journal.author) > maximumKeptBytesPerAccount) break;
            auto read = this->read(journal, cursor, keys);
            // What was read before a read error stands: the journal as it was a moment before.
            for (const auto& batch : read.batches) fold.add(batch);
            if (stops && read.stop) stops->push_back(std::move(*read.stop));
            if (read.batches.empty() || read.cursor.frozen || read.blocked) break;
            cursor = read.cursor;
        }
        return cursor.sequence > 0;
    };
    // The owner's journals first: their shares say whose others count, and what of them can.
    for (const auto& journal : journalsToRead(zone, zone.ownerName, {}, maximumJournalsPerAccount)) take(journal);
    fold.ownersComplete();
    for (const auto& author : fold.participants(zone)) {
        std::size_t verified = 0;
        bool capped = false;
        for (const auto& journal : journalsToRead(zone, author, {}, maximumJournalsPerAccount)) {
            if (verified >= maximumJournalsPerAccount || fold.keptBytes(zone, author) > maximumKeptBytesPerAccount) {
                capped = true;
                break;
            }
            if (take(journal)) ++verified;
        }
        capped = capped || fold.keptBytes(zone, author) > maximumKeptBytesPerAccount;
        std::lock_guard lock(mutex_);
        if (capped && reported_.insert("capped\n" + zone.ownerName + "/" + zone.zoneName + "\n" + author).second) {
            logger().warning("the account " + author + " wrote more to " + zone.ownerName + "/" + zone.zoneName +
                             " than a reader keeps of one account: its further batches are not read");
        }
    }
    return fold;
}

std::vector<std::string> CloudContainer::folders(const std::string& folder) const {
    std::vector<std::string> found;
    auto listed = root_.list(folder);
    if (!listed) {
        // Nothing there, or something that is no folder where one belongs: nothing to read.
        if (listed.error().isNotAFolder()) return found;
        throw cloudError(listed.error(), folder_);
    }
    for (auto& entry : *listed) {
        if (entry.kind == CloudEntryKind::folder) found.push_back(std::move(entry.name));
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> CloudContainer::authors(const CloudZoneID& zone) const {
    auto found = folders(Layout::journals(zone));
    std::erase_if(found, [](const std::string& name) { return !CloudIdentity::isUserRecordName(name); });
    return found;
}

std::vector<CloudJournalID> CloudContainer::journals(const CloudZoneID& zone, std::string_view author) const {
    std::vector<CloudJournalID> found;
    if (!CloudIdentity::isUserRecordName(author)) return found;
    for (auto& device : folders(Layout::author(zone, author))) {
        if (CloudDevice::isDeviceID(device)) found.push_back({zone, std::string(author), std::move(device)});
    }
    return found;
}

std::vector<std::string> CloudContainer::batchNames(const std::string& folder) const {
    std::vector<std::string> names;
    auto listed = root_.list(folder);
    if (!listed) {
        if (listed.error().isNotAFolder()) return names;
        throw cloudError(listed.error(), folder_);
    }
    for (auto& entry : *listed) names.push_back(std::move(entry.name));
    return names;
}

std::vector<CloudJournalID> CloudContainer::journals(const CloudZoneID& zone) const {
    std::vector<CloudJournalID> found;
    for (const auto& author : authors(zone)) {
        auto more = journals(zone, author);
        found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return found;
}

std::vector<CloudJournalID> CloudContainer::journalsToRead(const CloudZoneID& zone, std::string_view author,
                                                           const std::map<CloudJournalID, CloudJournalCursor>& taken,
                                                           std::size_t bound) const {
    auto found = journals(zone, author);
    // No more first batches failed here than the bound: nothing to leave out, nothing to look at.
    const std::string first = "/" + CloudBatchFile::fileName(1);
    const std::string folder = Layout::author(zone, author) + "/";
    std::size_t failed = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto it = failures_.lower_bound(folder); it != failures_.end() && it->first.starts_with(folder); ++it) {
            failed += it->first.ends_with(first);
        }
    }
    if (failed <= bound) return found;
    std::size_t known = 0;
    std::size_t leftOut = 0;
    std::vector<CloudJournalID> chosen;
    chosen.reserve(found.size());
    for (auto& journal : found) {
        const auto cursor = taken.find(journal);
        const bool none = cursor == taken.end() || (cursor->second.sequence == 0 && !cursor->second.frozen);
        if (none && failsAsBefore(Layout::batch(journal, 1)) && ++known > bound) {
            ++leftOut;
            continue;
        }
        chosen.push_back(std::move(journal));
    }
    if (leftOut > 0) {
        std::lock_guard lock(mutex_);
        if (reported_.insert("left out\n" + zone.ownerName + "/" + zone.zoneName + "\n" + std::string(author)).second) {
            logger().warning("left out " + std::to_string(leftOut) + " journals of " + std::string(author) + " in " +
                             zone.ownerName + "/" + zone.zoneName + " that hold only what does not verify: more than " +
                             std::to_string(bound) + " of one account are not looked at");
        }
    }
    return chosen;
}

std::optional<CloudContainer::Failure> CloudContainer::rememberedFailure(
    const std::string& file, const std::optional<CloudFileIdentity>& identity) const {
    if (!identity) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto found = failures_.find(file);
    if (found == failures_.end()) return std::nullopt;
    if (found->second.identity != *identity) {
        failures_.erase(found);  // changed since: read again
        return std::nullopt;
    }
    return found->second;
}

void CloudContainer::rememberFailure(const std::string& file, const std::optional<CloudFileIdentity>& identity,
                                     const CloudJournalStop& stop) const {
    // A verdict on a file changed within the clock's tick may be on what a change in that tick replaced.
    if (!identity || !isSettled(*identity)) return;
    std::lock_guard lock(mutex_);
    if (failures_.size() >= kRememberedFailures && !failures_.contains(file)) return;
    failures_[file] = Failure{*identity, stop.reason, stop.detail, stop.content};
}

bool CloudContainer::failsAsBefore(const std::string& file) const {
    // A look that fails says nothing: reading it says what is wrong.
    return rememberedFailure(file, root_.status(file).fileIdentity()).has_value();
}

bool CloudContainer::hasBatchAfter(const CloudJournalID& journal, const CloudJournalCursor& from) const {
    if (from.frozen) return false;
    return root_.status(Layout::batch(journal, from.sequence + 1)).isThere() ||
           batchBeyond(journal, from.sequence + 1).has_value();
}

std::optional<std::int64_t> CloudContainer::batchBeyond(const CloudJournalID& journal, std::int64_t missing,
                                                        std::optional<CloudFileIdentity> folderIdentity) const {
    // Junk at later names is no evidence: only a file its author signed for its place is. A few are checked,
    // the lowest first (a deletion leaves the batches after it), each once while the folder stays as it is.
    constexpr std::size_t kChecked = 4;
    const std::string folder = Layout::journal(journal);
    std::optional<CloudFileIdentity> identity = std::move(folderIdentity);
    if (!identity) {
        // Not there, no folder, or not reachable now: nothing to say of it.
        const auto status = root_.status(folder);
        if (status.is(CloudEntryStatus::Kind::folder)) identity = status.identity;
    }
    if (!identity) return std::nullopt;
    std::optional<Listed> listed;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = listed_.find(folder); found != listed_.end() && found->second.folder == *identity) {
            // At a journal's end, as every look but the first finds it, nothing lies beyond.
            if (found->second.names.empty() || found->second.names.back() <= missing) return std::nullopt;
            listed = found->second;
        }
    }
    if (!listed) {
        listed = Listed{*identity, {}, {}};
        const auto entries = root_.list(folder);
        if (!entries) return std::nullopt;
        for (const auto& entry : *entries) {
            const auto sequence = CloudBatchFile::sequenceOfFileName(entry.name);
            if (sequence && entry.kind == CloudEntryKind::file) listed->names.push_back(*sequence);
        }
        std::sort(listed->names.begin(), listed->names.end());
    }
    std::optional<std::int64_t> beyond;
    std::size_t checked = 0;
    for (auto at = std::upper_bound(listed->names.begin(), listed->names.end(), missing);
         at != listed->names.end() && checked < kChecked && !beyond; ++at, ++checked) {
        auto verdict = listed->batches.find(*at);
        if (verdict == listed->batches.end()) {
            CloudBatchHeader expected;
            expected.container = identifier_;
            expected.journal = journal;
            expected.sequence = *at;
            const auto noKey = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
            bool batch = false;
            if (const auto bytes = root_.read(folder + "/" + CloudBatchFile::fileName(*at), CloudBatchFile::maximumSize)) {
                try {
                    CloudBatchFile::open(*bytes, expected, noKey);
                    batch = true;
                } catch (const CloudBatchError& error) {
                    // Checked up to its key, which is not asked for: its author signed it for this place.
                    batch = error.kind() == CloudBatchError::Kind::missingKey;
                }
            }
            verdict = listed->batches.emplace(*at, batch).first;
        }
        if (verdict->second) beyond = *at;
    }
    // Kept once the folder's time stamp is settled: a later change of the folder is a change of that stamp.
    if (isSettled(*identity)) {
        std::lock_guard lock(mutex_);
        listed_[folder] = std::move(*listed);
    }
    return beyond;
}

CloudJournalRead CloudContainer::read(const CloudJournalID& journal, const CloudJournalCursor& from,
                                      const CloudBatchFile::ZoneKeyLookup& zoneKey, std::size_t limit,
                                      std::size_t byteBudget) const {
    using Reason = CloudJournalStop::Reason;
    CloudJournalRead result{{}, from, std::nullopt};
    if (from.frozen) return result;
    const std::string folder = Layout::journal(journal);
    while (result.batches.size() < limit && result.bytes < byteBudget) {
        CloudJournalCursor& cursor = result.cursor;
        const std::string name = folder + "/" + CloudBatchFile::fileName(cursor.sequence + 1);
        const std::filesystem::path path = root_.path(name);
        const auto stopHere = [&](Reason reason, std::string detail, std::string_view bytes) {
            result.stop = CloudJournalStop{journal, path, cursor.sequence + 1, reason, std::move(detail),
                                           CloudCrypto::hex(CloudCrypto::sha256(bytes))};
        };
        // Missing: the journal's end, or a gap where a batch of it lies beyond.
        const auto missing = [&](std::optional<CloudFileIdentity> folderIdentity) {
            if (const auto beyond = batchBeyond(journal, cursor.sequence + 1, std::move(folderIdentity))) {
                result.blocked = true;
                stopHere(Reason::missing, "missing while batch " + std::to_string(*beyond) + " of its journal is there", "");
            }
        };
        // A file that failed here before, as it was then, stops the read again unread.
        auto status = root_.status(name);
        if (status.is(CloudEntryStatus::Kind::missing)) {
            // Of a journal folder that is gone, nothing is to be said.
            if (status.folder) missing(std::move(status.folder));
            break;
        }
        // Anything else that keeps it from being looked at: reading it says what is wrong.
        const auto identity = status.fileIdentity();
        if (auto known = rememberedFailure(name, identity)) {
            result.blocked = true;
            result.stop = CloudJournalStop{journal, path, cursor.sequence + 1, known->reason, std::move(known->detail),
                                           std::move(known->content)};
            break;
        }
        CloudBatchHeader expected;
        expected.container = identifier_;
        expected.journal = journal;
        expected.sequence = cursor.sequence + 1;
        // Read whole only when its first bytes may be that batch.
        std::optional<CloudBatchError> refused;
        std::size_t size = 0;
        const auto judge = [&](std::string_view head, std::size_t fileSize) {
            size = fileSize;
            try {
                CloudBatchFile::checkHead(head, fileSize, expected);
                return true;
            } catch (const CloudBatchError& error) {
                refused = error;
                return false;
            }
        };
        auto file = root_.read(name, CloudBatchFile::maximumSize, CloudBatchFile::headSize, judge);
        if (!file) {
            const auto& error = file.error();
            if (error.isMissing()) {
                missing(std::nullopt);  // gone since the look
                break;
            }
            result.blocked = true;
            const std::string message = std::generic_category().message(error.code);
            if (error.code == EFBIG) {
                stopHere(Reason::tooLarge, "larger than a batch may be", "");
                rememberFailure(name, identity, *result.stop);
            } else if (error.isNotAFile()) {
                // A folder, a link or a file where the other kind belongs: never a batch of ours.
                stopHere(Reason::notAFile, message, message);
            } else {
                // There but unreadable for now (a network file system away): not the journal's end.
                result.failure = path.string() + ": " + message;
                stopHere(Reason::readFailed, message, message);
                std::lock_guard lock(mutex_);
                if (reported_.insert(path.string() + "\n" + std::to_string(error.code)).second) {
                    logger().warning("cannot read " + *result.failure + "; it is read again later");
                }
            }
            break;
        }
        const std::string& bytes = *file;
        CloudBatch batch;
        try {
            if (refused) throw *refused;
            batch = CloudBatchFile::open(bytes, expected, zoneKey);
        } catch (const CloudBatchError& error) {
            result.blocked = true;
            // Refused from its head: what was read of it, and the size, stand for the file.
            const std::string content = refused ? bytes + '\0' + std::to_string(size) : std::string();
            const std::string_view read = refused ? std::string_view(content) : std::string_view(bytes);
            switch (error.kind()) {
                // Read again once the key arrived; said only when it stays away.
                case CloudBatchError::Kind::missingKey: stopHere(Reason::keyMissing, error.what(), read); break;
                case CloudBatchError::Kind::incomplete: stopHere(Reason::unreadable, error.what(), read); break;
                case CloudBatchError::Kind::unverifiable: stopHere(Reason::unverifiable, error.what(), read); break;
            }
            // What the file is, not what this reader holds yet: the same until the file changes.
            if (error.kind() != CloudBatchError::Kind::missingKey) rememberFailure(name, identity, *result.stop);
            break;
        } catch (const CloudError& error) {
            result.blocked = true;
            stopHere(Reason::unusableKey, error.what(), bytes);
            break;
        }
        if (batch.header.previous != cursor.hash) {
            logger().error("froze the journal " + root_.path(folder).string() + " at batch " + std::to_string(cursor.sequence) +
                           ": two different batches carry that sequence (one data folder copied to two machines?)");
            cursor.frozen = true;
            break;
        }
        result.bytes += bytes.size();
        cursor.sequence = batch.header.sequence;
        cursor.hash = batch.hash;
        result.batches.push_back(std::move(batch));
    }
    return result;
}

std::vector<CloudSealedBatch> CloudContainer::seal(const CloudJournalID& journal, const CloudJournalCursor& last,
                                                   const std::vector<CloudRecordEntry>& entries,
                                                   const CloudIdentity& identity) const {
    const ZoneKey key = writingKey(journal.zone, identity);
    std::vector<CloudSealedBatch> sealed;
    CloudJournalCursor cursor = last;
    std::size_t start = 0;
    do {
        // As many entries as keep the batch near its size goal (at least one).
        std::size_t end = start;
        std::size_t size = 0;
        while (end < entries.size() && (end == start || size < CloudBatchFile::entriesSizeGoal)) {
            size += entries[end].fields.size() + entries[end].recordName.size() + 128;
            ++end;
        }
        std::vector<CloudRecordEntry> part(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                           entries.begin() + static_cast<std::ptrdiff_t>(end));
        CloudBatchHeader header;
        header.container = identifier_;
        header.journal = journal;
        header.sequence = cursor.sequence + 1;
        header.previous = cursor.hash;
        header.keyID = key.keyID;
        auto file = CloudBatchFile::seal(header, part, key.key, identity);
        header.authorSigningKey = identity.keys().signingPublicKey;
        header.journal.author = identity.userRecordName();
        cursor = {header.sequence, file.hash, false};
        sealed.push_back({{std::move(header), std::move(part), std::move(file.hash)}, std::move(file.bytes)});
        start = end;
    } while (start < entries.size());
    return sealed;
}

std::vector<CloudBatch> CloudContainer::append(const CloudJournalID& journal, const CloudJournalCursor& last,
                                               const std::vector<CloudRecordEntry>& entries,
                                               const CloudIdentity& identity) const {
    std::vector<CloudBatch> written;
    for (auto& sealed : seal(journal, last, entries, identity)) {
        if (!writeBatch(journal, sealed.batch.header.sequence, sealed.bytes)) throw anotherMachineWrites();
        written.push_back(std::move(sealed.batch));
    }
    return written;
}

bool CloudContainer::writeBatch(const CloudJournalID& journal, std::int64_t sequence, std::string_view bytes,
                                std::vector<std::filesystem::path>* movedAside) const {
    makeFolder(Layout::journal(journal), movedAside);
    if (auto error = root_.write(Layout::batch(journal, sequence), bytes, kFileMode, false)) {
        if (error.code == EEXIST) return false;
        throw cloudError(error, folder_);
    }
    return true;
}

std::optional<std::string> CloudContainer::batchFile(const CloudJournalID& journal, std::int64_t sequence,
                                                     std::size_t limit) const {
    return fileIfThere(root_, Layout::batch(journal, sequence), limit);
}

std::map<std::int64_t, CloudEntryKind> CloudContainer::batchEntries(const CloudJournalID& journal) const {
    std::map<std::int64_t, CloudEntryKind> found;
    const auto folder = Layout::journal(journal);
    // A link on the way would list another folder as this journal's.
    if (!isPlainFolder(folder)) return found;
    auto listed = root_.list(folder);
    if (!listed) {
        if (listed.error().isNotAFolder()) return found;
        throw cloudError(listed.error(), folder_);
    }
    for (const auto& entry : *listed) {
        if (const auto sequence = CloudBatchFile::sequenceOfFileName(entry.name)) found[*sequence] = entry.kind;
    }
    return found;
}

std::filesystem::path CloudContainer::keyFile(const CloudZoneID& zone, std::string_view keyID,
                                              std::string_view recipient) const {
    return root_.path(Layout::keyFile(zone, keyID, recipient));
}

std::map<std::string, std::map<std::string, CloudEntryKind>> CloudContainer::keyEntries(const CloudZoneID& zone) const {
    std::map<std::string, std::map<std::string, CloudEntryKind>> found;
    const auto keys = Layout::keys(zone);
    if (!isPlainFolder(keys)) return found;
    for (const auto& id : folders(keys)) {
        if (!isKeyID(id)) continue;
        auto listed = root_.list(keys + "/" + id);
        if (!listed) {
            if (!listed.error().isNotAFolder()) throw cloudError(listed.error(), folder_);
            continue;
        }
        for (const auto& entry : *listed) {
            const std::string_view name = entry.name;
            if (!name.ends_with(".key")) continue;
            const auto recipient = name.substr(0, name.size() - 4);
            if (CloudIdentity::isUserRecordName(recipient)) found[id][std::string(recipient)] = entry.kind;
        }
    }
    return found;
}

std::optional<std::string> CloudContainer::ownersKeyFile(const CloudZoneID& zone, std::string_view keyID,
                                                         std::string_view recipient, const CloudIdentity& owner) const {
    if (zone.ownerName != owner.userRecordName()) return std::nullopt;
    auto text = fileIfThere(root_, Layout::keyFile(zone, keyID, recipient), kSmallFileLimit);
    if (!text) return std::nullopt;
    const auto envelope = parsed(*text);
    const auto body = envelope ? base64Of(*envelope, "body") : std::nullopt;
    const auto signature = envelope ? base64Of(*envelope, "signature") : std::nullopt;
    if (!body || !signature || !CloudCrypto::verify(owner.keys().signingPublicKey, signedKeyMessage(*body), *signature)) {
        return std::nullopt;
    }
    // Signed for this place, not copied from another.
    const auto document = parsed(*body);
    const std::string* container = document ? textOf(*document, "container") : nullptr;
    const std::string* zoneOwner = document ? textOf(*document, "zoneOwner") : nullptr;
    const std::string* zoneName = document ? textOf(*document, "zoneName") : nullptr;
    const std::string* id = document ? textOf(*document, "keyID") : nullptr;
    const std::string* to = document ? textOf(*document, "recipient") : nullptr;
    if (!container || *container != identifier_ || !zoneOwner || *zoneOwner != zone.ownerName || !zoneName ||
        *zoneName != zone.zoneName || !id || *id != keyID || !to || *to != recipient) {
        return std::nullopt;
    }
    return text;
}

bool CloudContainer::writeKeyFile(const CloudZoneID& zone, std::string_view keyID, std::string_view recipient,
                                  std::string_view bytes, std::vector<std::filesystem::path>* movedAside) const {
    const auto file = Layout::keyFile(zone, keyID, recipient);
    makeFolder(Layout::parent(file), movedAside);
    if (auto error = root_.write(file, bytes, kFileMode, false)) {
        if (error.code == EEXIST) return false;
        throw cloudError(error, folder_);
    }
    return true;
}

std::optional<std::filesystem::path> CloudContainer::moveAsideBatch(const CloudJournalID& journal, std::int64_t sequence,
                                                                    std::string_view why) const {
    return moveAside(Layout::batch(journal, sequence), why);
}

std::optional<std::filesystem::path> CloudContainer::moveAsideKeyFile(const CloudZoneID& zone, std::string_view keyID,
                                                                      std::string_view recipient,
                                                                      std::string_view why) const {
    return moveAside(Layout::keyFile(zone, keyID, recipient), why);
}

std::optional<std::filesystem::path> CloudContainer::moveAside(const std::string& name, std::string_view why) const {
    const std::string to = name + ".moved-aside-" + CloudCrypto::hex(CloudCrypto::randomBytes(4));
    if (auto error = root_.rename(name, to)) {
        if (error.isMissing()) return std::nullopt;  // gone meanwhile
        throw cloudError(error, folder_);
    }
    const auto moved = root_.path(to);
    logger().warning("moved " + root_.path(name).string() + " aside to " + moved.filename().string() + ": " +
                     std::string(why));
    return moved;
}

void CloudContainer::makeFolder(const std::string& folder, std::vector<std::filesystem::path>* movedAside) const {
    using Kind = CloudEntryStatus::Kind;
    // Never made here: a container folder that is not there, or holds no descriptor (an empty mount
    // point), is one not mounted (or not synced) yet.
    if (const int reach = root_.probe("", false); reach != 0) throw cloudError({reach, folder_.string()}, folder_);
    const auto descriptor = root_.status(descriptorFileName);
    if (descriptor.is(Kind::failed)) throw cloudError(descriptor.error, folder_);
    if (!descriptor.is(Kind::file)) throw cloudError({ENOENT, root_.path(descriptorFileName).string()}, folder_);
    std::string at;
    for (const auto& part : std::filesystem::path(folder)) {
        at = at.empty() ? part.string() : at + "/" + part.string();
        for (int attempt = 0;; ++attempt) {
            const auto there = root_.status(at);
            if (there.is(Kind::folder)) break;
            if (there.is(Kind::failed)) throw cloudError(there.error, folder_);
            // Something else came each time in between: a writer racing this one, no folder to use.
            if (attempt == 3) throw cloudError({ENOTDIR, root_.path(at).string()}, folder_);
            if (there.isThere()) {
                if (auto moved = moveAside(at, "it is not a folder"); moved && movedAside) movedAside->push_back(*moved);
            }
            // The folder above is one: this makes `at` alone.
            if (auto error = root_.makeFolders(at, kFolderMode)) throw cloudError(error, folder_);
        }
    }
}

bool CloudContainer::isPlainFolder(const std::string& folder) const {
    std::string at;
    for (const auto& part : std::filesystem::path(folder)) {
        at = at.empty() ? part.string() : at + "/" + part.string();
        const auto there = root_.status(at);
        if (there.is(CloudEntryStatus::Kind::failed)) throw cloudError(there.error, folder_);
        if (!there.is(CloudEntryStatus::Kind::folder)) return false;
    }
    return true;
}

CloudError CloudContainer::anotherMachineWrites() {
    return {CloudError::Code::internalError,
            "Another machine writes this device's sync journal: give each data folder its own device (remove "
            "cloud-device.json from the copy)."};
}

CloudJournalCursor CloudContainer::lastWritten(const CloudJournalID& journal, const CloudIdentity& identity) const {
    std::int64_t highest = 0;
    for (const auto& name : batchNames(Layout::journal(journal))) {
        highest = std::max(highest, CloudBatchFile::sequenceOfFileName(name).value_or(0));
    }
    if (highest == 0) return {};
    const auto file = root_.read(Layout::batch(journal, highest), CloudBatchFile::maximumSize);
    if (!file) throw cloudError(file.error(), folder_);
    const std::string& bytes = *file;
    CloudBatchHeader expected;
    expected.container = identifier_;
    expected.journal = journal;
    expected.sequence = highest;
    try {
        const auto batch = CloudBatchFile::open(
            bytes, expected, [&](std::string_view keyID) { return readingKey(journal.zone, keyID, identity); });
        return {highest, batch.hash, false};
    } catch (const CloudBatchError& error) {
        throw CloudError(CloudError::Code::internalError,
                         "This device's last sync batch cannot be read (" + std::string(error.what()) + ").");
    }
}

CloudJournalTail CloudContainer::settleJournal(const CloudJournalID& journal,
                                               const std::optional<CloudJournalCursor>& known,
                                               const CloudIdentity& identity, std::vector<std::string>* taken) const {
    const auto folder = Layout::journal(journal);
    const auto keys = [&](std::string_view keyID) { return readingKey(journal.zone, keyID, identity); };
    CloudJournalTail tail;
    tail.last = known.value_or(CloudJournalCursor{});
    // Nothing of this journal is there (a writer moves aside what lies in its folder's place).
    if (!isPlainFolder(folder)) return tail;
    struct Found {
        CloudBatch batch;
        std::string bytes;
    };
    // The batch of this device at `sequence`; nothing when nothing is there, or
    // (with `why` set) when what is there is not one.
    const auto batchAt = [&](std::int64_t sequence, std::string& why) -> std::optional<Found> {
        auto file = root_.read(Layout::batch(journal, sequence), CloudBatchFile::maximumSize);
        if (!file) {
            const auto& error = file.error();
            // ENOTDIR: the folder went away meanwhile, and with it what was to settle.
            if (error.isMissing() || error.code == ENOTDIR) return std::nullopt;
            if (error.code == EFBIG) {
                why = "larger than a batch may be";
            } else if (error.isNotAFile()) {
                why = "not a file: " + std::generic_category().message(error.code);
            } else {
                throw cloudError(error, folder_);
            }
            return std::nullopt;
        }
        std::string bytes = std::move(*file);
        CloudBatchHeader expected;
        expected.container = identifier_;
        expected.journal = journal;
        expected.sequence = sequence;
        try {
            auto batch = CloudBatchFile::open(bytes, expected, keys);
            return Found{std::move(batch), std::move(bytes)};
        } catch (const CloudBatchError& error) {
            // Signed by this device, with a key it cannot read: a copy of the data folder elsewhere wrote it.
            if (error.kind() == CloudBatchError::Kind::missingKey) throw anotherMachineWrites();
            why = error.what();
            return std::nullopt;
        }
    };
    const auto moveStray = [&](std::int64_t sequence, const std::string& why) {
        const auto moved = moveAside(Layout::batch(journal, sequence), "it is not a batch of this device (" + why + ")");
        if (moved) tail.movedAside.push_back(*moved);
    };

    if (known) {
        for (;;) {
            const std::int64_t next = tail.last.sequence + 1;
            std::string why;
            auto found = batchAt(next, why);
            if (!found) {
                if (!why.empty()) moveStray(next, why);
                break;
            }
            if (found->batch.header.previous != tail.last.hash) throw anotherMachineWrites();
            tail.last = {next, found->batch.hash, false};
            if (taken) taken->push_back(std::move(found->bytes));
        }
        return tail;
    }
    std::vector<std::int64_t> sequences;
    for (const auto& name : batchNames(folder)) {
        if (const auto sequence = CloudBatchFile::sequenceOfFileName(name)) sequences.push_back(*sequence);
    }
    std::sort(sequences.rbegin(), sequences.rend());
    for (const std::int64_t sequence : sequences) {
        std::string why;
        auto found = batchAt(sequence, why);
        if (found) {
            tail.last = {sequence, found->batch.hash, false};
            if (taken) taken->push_back(std::move(found->bytes));
            break;
        }
        if (!why.empty()) moveStray(sequence, why);
    }
    return tail;
}

}  // namespace vyre
