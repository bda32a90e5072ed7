#include "Platform/Cloud/CloudJournalEnd.hpp"

#include "Platform/Cloud/CloudZoneKeys.hpp"

#include "Platform/Cloud/Internal/CloudContainerFiles.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

namespace {

namespace Files = CloudContainerFiles;

constexpr std::string_view kDomain = "vyre-journal-end-v1";

std::string signedMessage(std::string_view body) {
    std::string message(kDomain);
    message += '\0';
    message += body;
    return message;
}

}  // namespace

std::string CloudJournalEnd::text(std::string_view container, const CloudIdentity& author) const {
    JSONWriter body;
    body.beginObject()
        .member("format", Files::format)
        .member("container", std::string(container))
        .member("zoneOwner", journal.zone.ownerName)
        .member("zoneName", journal.zone.zoneName)
        .member("author", journal.author)
        .member("device", journal.device)
        .member("sequence", sequence)
        .member("hash", hash)
        .member("retired", retired)
        .memberIfPresent("zoneKey", zoneKey.empty() ? std::nullopt : std::optional(zoneKey))
        .member("signingKey", base64Encoded(author.keys().signingPublicKey))
        .endObject();
    const std::string bodyText = body.finish();
    return Files::signedEnvelope(bodyText, author.sign(signedMessage(bodyText)));
}

std::optional<CloudJournalEnd> CloudJournalEnd::parse(std::string_view text, std::string_view container,
                                                      const CloudJournalID& journal) {
    const auto envelope = Files::signedEnvelopeOf(text);
    const auto body = envelope ? Files::parsed(envelope->body) : std::nullopt;
    if (!body) return std::nullopt;
    // The author's name is the hash of the key that signed: nobody else can end its journal.
    const auto key = Files::base64Of(*body, "signingKey");
    if (!key || key->size() != CloudCrypto::signingPublicKeySize || CloudIdentity::userRecordName(*key) != journal.author ||
        !CloudCrypto::verify(*key, signedMessage(envelope->body), envelope->signature)) {
        return std::nullopt;
    }
    // Signed for this place, not copied from another journal.
    const auto is = [&](std::string_view name, std::string_view wanted) {
        const std::string* value = Files::textOf(*body, name);
        return value && *value == wanted;
    };
    if (!is("container", container) || !is("zoneOwner", journal.zone.ownerName) ||
        !is("zoneName", journal.zone.zoneName) || !is("author", journal.author) || !is("device", journal.device)) {
        return std::nullopt;
    }
    const JSONValue* sequence = (*body)["sequence"];
    const JSONValue* retired = (*body)["retired"];
    const std::string* hash = Files::textOf(*body, "hash");
    const auto last = sequence ? sequence->intValue() : std::nullopt;
    if (!last || *last < 0 || !hash || (*last == 0) != hash->empty()) {
        return std::nullopt;
    }
    // Absent from an earlier release's statement; when there, a key id.
    const JSONValue* keyValue = (*body)["zoneKey"];
    const std::string* zoneKey = Files::textOf(*body, "zoneKey");
    if (keyValue && (!zoneKey || !CloudZoneKeys::isKeyID(*zoneKey))) return std::nullopt;
    return CloudJournalEnd{journal, *last, *hash, retired ? retired->intValue().value_or(0) : 0,
                           zoneKey ? *zoneKey : std::string()};
}

}  // namespace vyre
