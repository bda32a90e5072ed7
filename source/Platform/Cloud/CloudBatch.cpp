#include "Platform/Cloud/CloudBatch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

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

std::string encodeHeader(const CloudBatchHeader& header, std::string_view nonce, std::size_t fileSize) {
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
        .member("size", static_cast<std::int64_t>(fileSize))
        .endObject();
    return writer.finish();
}

// The batch file: the header first, so its first bytes tell a reader what it is.
std::string encodeFile(std::string_view header, std::string_view ciphertext, std::string_view signature) {
    JSONWriter writer(JSONWriteOptions{.withoutEscapingSlashes = true});
    writer.beginObject()
        .member("format", CloudBatchFile::format)
        .member("header", base64Encoded(header))
        .member("ciphertext", base64Encoded(ciphertext))
        .member("signature", base64Encoded(signature))
        .endObject();
    return writer.finish();
}

constexpr std::size_t base64Size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

struct ReadHeader {
    CloudBatchHeader header;
    std::string nonce;
};

// The header's fields, checked against the place the file lies in (`expected`) and the file's size.
ReadHeader readHeader(std::string_view headerBytes, std::size_t fileSize, const CloudBatchHeader& expected) {
    JSONValue document;
    try {
        document = JSONValue::parse(headerBytes);
    } catch (const JSONParseError&) {
        refuse(Kind::unverifiable, "the header is not JSON");
    }
    if (!document.objectValue()) refuse(Kind::unverifiable, "the header is not an object");
    if (requiredInteger(document, "format", Kind::unverifiable) != CloudBatchFile::format) {
        refuse(Kind::unverifiable, "a header of another format");
    }
    ReadHeader read;
    CloudBatchHeader& header = read.header;
    header.container = requiredText(document, "container", Kind::unverifiable);
    header.journal.zone.ownerName = requiredText(document, "zoneOwner", Kind::unverifiable);
    header.journal.zone.zoneName = requiredText(document, "zoneName", Kind::unverifiable);
    header.journal.author = requiredText(document, "author", Kind::unverifiable);
    header.authorSigningKey = requiredBase64(document, "authorKey", Kind::unverifiable);
    header.journal.device = requiredText(document, "device", Kind::unverifiable);
    header.sequence = requiredInteger(document, "sequence", Kind::unverifiable);
    header.previous = requiredText(document, "previous", Kind::unverifiable);
    header.keyID = requiredText(document, "keyID", Kind::unverifiable);
    read.nonce = requiredBase64(document, "nonce", Kind::unverifiable);

    // Where the file lies says what it must be.
    if (header.container != expected.container) refuse(Kind::unverifiable, "a batch of another container");
    if (header.journal != expected.journal) refuse(Kind::unverifiable, "a batch of another journal");
    if (header.sequence != expected.sequence) refuse(Kind::unverifiable, "a batch under another sequence");
    // The author's name is the hash of the key that signs: a forged author
    // fails here or at the signature.
    if (CloudIdentity::userRecordName(header.authorSigningKey) != header.journal.author) {
        refuse(Kind::unverifiable, "the author's name does not belong to the signing key");
    }
    // Batches written before the size was part of the header claim none.
    if (const JSONValue* claimed = document["size"]) {
        const auto value = claimed->kind() == JSONValue::Kind::integer ? claimed->intValue() : std::nullopt;
        if (!value || *value < 0 || static_cast<std::uint64_t>(*value) != fileSize) {
            refuse(Kind::unverifiable, "its size is not the one its header claims");
        }
    }
    return read;
}

// The members of a batch file's object as far as a text holds them, read
// without parsing their values: what `checkHead` can tell of a file from its
// first bytes, and the names `open` checks.
struct Envelope {
    struct Member {
        std::string_view name;   // between its quotes
        std::string_view value;  // its JSON text
    };
    enum class End { closed, cut, broken };
    std::vector<Member> members;
    End end = End::cut;
    // Broken: no JSON object can start so, and what `open` makes of the whole file.
    Kind brokenKind = Kind::incomplete;
    std::string why;
    bool plainNames = true;  // ASCII without escapes

    const Member* member(std::string_view name) const {
        const auto found = std::find_if(members.begin(), members.end(), [&](const Member& each) { return each.name == name; });
        return found == members.end() ? nullptr : &*found;
    }
};

bool isJSONSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Of numbers and the literals: whatever the parser takes of one lies in a run of these.
bool isTokenByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

// The closing quote of the string whose opening quote is at `from`; npos when the text ends first.
std::size_t stringEnd(std::string_view text, std::size_t from) {
    for (std::size_t at = from + 1; at < text.size();) {
        const void* found = std::memchr(text.data() + at, '"', text.size() - at);
        if (!found) break;
        const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        std::size_t backslashes = 0;
        while (quote - backslashes > from + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote;
        at = quote + 1;
    }
    return std::string_view::npos;
}

// Claims `broken` only where the JSON parser fails too, so nothing `open`
// takes is ever refused from its head; inside values it looks no closer
// than it must to find their end.
Envelope scanEnvelope(std::string_view text) {
    Envelope found;
    constexpr auto npos = std::string_view::npos;
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && isJSONSpace(text[at])) ++at;
    };
    const auto broken = [&](Kind kind, std::string why) {
        found.end = Envelope::End::broken;
        found.brokenKind = kind;
        found.why = std::move(why);
        return found;
    };
    const auto notWhole = [&] { return broken(Kind::incomplete, "not a whole batch file"); };
    skipSpace();
    if (at == text.size()) return found;
    if (text[at] != '{') {
        // A value of another kind, or no JSON at all.
        if (std::string_view("[\"-0123456789tfn").find(text[at]) != npos) return broken(Kind::unverifiable, "not a JSON object");
        return notWhole();
    }
    ++at;
    skipSpace();
    bool first = true;
    for (;;) {
        if (at == text.size()) return found;
        if (first && text[at] == '}') {
            ++at;
            skipSpace();
            if (at != text.size()) return notWhole();
            found.end = Envelope::End::closed;
            return found;
        }
        first = false;
        if (text[at] != '"') return notWhole();
        const auto nameEnd = stringEnd(text, at);
        if (nameEnd == npos) return found;
        const auto name = text.substr(at + 1, nameEnd - at - 1);
        found.plainNames = found.plainNames && std::all_of(name.begin(), name.end(), [](char c) {
            return c >= 0x20 && c < 0x7f && c != '\\';
        });
        at = nameEnd + 1;
        skipSpace();
        if (at == text.size()) return found;
        if (text[at] != ':') return notWhole();
        ++at;
        skipSpace();
        if (at == text.size()) return found;
        const std::size_t start = at;
        const char c = text[at];
        if (c == '"') {
            const auto end = stringEnd(text, at);
            if (end == npos) return found;
            at = end + 1;
        } else if (c == '{' || c == '[') {
            std::size_t depth = 0;
            do {
                const char d = text[at];
                if (d == '"') {
                    const auto end = stringEnd(text, at);
                    if (end == npos) return found;
                    at = end;
                } else if (d == '{' || d == '[') {
                    ++depth;
                } else if (d == '}' || d == ']') {
                    --depth;
                }
                ++at;
            } while (depth > 0 && at < text.size());
            if (depth > 0) return found;
        } else if (isTokenByte(c)) {
            while (at < text.size() && isTokenByte(text[at])) ++at;
            if (at == text.size()) return found;  // the token may go on past the text
        } else {
            return notWhole();
        }
        found.members.push_back({name, text.substr(start, at - start)});
        skipSpace();
        if (at == text.size()) return found;
        if (text[at] == ',') {
            ++at;
            skipSpace();
            continue;
        }
        if (text[at] != '}') return notWhole();
        ++at;
        skipSpace();
        if (at != text.size()) return notWhole();
        found.end = Envelope::End::closed;
        return found;
    }
}

// A batch file names each member once, plainly: so the member a reader sees first is the one it reads.
void checkNames(const Envelope& envelope) {
    if (!envelope.plainNames) refuse(Kind::unverifiable, "a member's name is not plain");
    std::vector<std::string_view> names;
    for (const auto& member : envelope.members) names.push_back(member.name);
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) refuse(Kind::unverifiable, "a member named twice");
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
    const std::string plaintext = encodeEntries(entries);
    // The header claims the file's size, which its own length is part of: a
    // longer size makes a header no shorter, so this settles in a few steps.
    const std::size_t rest = encodeFile("", "", "").size() + base64Size(plaintext.size() + CloudCrypto::tagSize) +
                             base64Size(CloudCrypto::signatureSize);
    std::size_t size = 0;
    std::string headerBytes;
    for (;;) {
        headerBytes = encodeHeader(header, nonce, size);
        const std::size_t settled = rest + base64Size(headerBytes.size());
        if (settled == size) break;
        size = settled;
    }
    const std::string ciphertext = CloudCrypto::seal(zoneKey, nonce, plaintext, headerBytes);
    const std::string signature = author.sign(signedContent(headerBytes, ciphertext));
    std::string bytes = encodeFile(headerBytes, ciphertext, signature);
    if (bytes.size() != size) throw std::logic_error("a batch file is not of the size its header claims");
    return {std::move(bytes), hashOf(headerBytes, ciphertext)};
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
    checkNames(scanEnvelope(bytes));
    if (requiredInteger(envelope, "format", Kind::unverifiable) != format) refuse(Kind::unverifiable, "another format");
    const std::string headerBytes = requiredBase64(envelope, "header", Kind::unverifiable);
    const std::string ciphertext = requiredBase64(envelope, "ciphertext", Kind::unverifiable);
    const std::string signature = requiredBase64(envelope, "signature", Kind::unverifiable);
    auto [header, nonce] = readHeader(headerBytes, bytes.size(), expected);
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

void checkHead(std::string_view head, std::size_t size, const CloudBatchHeader& expected) {
    if (size > maximumSize) refuse(Kind::unverifiable, "larger than a batch may be");
    head = head.substr(0, size);
    const Envelope envelope = scanEnvelope(head);
    if (envelope.end == Envelope::End::broken) refuse(envelope.brokenKind, envelope.why);
    checkNames(envelope);
    // A member the head holds whole is read as `open` reads it; one it does not is left to the whole file.
    const bool closed = envelope.end == Envelope::End::closed;
    const auto valueOf = [&](std::string_view name) -> std::optional<JSONValue> {
        const auto* member = envelope.member(name);
        if (!member) {
            if (closed) refuse(Kind::unverifiable, "no \"" + std::string(name) + "\"");
            return std::nullopt;
        }
        try {
            return JSONValue::parse(member->value);
        } catch (const JSONParseError&) {
            refuse(Kind::incomplete, "not a whole batch file");
        }
    };
    if (const auto value = valueOf("format")) {
        const auto number = value->kind() == JSONValue::Kind::integer ? value->intValue() : std::nullopt;
        if (!number) refuse(Kind::unverifiable, "no integer \"format\"");
        if (*number != format) refuse(Kind::unverifiable, "another format");
    }
    std::optional<std::string> headerBytes;
    for (const std::string_view name : {"header", "ciphertext", "signature"}) {
        const auto value = valueOf(name);
        if (!value) continue;
        if (!value->stringValue()) refuse(Kind::unverifiable, "no \"" + std::string(name) + "\"");
        auto bytes = base64Decoded(*value->stringValue());
        if (!bytes) refuse(Kind::unverifiable, "\"" + std::string(name) + "\" is not Base64");
        if (name == "header") headerBytes = std::move(*bytes);
    }
    if (headerBytes) readHeader(*headerBytes, size, expected);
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
