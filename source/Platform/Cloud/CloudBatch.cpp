#include "Platform/Cloud/CloudBatch.hpp"

#include <charconv>
#include <cstdio>

#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

namespace {

using Kind = CloudBatchError::Kind;

constexpr std::string_view kSignatureDomain = "vyre-batch-v1";
constexpr std::string_view kHashDomain = "vyre-batch-hash-v1";
constexpr std::size_t kMaximumNameSize = 256;

[[noreturn]] void refuse(Kind kind, std::string why) { throw CloudBatchError(kind, std::move(why)); }

std::string signedContent(std::string_view header, std::string_view ciphertext) {
    std::string content(kSignatureDomain);
    content += '\0';
    content += header;
    content += ciphertext;
    return content;
}

std::string hashOf(std::string_view header, std::string_view ciphertext) {
    std::string content(kHashDomain);
    content += '\0';
    content += header;
    content += ciphertext;
    return CloudCrypto::hex(CloudCrypto::sha256(content));
}

const std::string* text(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->stringValue() : nullptr;
}

std::string requiredText(const JSONValue& object, std::string_view key, Kind kind) {
    const std::string* value = text(object, key);
    if (!value) refuse(kind, "no \"" + std::string(key) + "\"");
    return *value;
}

std::string requiredBase64(const JSONValue& object, std::string_view key, Kind kind) {
    auto bytes = base64Decoded(requiredText(object, key, kind));
    if (!bytes) refuse(kind, "\"" + std::string(key) + "\" is not Base64");
    return std::move(*bytes);
}

std::int64_t requiredInteger(const JSONValue& object, std::string_view key, Kind kind) {
    const JSONValue* value = object[key];
    const auto number = value && value->kind() == JSONValue::Kind::integer ? value->intValue() : std::nullopt;
    if (!number) refuse(kind, "no integer \"" + std::string(key) + "\"");
    return *number;
}

std::string encodeHeader(const CloudBatchHeader& header, std::string_view nonce) {
    JSONWriter writer(JSONWriteOptions{.withoutEscapingSlashes = true});
    writer.beginObject()
        .member("format", CloudBatchFile::format)
        .member("container", header.container)
        .member("zoneOwner", header.journal.zone.ownerName)
        .member("zoneName", header.journal.zone.zoneName)
        .member("author", header.journal.author)
        .member("authorKey", base64Encoded(header.authorSigningKey))
        .member("device", header.journal.device)
        .member("sequence", header.sequence)
        .member("previous", header.previous)
        .member("keyID", header.keyID)
        .member("nonce", base64Encoded(nonce))
        .endObject();
    return writer.finish();
}

bool isShortText(std::string_view text) { return !text.empty() && text.size() <= kMaximumNameSize; }

}  // namespace

bool CloudZoneID::isZoneName(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.front() == '.') return false;
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

namespace CloudBatchFile {

std::string fileName(std::int64_t sequence) {
    char name[32];
    std::snprintf(name, sizeof name, "%016lld.batch", static_cast<long long>(sequence));
    return name;
}

std::optional<std::int64_t> sequenceOfFileName(std::string_view name) {
    constexpr std::string_view suffix = ".batch";
    if (name.size() != 16 + suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    std::int64_t sequence = 0;
    const char* end = name.data() + 16;
    const auto [stop, error] = std::from_chars(name.data(), end, sequence);
    if (error != std::errc() || stop != end || sequence < 1) return std::nullopt;
    for (const char* c = name.data(); c != end; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
    }
    return sequence;
}

std::string encodeEntries(const std::vector<CloudRecordEntry>& entries) {
    std::string text = "{\"entries\":[";
    bool first = true;
    for (const auto& entry : entries) {
        JSONWriter writer(JSONWriteOptions{.withoutEscapingSlashes = true});
        writer.beginObject()
            .member("kind", entry.kind == CloudRecordEntry::Kind::save ? "save" : "delete")
            .member("recordType", entry.recordType)
            .member("recordName", entry.recordName)
            .memberIfPresent("parent", entry.parentRecordName)
            .member("lamport", entry.lamport)
            .memberIfPresent("movedTo", entry.kind == CloudRecordEntry::Kind::deletion ? entry.movedTo : std::nullopt)
            .endObject();
        std::string head = writer.finish();
        if (!first) text += ',';
        first = false;
        if (entry.kind == CloudRecordEntry::Kind::save) {
            // The fields are the caller's JSON object text, placed as they are.
            head.pop_back();
            text += head;
            text += ",\"fields\":";
            text += entry.fields;
            text += '}';
        } else {
            text += head;
        }
    }
    text += "]}";
    return text;
}

std::vector<CloudRecordEntry> decodeEntries(std::string_view plaintext) {
    JSONValue document;
    try {
        document = JSONValue::parse(plaintext);
    } catch (const JSONParseError& error) {
        refuse(Kind::unverifiable, std::string("entries are not JSON: ") + error.what());
    }
    const JSONValue* list = document["entries"];
    const JSONArray* elements = list ? list->arrayValue() : nullptr;
    if (!elements) refuse(Kind::unverifiable, "no entries");
    if (elements->size() > maximumEntryCount) refuse(Kind::unverifiable, "too many entries");
    std::vector<CloudRecordEntry> entries;
    entries.reserve(elements->size());
    for (const JSONValue& element : *elements) {
        if (!element.objectValue()) refuse(Kind::unverifiable, "an entry is not an object");
        CloudRecordEntry entry;
        const std::string kind = requiredText(element, "kind", Kind::unverifiable);
        if (kind == "save") {
            entry.kind = CloudRecordEntry::Kind::save;
        } else if (kind == "delete") {
            entry.kind = CloudRecordEntry::Kind::deletion;
        } else {
            refuse(Kind::unverifiable, "an entry of an unknown kind");
        }
        entry.recordType = requiredText(element, "recordType", Kind::unverifiable);
        entry.recordName = requiredText(element, "recordName", Kind::unverifiable);
        if (!isShortText(entry.recordType) || !isShortText(entry.recordName)) {
            refuse(Kind::unverifiable, "an entry's names are empty or too long");
        }
        if (const JSONValue* parent = element["parent"]; parent && !parent->isNull()) {
            if (!parent->stringValue() || !isShortText(*parent->stringValue())) {
                refuse(Kind::unverifiable, "an entry's parent is not a record name");
            }
            entry.parentRecordName = *parent->stringValue();
        }
        entry.lamport = requiredInteger(element, "lamport", Kind::unverifiable);
        if (entry.lamport < 1 || entry.lamport > maximumStamp) refuse(Kind::unverifiable, "a stamp out of range");
        if (entry.kind == CloudRecordEntry::Kind::save) {
            const JSONValue* fields = element["fields"];
            if (!fields || !fields->objectValue()) refuse(Kind::unverifiable, "a save without fields");
            entry.fields = fields->jsonString();
        } else if (const JSONValue* movedTo = element["movedTo"]; movedTo && !movedTo->isNull()) {
            if (!movedTo->stringValue() || !CloudZoneID::isZoneName(*movedTo->stringValue())) {
                refuse(Kind::unverifiable, "a deletion moved to what is not a zone");
            }
            entry.movedTo = *movedTo->stringValue();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Sealed seal(CloudBatchHeader header, const std::vector<CloudRecordEntry>& entries, std::string_view zoneKey,
            const CloudIdentity& author) {
    header.authorSigningKey = author.keys().signingPublicKey;
    header.journal.author = author.userRecordName();
    const std::string nonce = CloudCrypto::randomBytes(CloudCrypto::nonceSize);
    const std::string headerBytes = encodeHeader(header, nonce);
    const std::string ciphertext = CloudCrypto::seal(zoneKey, nonce, encodeEntries(entries), headerBytes);
    const std::string signature = author.sign(signedContent(headerBytes, ciphertext));
    JSONWriter writer(JSONWriteOptions{.withoutEscapingSlashes = true});
    writer.beginObject()
        .member("format", format)
        .member("header", base64Encoded(headerBytes))
        .member("ciphertext", base64Encoded(ciphertext))
        .member("signature", base64Encoded(signature))
        .endObject();
    return {writer.finish(), hashOf(headerBytes, ciphertext)};
}

CloudBatch open(std::string_view bytes, const CloudBatchHeader& expected, const ZoneKeyLookup& zoneKey) {
    if (bytes.size() > maximumSize) refuse(Kind::unverifiable, "larger than a batch may be");
    // A file that is not whole JSON yet may still be arriving.
    JSONValue envelope;
    try {
        envelope = JSONValue::parse(bytes);
    } catch (const JSONParseError&) {
        refuse(Kind::incomplete, "not a whole batch file");
    }
    if (!envelope.objectValue()) refuse(Kind::unverifiable, "not a JSON object");
    if (requiredInteger(envelope, "format", Kind::unverifiable) != format) refuse(Kind::unverifiable, "another format");
    const std::string headerBytes = requiredBase64(envelope, "header", Kind::unverifiable);
    const std::string ciphertext = requiredBase64(envelope, "ciphertext", Kind::unverifiable);
    const std::string signature = requiredBase64(envelope, "signature", Kind::unverifiable);

    JSONValue headerDocument;
    try {
        headerDocument = JSONValue::parse(headerBytes);
    } catch (const JSONParseError&) {
        refuse(Kind::unverifiable, "the header is not JSON");
    }
    if (!headerDocument.objectValue()) refuse(Kind::unverifiable, "the header is not an object");
    if (requiredInteger(headerDocument, "format", Kind::unverifiable) != format) {
        refuse(Kind::unverifiable, "a header of another format");
    }
    CloudBatchHeader header;
    header.container = requiredText(headerDocument, "container", Kind::unverifiable);
    header.journal.zone.ownerName = requiredText(headerDocument, "zoneOwner", Kind::unverifiable);
    header.journal.zone.zoneName = requiredText(headerDocument, "zoneName", Kind::unverifiable);
    header.journal.author = requiredText(headerDocument, "author", Kind::unverifiable);
    header.authorSigningKey = requiredBase64(headerDocument, "authorKey", Kind::unverifiable);
    header.journal.device = requiredText(headerDocument, "device", Kind::unverifiable);
    header.sequence = requiredInteger(headerDocument, "sequence", Kind::unverifiable);
    header.previous = requiredText(headerDocument, "previous", Kind::unverifiable);
    header.keyID = requiredText(headerDocument, "keyID", Kind::unverifiable);
    const std::string nonce = requiredBase64(headerDocument, "nonce", Kind::unverifiable);

    // Where the file lies says what it must be.
    if (header.container != expected.container) refuse(Kind::unverifiable, "a batch of another container");
    if (header.journal != expected.journal) refuse(Kind::unverifiable, "a batch of another journal");
    if (header.sequence != expected.sequence) refuse(Kind::unverifiable, "a batch under another sequence");
    // The author's name is the hash of the key that signs: a forged author
    // fails here or at the signature.
    if (CloudIdentity::userRecordName(header.authorSigningKey) != header.journal.author) {
        refuse(Kind::unverifiable, "the author's name does not belong to the signing key");
    }
    if (!CloudCrypto::verify(header.authorSigningKey, signedContent(headerBytes, ciphertext), signature)) {
        refuse(Kind::unverifiable, "the signature does not verify");
    }
    const auto key = zoneKey(header.keyID);
    if (!key) refuse(Kind::missingKey, "its zone key " + header.keyID + " is not readable here");
    const auto plaintext = CloudCrypto::open(*key, nonce, ciphertext, headerBytes);
    if (!plaintext) refuse(Kind::unverifiable, "the entries do not decrypt");
    CloudBatch batch{std::move(header), decodeEntries(*plaintext), hashOf(headerBytes, ciphertext)};
    return batch;
}

std::optional<Link> linkOf(std::string_view bytes) {
    if (bytes.size() > maximumSize) return std::nullopt;
    try {
        const JSONValue envelope = JSONValue::parse(bytes);
        if (!envelope.objectValue()) return std::nullopt;
        const std::string headerBytes = requiredBase64(envelope, "header", Kind::unverifiable);
        const std::string ciphertext = requiredBase64(envelope, "ciphertext", Kind::unverifiable);
        const JSONValue header = JSONValue::parse(headerBytes);
        if (!header.objectValue()) return std::nullopt;
        return Link{requiredInteger(header, "sequence", Kind::unverifiable),
                    requiredText(header, "previous", Kind::unverifiable), hashOf(headerBytes, ciphertext)};
    } catch (const JSONParseError&) {
    } catch (const CloudBatchError&) {
    }
    return std::nullopt;
}

}  // namespace CloudBatchFile

}  // namespace vyre
