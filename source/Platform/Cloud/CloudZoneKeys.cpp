#include "Platform/Cloud/CloudZoneKeys.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "Platform/Cloud/Internal/CloudContainerFiles.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

namespace {

namespace Files = CloudContainerFiles;
using Layout = CloudContainerLayout;

constexpr std::string_view kZoneKeyDomain = "vyre-zone-key-v1";
constexpr std::string_view kZoneKeyIDDomain = "vyre-zone-key-id-v1";

std::string keyIDOf(std::string_view key) {
    std::string input(kZoneKeyIDDomain);
    input += '\0';
    input += key;
    return CloudCrypto::hex(CloudCrypto::sha256(input)).substr(0, 32);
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

CloudError ownerOnly() {
    return {CloudError::Code::permissionFailure, "Only the owner of a zone makes and hands out its keys."};
}

// A wrapping's signed envelope: its body, when the signature over it is `signer`'s.
std::optional<JSONValue> signedBody(std::string_view text, const std::string& signer) {
    const auto envelope = Files::signedEnvelopeOf(text);
    if (!envelope || !CloudCrypto::verify(signer, signedKeyMessage(envelope->body), envelope->signature)) return std::nullopt;
    return Files::parsed(envelope->body);
}

// Whether a wrapping's body was signed for this place: not copied from another.
bool isFor(const JSONValue& body, std::string_view container, const CloudZoneID& zone, std::string_view keyID,
           std::string_view recipient) {
    using Files::textOf;
    const std::string* inContainer = textOf(body, "container");
    const std::string* zoneOwner = textOf(body, "zoneOwner");
    const std::string* zoneName = textOf(body, "zoneName");
    const std::string* id = textOf(body, "keyID");
    const std::string* to = textOf(body, "recipient");
    return inContainer && *inContainer == container && zoneOwner && *zoneOwner == zone.ownerName && zoneName &&
           *zoneName == zone.zoneName && id && *id == keyID && to && *to == recipient;
}

}  // namespace

bool CloudZoneKeys::isKeyID(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

CloudZoneKeys::CloudZoneKeys(const CloudRoot& root, std::string identifier, const CloudFolderWriter& writer,
                             AccountLookup accounts)
    : root_(root), identifier_(std::move(identifier)), writer_(writer), accounts_(std::move(accounts)) {}

std::optional<std::string> CloudZoneKeys::loadKey(const CloudZoneID& zone, std::string_view keyID,
                                                  const CloudIdentity& identity, double* created) const {
    if (!isKeyID(keyID)) return std::nullopt;
    // Not there, or not readable now: no key to go by yet.
    const auto text = root_.read(Layout::keyFile(zone, keyID, identity.userRecordName()), Files::smallFileLimit);
    const auto envelope = text ? Files::signedEnvelopeOf(*text) : std::nullopt;
    if (!envelope) return std::nullopt;
    // Only the owner hands out the zone's keys.
    const auto owner = zone.ownerName == identity.userRecordName() ? std::optional(identity.keys()) : accounts_(zone.ownerName);
    if (!owner || !CloudCrypto::verify(owner->signingPublicKey, signedKeyMessage(envelope->body), envelope->signature)) {
        Files::logger().warning("ignored a zone key of " + zone.ownerName + "/" + zone.zoneName +
                                " that the owner did not sign");
        return std::nullopt;
    }
    const auto body = Files::parsed(envelope->body);
    if (!body) return std::nullopt;
    const auto encapsulated = Files::base64Of(*body, "encapsulatedKey");
    const auto wrapped = Files::base64Of(*body, "wrappedKey");
    if (!isFor(*body, identifier_, zone, keyID, identity.userRecordName()) || !encapsulated || !wrapped) {
        return std::nullopt;
    }
    auto key = identity.unwrap(*encapsulated, *wrapped, wrapContext(identifier_, zone, keyID, identity.userRecordName()));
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
        const JSONValue* value = (*body)["created"];
        *created = value ? value->doubleValue().value_or(0) : 0;
    }
    return key;
}

void CloudZoneKeys::keep(const CloudZoneID& zone, const CloudZoneKey& key, const CloudIdentity& identity) const {
    std::lock_guard lock(mutex_);
    kept_[{zone, key.keyID, keyHolder(identity)}] = key.key;
}

std::optional<std::string> CloudZoneKeys::readingKey(const CloudZoneID& zone, std::string_view keyID,
                                                     const CloudIdentity& identity) const {
    {
        std::lock_guard lock(mutex_);
        const auto found = kept_.find({zone, std::string(keyID), keyHolder(identity)});
        if (found != kept_.end()) return found->second;
    }
    auto key = loadKey(zone, keyID, identity, nullptr);
    if (key) keep(zone, {std::string(keyID), *key}, identity);
    return key;
}

CloudBatchFile::ZoneKeyLookup CloudZoneKeys::readingKeys(const CloudZoneID& zone, const CloudIdentity& identity) const {
    return [this, zone, &identity](std::string_view keyID) { return readingKey(zone, keyID, identity); };
}

CloudZoneKey CloudZoneKeys::writingKey(const CloudZoneID& zone, const CloudIdentity& identity) const {
    auto keys = readableKeys(zone, identity, nullptr);
    if (!keys.empty()) {
        keep(zone, keys.back(), identity);
        return keys.back();
    }
    if (zone.ownerName != identity.userRecordName()) throw ownerOnly();
    CloudZoneKey made;
    made.key = CloudCrypto::randomBytes(CloudCrypto::zoneKeySize);
    made.keyID = keyIDOf(made.key);
    writeKey(zone, made, Date::now().timeIntervalSinceReferenceDate, identity.keys(), identity);
    keep(zone, made, identity);
    return made;
}

void CloudZoneKeys::writeKey(const CloudZoneID& zone, const CloudZoneKey& key, double created,
                             const CloudAccountKeys& recipient, const CloudIdentity& owner) const {
    const auto wrapped = CloudCrypto::wrap(recipient.agreementPublicKey, key.key,
                                           wrapContext(identifier_, zone, key.keyID, recipient.userRecordName));
    if (!wrapped) throw CloudError::of(CloudError::Code::internalError);
    JSONWriter body;
    body.beginObject()
        .member("format", Files::format)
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
    const auto file = Layout::keyFile(zone, key.keyID, recipient.userRecordName);
    const std::string text = Files::signedEnvelope(bodyText, owner.sign(signedKeyMessage(bodyText)));
    if (writer_.writeNew(file, text)) return;
    // A key once wrapped for a recipient stays as it is; anything else there is no key.
    const auto there = root_.status(file);
    if (there.is(CloudEntryStatus::Kind::failed)) throw Files::cloudError(there.error, root_.folder());
    if (there.is(CloudEntryStatus::Kind::file)) return;
    writer_.moveAside(file, "it is not a zone key");
    writer_.writeNew(file, text);
}

std::vector<CloudZoneKey> CloudZoneKeys::readableKeys(const CloudZoneID& zone, const CloudIdentity& identity,
                                                      double* newestCreated) const {
    std::vector<std::pair<std::pair<double, std::string>, CloudZoneKey>> found;
    for (const auto& id : Files::folders(root_, Layout::keys(zone))) {
        double created = 0;
        if (auto key = loadKey(zone, id, identity, &created)) found.push_back({{created, id}, CloudZoneKey{id, *key}});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (newestCreated) *newestCreated = found.empty() ? 0 : found.back().first.first;
    std::vector<CloudZoneKey> keys;
    for (auto& [order, key] : found) keys.push_back(std::move(key));
    return keys;
}

void CloudZoneKeys::share(const CloudZoneID& zone, const CloudAccountKeys& recipient, const CloudIdentity& owner) const {
    if (zone.ownerName != owner.userRecordName()) throw ownerOnly();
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

CloudZoneKey CloudZoneKeys::rotate(const CloudZoneID& zone, const std::vector<CloudAccountKeys>& recipients,
                                   const CloudIdentity& owner) const {
    if (zone.ownerName != owner.userRecordName()) throw ownerOnly();
    double newest = 0;
    readableKeys(zone, owner, &newest);
    CloudZoneKey made;
    made.key = CloudCrypto::randomBytes(CloudCrypto::zoneKeySize);
    made.keyID = keyIDOf(made.key);
    // Newer than every key before it, whatever the clocks of the machines that made them.
    const double created = std::max(Date::now().timeIntervalSinceReferenceDate, newest + 0.001);
    writeKey(zone, made, created, owner.keys(), owner);
    for (const auto& recipient : recipients) {
        if (recipient.userRecordName != owner.userRecordName()) writeKey(zone, made, created, recipient, owner);
    }
    keep(zone, made, owner);
    return made;
}

std::map<std::string, std::map<std::string, CloudEntryKind>> CloudZoneKeys::entries(const CloudZoneID& zone) const {
    std::map<std::string, std::map<std::string, CloudEntryKind>> found;
    const auto keys = Layout::keys(zone);
    if (!writer_.isPlainFolder(keys)) return found;
    for (const auto& id : Files::folders(root_, keys)) {
        if (!isKeyID(id)) continue;
        auto listed = root_.list(Layout::below(keys, id));
        if (!listed) {
            if (!listed.error().isNotAFolder()) throw Files::cloudError(listed.error(), root_.folder());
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

std::optional<std::string> CloudZoneKeys::ownersFile(const CloudZoneID& zone, std::string_view keyID,
                                                     std::string_view recipient, const CloudIdentity& owner) const {
    if (zone.ownerName != owner.userRecordName()) return std::nullopt;
    auto text = Files::fileIfThere(root_, Layout::keyFile(zone, keyID, recipient), Files::smallFileLimit);
    if (!text) return std::nullopt;
    const auto body = signedBody(*text, owner.keys().signingPublicKey);
    if (!body || !isFor(*body, identifier_, zone, keyID, recipient)) return std::nullopt;
    return text;
}

bool CloudZoneKeys::writeFile(const CloudZoneID& zone, std::string_view keyID, std::string_view recipient,
                              std::string_view bytes, std::vector<std::filesystem::path>* movedAside) const {
    return writer_.writeNew(Layout::keyFile(zone, keyID, recipient), bytes, movedAside);
}

}  // namespace vyre
