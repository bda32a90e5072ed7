#include "Platform/Cloud/CloudContainer.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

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

// Nothing at a folder's place, or something else there: no folder to read.
bool isNotAFolder(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// Something other than a file where a batch belongs (or other than a folder on its way).
bool isNotAFile(int error) { return error == EISDIR || error == ENODEV || error == ELOOP || error == ENOTDIR; }

// What a failing file operation of the container in `folder` means to the engine's callers.
CloudError cloudError(const std::system_error& error, const std::filesystem::path& folder) {
    using Code = CloudError::Code;
    const int code = error.code().value();
    if (code == ENOSPC || code == EDQUOT) return CloudError::of(Code::quotaExceeded, folder);
    if (code == EACCES || code == EPERM || code == EROFS) return CloudError::of(Code::permissionFailure, folder);
    if (isUnreachable(code)) return CloudError::of(Code::networkUnavailable, folder);
    return CloudError(Code::internalError, std::string("The sync folder could not be used: ") + error.what());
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
    : folder_(std::move(folder)), identifier_(std::move(identifier)), files_(std::move(files)) {}

std::filesystem::path CloudContainer::zoneFolder(const CloudZoneID& zone) const {
    return folder_ / "zones" / zone.ownerName / zone.zoneName;
}

std::filesystem::path CloudContainer::journalFolder(const CloudJournalID& journal) const {
    return zoneFolder(journal.zone) / "journals" / journal.author / journal.device;
}

CloudAccountStatus CloudContainer::status(const CloudIdentity* identity) const {
    if (!identity) return CloudAccountStatus::noAccount;
    const int reach = files_->probe(folder_, false);
    if (isUnreachable(reach)) return CloudAccountStatus::temporarilyUnavailable;
    if (reach == EACCES || reach == EPERM) return CloudAccountStatus::restricted;
    if (reach != 0) return CloudAccountStatus::couldNotDetermine;
    std::string descriptor;
    try {
        descriptor = files_->read(folder_ / descriptorFileName, kSmallFileLimit);
    } catch (const std::system_error& error) {
        // A folder whose descriptor has not arrived yet is not a container yet.
        if (error.code().value() == ENOENT) return CloudAccountStatus::temporarilyUnavailable;
        if (error.code().value() == EACCES) return CloudAccountStatus::restricted;
        return CloudAccountStatus::couldNotDetermine;
    }
    const auto document = parsed(descriptor);
    const std::string* identifier = document ? textOf(*document, "identifier") : nullptr;
    if (!identifier || *identifier != identifier_ || identity->containerIdentifier() != identifier_) {
        return CloudAccountStatus::couldNotDetermine;
    }
    switch (files_->probe(folder_, true)) {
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
    try {
        files_->makeFolders(folder_, kFolderMode);
        const auto path = folder_ / descriptorFileName;
        std::string existing;
        try {
            existing = files_->read(path, kSmallFileLimit);
        } catch (const std::system_error& error) {
            if (error.code().value() != ENOENT) throw;
            JSONWriter writer(JSONWriteOptions{.prettyPrinted = true});
            writer.beginObject().member("format", kFormat).member("identifier", identifier_).endObject();
            try {
                files_->write(path, writer.finish() + "\n", kFileMode, false);
            } catch (const std::system_error& raced) {
                if (raced.code().value() != EEXIST) throw;
            }
            existing = files_->read(path, kSmallFileLimit);
        }
        const auto document = parsed(existing);
        const std::string* identifier = document ? textOf(*document, "identifier") : nullptr;
        if (!identifier || *identifier != identifier_) throw CloudError::of(CloudError::Code::badContainer);
    } catch (const std::system_error& error) {
        throw cloudError(error, folder_);
    }
}

std::optional<CloudAccountKeys> CloudContainer::account(std::string_view userRecordName) const {
    if (!CloudIdentity::isUserRecordName(userRecordName)) return std::nullopt;
    std::string text;
    try {
        text = files_->read(folder_ / "accounts" / (std::string(userRecordName) + ".json"), kSmallFileLimit);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const auto document = parsed(text);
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
    const auto path = folder_ / "accounts" / (identity.userRecordName() + ".json");
    if (const auto existing = account(identity.userRecordName())) {
        if (*existing == identity.keys()) return;
        // Signed with the account's own key: the identity here is the one that is not the account's.
        throw CloudError(CloudError::Code::notAuthenticated,
                         "This machine's keys of the account " + identity.userRecordName() +
                             " are not the ones its file in the sync folder holds. Import the account again with "
                             "vyre-cloud account import FILE --replace, from an export made on a machine where "
                             "sync works.");
    }
    try {
        files_->makeFolders(path.parent_path(), kFolderMode);
        // An account file that does not verify (damaged, or planted) is replaced by the true one.
        files_->write(path, accountText(identity.keys(), identity.sign(accountMessage(identity.keys()))), kFileMode, true);
    } catch (const std::system_error& error) {
        throw cloudError(error, folder_);
    }
}

std::optional<std::string> CloudContainer::loadKey(const CloudZoneID& zone, std::string_view keyID,
                                                   const CloudIdentity& identity, double* created) const {
    if (!isKeyID(keyID)) return std::nullopt;
    std::string text;
    try {
        text = files_->read(zoneFolder(zone) / "keys" / std::string(keyID) / (identity.userRecordName() + ".key"),
                            kSmallFileLimit);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const auto envelope = parsed(text);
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
    try {
        const auto folder = zoneFolder(zone) / "keys" / key.keyID;
        files_->makeFolders(folder, kFolderMode);
        // A key once wrapped for a recipient stays as it is.
        files_->write(folder / (recipient.userRecordName + ".key"), envelope.finish(), kFileMode, false);
    } catch (const std::system_error& error) {
        if (error.code().value() != EEXIST) throw cloudError(error, folder_);
    }
}

std::vector<CloudContainer::ZoneKey> CloudContainer::readableKeys(const CloudZoneID& zone,
                                                                  const CloudIdentity& identity,
                                                                  double* newestCreated) const {
    std::vector<std::string> ids;
    try {
        for (auto& entry : files_->list(zoneFolder(zone) / "keys")) {
            if (entry.kind == CloudEntryKind::folder) ids.push_back(std::move(entry.name));
        }
    } catch (const std::system_error& error) {
        if (!isNotAFolder(error.code().value())) throw cloudError(error, folder_);
    }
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
    return files_->probe(zoneFolder(zone), false) == 0;
}

std::vector<CloudZoneID> CloudContainer::zones(std::string_view ownerName) const {
    std::vector<CloudZoneID> found;
    if (!CloudIdentity::isUserRecordName(ownerName)) return found;
    for (auto& entry : folders(folder_ / "zones" / std::string(ownerName))) {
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
    const auto take = [&](const CloudJournalID& journal) {
        CloudJournalCursor cursor;
        for (;;) {
            auto read = this->read(journal, cursor, keys);
            // What was read before a read error stands: the journal as it was a moment before.
            for (const auto& batch : read.batches) fold.add(batch);
            if (stops && read.stop) stops->push_back(std::move(*read.stop));
            if (read.batches.empty() || read.cursor.frozen || read.blocked) break;
            cursor = read.cursor;
        }
    };
    // The owner's journals first: their shares say whose others count.
    for (const auto& journal : journals(zone, zone.ownerName)) take(journal);
    for (const auto& author : fold.participants(zone)) {
        for (const auto& journal : journals(zone, author)) take(journal);
    }
    return fold;
}

std::vector<std::string> CloudContainer::folders(const std::filesystem::path& folder) const {
    std::vector<std::string> found;
    try {
        for (auto& entry : files_->list(folder)) {
            if (entry.kind == CloudEntryKind::folder) found.push_back(std::move(entry.name));
        }
    } catch (const std::system_error& error) {
        // Nothing there, or something that is no folder where one belongs: nothing to read.
        if (isNotAFolder(error.code().value())) return {};
        throw cloudError(error, folder_);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> CloudContainer::authors(const CloudZoneID& zone) const {
    auto found = folders(zoneFolder(zone) / "journals");
    std::erase_if(found, [](const std::string& name) { return !CloudIdentity::isUserRecordName(name); });
    return found;
}

std::vector<CloudJournalID> CloudContainer::journals(const CloudZoneID& zone, std::string_view author) const {
    std::vector<CloudJournalID> found;
    if (!CloudIdentity::isUserRecordName(author)) return found;
    for (auto& device : folders(zoneFolder(zone) / "journals" / std::string(author))) {
        if (CloudDevice::isDeviceID(device)) found.push_back({zone, std::string(author), std::move(device)});
    }
    return found;
}

std::vector<std::string> CloudContainer::batchNames(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    try {
        for (auto& entry : files_->list(folder)) names.push_back(std::move(entry.name));
    } catch (const std::system_error& error) {
        if (isNotAFolder(error.code().value())) return {};
        throw cloudError(error, folder_);
    }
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

bool CloudContainer::hasBatchAfter(const CloudJournalID& journal, const CloudJournalCursor& from) const {
    if (from.frozen) return false;
    const auto next = journalFolder(journal) / CloudBatchFile::fileName(from.sequence + 1);
    return files_->exists(next);
}

CloudJournalRead CloudContainer::read(const CloudJournalID& journal, const CloudJournalCursor& from,
                                      const CloudBatchFile::ZoneKeyLookup& zoneKey, std::size_t limit,
                                      std::size_t byteBudget) const {
    using Reason = CloudJournalStop::Reason;
    CloudJournalRead result{{}, from, std::nullopt};
    if (from.frozen) return result;
    const auto folder = journalFolder(journal);
    while (result.batches.size() < limit && result.bytes < byteBudget) {
        CloudJournalCursor& cursor = result.cursor;
        const auto path = folder / CloudBatchFile::fileName(cursor.sequence + 1);
        const auto stopHere = [&](Reason reason, std::string detail, std::string_view bytes) {
            result.stop = CloudJournalStop{journal, path, cursor.sequence + 1, reason, std::move(detail),
                                           CloudCrypto::hex(CloudCrypto::sha256(bytes))};
        };
        std::string bytes;
        try {
            bytes = files_->read(path, CloudBatchFile::maximumSize);
        } catch (const std::system_error& error) {
            const int code = error.code().value();
            // Missing: a gap or the journal's end.
            if (code == ENOENT) break;
            result.blocked = true;
            if (code == EFBIG) {
                stopHere(Reason::tooLarge, "larger than a batch may be", "");
            } else if (isNotAFile(code)) {
                // A folder, a link or a file where the other kind belongs: never a batch of ours.
                stopHere(Reason::notAFile, error.code().message(), error.code().message());
            } else {
                // There but unreadable for now (a network file system away): not the journal's end.
                result.failure = path.string() + ": " + error.code().message();
                stopHere(Reason::readFailed, error.code().message(), error.code().message());
                std::lock_guard lock(mutex_);
                if (reported_.insert(path.string() + "\n" + std::to_string(code)).second) {
                    logger().warning("cannot read " + *result.failure + "; it is read again later");
                }
            }
            break;
        }
        CloudBatchHeader expected;
        expected.container = identifier_;
        expected.journal = journal;
        expected.sequence = cursor.sequence + 1;
        CloudBatch batch;
        try {
            batch = CloudBatchFile::open(bytes, expected, zoneKey);
        } catch (const CloudBatchError& error) {
            result.blocked = true;
            switch (error.kind()) {
                case CloudBatchError::Kind::missingKey: break;  // read again once the key arrived
                case CloudBatchError::Kind::incomplete: stopHere(Reason::unreadable, error.what(), bytes); break;
                case CloudBatchError::Kind::unverifiable: stopHere(Reason::unverifiable, error.what(), bytes); break;
            }
            break;
        } catch (const CloudError& error) {
            result.blocked = true;
            stopHere(Reason::unusableKey, error.what(), bytes);
            break;
        }
        if (batch.header.previous != cursor.hash) {
            logger().error("froze the journal " + folder.string() + " at batch " + std::to_string(cursor.sequence) +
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

std::vector<CloudBatch> CloudContainer::append(const CloudJournalID& journal, const CloudJournalCursor& last,
                                               const std::vector<CloudRecordEntry>& entries,
                                               const CloudIdentity& identity) const {
    const ZoneKey key = writingKey(journal.zone, identity);
    const auto folder = journalFolder(journal);
    try {
        files_->makeFolders(folder, kFolderMode);
    } catch (const std::system_error& error) {
        throw cloudError(error, folder_);
    }
    std::vector<CloudBatch> written;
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
        auto sealed = CloudBatchFile::seal(header, part, key.key, identity);
        try {
            files_->write(folder / CloudBatchFile::fileName(header.sequence), sealed.bytes, kFileMode, false);
        } catch (const std::system_error& error) {
            if (error.code().value() == EEXIST) {
                throw CloudError(CloudError::Code::internalError,
                                 "Another machine writes this device's sync journal: give each data folder its own "
                                 "device (remove cloud-device.json from the copy).");
            }
            throw cloudError(error, folder_);
        }
        header.authorSigningKey = identity.keys().signingPublicKey;
        header.journal.author = identity.userRecordName();
        cursor = {header.sequence, sealed.hash, false};
        written.push_back({std::move(header), std::move(part), std::move(sealed.hash)});
        start = end;
    } while (start < entries.size());
    return written;
}

CloudJournalCursor CloudContainer::lastWritten(const CloudJournalID& journal, const CloudIdentity& identity) const {
    std::int64_t highest = 0;
    for (const auto& name : batchNames(journalFolder(journal))) {
        highest = std::max(highest, CloudBatchFile::sequenceOfFileName(name).value_or(0));
    }
    if (highest == 0) return {};
    std::string bytes;
    try {
        bytes = files_->read(journalFolder(journal) / CloudBatchFile::fileName(highest), CloudBatchFile::maximumSize);
    } catch (const std::system_error& error) {
        throw cloudError(error, folder_);
    }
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

namespace {

std::string anotherMachineWrites() {
    return "Another machine writes this device's sync journal: give each data folder its own device (remove "
           "cloud-device.json from the copy).";
}

}  // namespace

CloudJournalTail CloudContainer::settleJournal(const CloudJournalID& journal,
                                               const std::optional<CloudJournalCursor>& known,
                                               const CloudIdentity& identity) const {
    const auto folder = journalFolder(journal);
    const auto keys = [&](std::string_view keyID) { return readingKey(journal.zone, keyID, identity); };
    CloudJournalTail tail;
    // The batch of this device at `sequence`; nothing when no file is there, or
    // (with `why` set) when the file there is not one.
    const auto batchAt = [&](std::int64_t sequence, std::string& why) -> std::optional<CloudBatch> {
        std::string bytes;
        try {
            bytes = files_->read(folder / CloudBatchFile::fileName(sequence), CloudBatchFile::maximumSize);
        } catch (const std::system_error& error) {
            if (error.code().value() == ENOENT) return std::nullopt;
            if (error.code().value() != EFBIG) throw cloudError(error, folder_);
            why = "larger than a batch may be";
            return std::nullopt;
        }
        CloudBatchHeader expected;
        expected.container = identifier_;
        expected.journal = journal;
        expected.sequence = sequence;
        try {
            return CloudBatchFile::open(bytes, expected, keys);
        } catch (const CloudBatchError& error) {
            // Signed by this device, with a key it cannot read: a copy of the data folder elsewhere wrote it.
            if (error.kind() == CloudBatchError::Kind::missingKey) {
                throw CloudError(CloudError::Code::internalError, anotherMachineWrites());
            }
            why = error.what();
            return std::nullopt;
        }
    };
    const auto moveAside = [&](std::int64_t sequence, const std::string& why) {
        const auto from = folder / CloudBatchFile::fileName(sequence);
        const auto to = folder / (from.filename().string() + ".moved-aside-" +
                                  CloudCrypto::hex(CloudCrypto::randomBytes(4)));
        try {
            files_->rename(from, to);
        } catch (const std::system_error& error) {
            if (error.code().value() == ENOENT) return;  // gone meanwhile
            throw cloudError(error, folder_);
        }
        logger().warning("moved " + from.string() + " aside to " + to.filename().string() +
                         ": it is not a batch of this device (" + why + ")");
        tail.movedAside.push_back(to);
    };

    if (known) {
        tail.last = *known;
        for (;;) {
            const std::int64_t next = tail.last.sequence + 1;
            std::string why;
            const auto batch = batchAt(next, why);
            if (!batch) {
                if (!why.empty()) moveAside(next, why);
                break;
            }
            if (batch->header.previous != tail.last.hash) throw CloudError(CloudError::Code::internalError, anotherMachineWrites());
            tail.last = {next, batch->hash, false};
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
        const auto batch = batchAt(sequence, why);
        if (batch) {
            tail.last = {sequence, batch->hash, false};
            break;
        }
        if (!why.empty()) moveAside(sequence, why);
    }
    return tail;
}

}  // namespace vyre
