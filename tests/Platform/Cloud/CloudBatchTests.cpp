#include <gtest/gtest.h>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {
namespace {

using test::ContainerFixture;
using Kind = CloudBatchError::Kind;

struct Sealed {
    CloudBatchHeader header;
    std::string bytes;
    std::string key;
};

Sealed sealOne(const CloudIdentity& author, const std::string& device, std::vector<CloudRecordEntry> entries) {
    Sealed out;
    out.key = CloudCrypto::randomBytes(32);
    out.header.container = std::string(test::kContainerID);
    out.header.journal = {{author.userRecordName(), test::kZoneName}, author.userRecordName(), device};
    out.header.sequence = 1;
    out.header.keyID = "k1";
    out.bytes = CloudBatchFile::seal(out.header, entries, out.key, author).bytes;
    out.header.authorSigningKey = author.keys().signingPublicKey;
    return out;
}

CloudBatchFile::ZoneKeyLookup keyring(const std::string& key) {
    return [key](std::string_view id) -> std::optional<std::string> {
        if (id == "k1") return key;
        return std::nullopt;
    };
}

// The file with one of its Base64 parts changed by `edit`.
std::string editPart(const std::string& bytes, const std::string& part, const std::function<void(std::string&)>& edit) {
    JSONValue document = JSONValue::parse(bytes);
    JSONObject members = *document.objectValue();
    std::string decoded = *base64Decoded(*members.find(part)->stringValue());
    edit(decoded);
    members.set(part, base64Encoded(decoded));
    return JSONValue(members).jsonString();
}

TEST(CloudBatch, ASealedBatchOpensWithItsEntriesAndHash) {
    const auto author = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    const std::vector<CloudRecordEntry> entries = {
        test::save("A:ruleRecords", 4, R"({"b":[1,2],"a":"x\/y"})"),
        {CloudRecordEntry::Kind::save, "ruleRecords", "B:ruleRecords", "S:spaceRecords", 5, R"({})"},
        test::deletion("C:ruleRecords", 6),
    };
    const auto sealed = sealOne(author, "d", entries);
    const auto batch = CloudBatchFile::open(sealed.bytes, sealed.header, keyring(sealed.key));
    EXPECT_EQ(batch.header, sealed.header);
    ASSERT_EQ(batch.entries.size(), 3u);
    EXPECT_EQ(batch.entries[0].fields, R"({"a":"x/y","b":[1,2]})");  // compact, keys sorted
    EXPECT_EQ(batch.entries[1], entries[1]);
    EXPECT_EQ(batch.entries[2], entries[2]);
    EXPECT_EQ(batch.hash.size(), 64u);
}

TEST(CloudBatch, FilesThatAreNotWhatTheyClaimAreRefused) {
    const auto author = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    const auto stranger = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    const auto sealed = sealOne(author, "d", {test::save("A:ruleRecords", 1)});
    const auto otherKey = CloudCrypto::randomBytes(32);

    struct Case {
        const char* what;
        std::string bytes;
        CloudBatchHeader expected;
        CloudBatchFile::ZoneKeyLookup keys;
        Kind kind;
    };
    auto expected = [&](const std::function<void(CloudBatchHeader&)>& change) {
        CloudBatchHeader header = sealed.header;
        change(header);
        return header;
    };
    // A batch the stranger signed, claiming to be the author's.
    const std::string forgedSignature = editPart(sealed.bytes, "signature", [&](std::string& signature) {
        signature = stranger.sign("whatever");
    });
    // The stranger's own batch, placed in the author's journal.
    const auto strangers = sealOne(stranger, "d", {test::save("A:ruleRecords", 1)});
    const std::string claimedAuthor = editPart(sealed.bytes, "header", [&](std::string& header) {
        const auto at = header.find(author.userRecordName());
        header.replace(at, author.userRecordName().size(), stranger.userRecordName());
    });
    const Case cases[] = {
        {"truncated, still arriving", sealed.bytes.substr(0, sealed.bytes.size() / 2), sealed.header,
         keyring(sealed.key), Kind::incomplete},
        {"empty", "", sealed.header, keyring(sealed.key), Kind::incomplete},
        {"a ciphertext byte flipped",
         editPart(sealed.bytes, "ciphertext", [](std::string& c) { c[c.size() / 2] ^= 1; }), sealed.header,
         keyring(sealed.key), Kind::unverifiable},
        {"a header byte changed",
         editPart(sealed.bytes, "header", [](std::string& h) { h.replace(h.find("\"sequence\":1"), 12, "\"sequence\":2"); }),
         expected([](CloudBatchHeader& h) { h.sequence = 2; }), keyring(sealed.key), Kind::unverifiable},
        {"signed by someone else", forgedSignature, sealed.header, keyring(sealed.key), Kind::unverifiable},
        {"another author's name on the header", claimedAuthor,
         expected([&](CloudBatchHeader& h) { h.journal.author = stranger.userRecordName(); }), keyring(sealed.key),
         Kind::unverifiable},
        {"someone else's batch in this journal", strangers.bytes, sealed.header, keyring(strangers.key),
         Kind::unverifiable},
        {"found under another sequence", sealed.bytes, expected([](CloudBatchHeader& h) { h.sequence = 2; }),
         keyring(sealed.key), Kind::unverifiable},
        {"found in another device's journal", sealed.bytes, expected([](CloudBatchHeader& h) { h.journal.device = "e"; }),
         keyring(sealed.key), Kind::unverifiable},
        {"of another container", sealed.bytes, expected([](CloudBatchHeader& h) { h.container = "iCloud.other"; }),
         keyring(sealed.key), Kind::unverifiable},
        {"a key with that id that is not the zone's", sealed.bytes, sealed.header, keyring(otherKey), Kind::unverifiable},
        {"its key not here yet", sealed.bytes, sealed.header, [](std::string_view) { return std::nullopt; },
         Kind::missingKey},
        {"not a batch at all", R"({"format":1})", sealed.header, keyring(sealed.key), Kind::unverifiable},
        {"a format to come", R"({"format":2,"header":"","ciphertext":"","signature":""})", sealed.header,
         keyring(sealed.key), Kind::unverifiable},
        {"too large", std::string(CloudBatchFile::maximumSize + 1, ' '), sealed.header, keyring(sealed.key),
         Kind::unverifiable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            CloudBatchFile::open(c.bytes, c.expected, c.keys);
            ADD_FAILURE() << "opened";
        } catch (const CloudBatchError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

// A batch as writers wrote it before its header claimed the file's size.
std::string sealedWithoutSize(const Sealed& like, const CloudIdentity& author, const std::vector<CloudRecordEntry>& entries) {
    const std::string nonce = CloudCrypto::randomBytes(CloudCrypto::nonceSize);
    JSONWriter header(JSONWriteOptions{.withoutEscapingSlashes = true});
    header.beginObject()
        .member("format", std::int64_t{1})
        .member("container", like.header.container)
        .member("zoneOwner", like.header.journal.zone.ownerName)
        .member("zoneName", like.header.journal.zone.zoneName)
        .member("author", author.userRecordName())
        .member("authorKey", base64Encoded(author.keys().signingPublicKey))
        .member("device", like.header.journal.device)
        .member("sequence", like.header.sequence)
        .member("previous", like.header.previous)
        .member("keyID", like.header.keyID)
        .member("nonce", base64Encoded(nonce))
        .endObject();
    const std::string headerBytes = header.finish();
    const std::string ciphertext =
        CloudCrypto::seal(like.key, nonce, CloudBatchFile::encodeEntries(entries), headerBytes);
    const std::string signature = author.sign(std::string("vyre-batch-v1") + '\0' + headerBytes + ciphertext);
    JSONWriter file(JSONWriteOptions{.withoutEscapingSlashes = true});
    file.beginObject()
        .member("format", std::int64_t{1})
        .member("header", base64Encoded(headerBytes))
        .member("ciphertext", base64Encoded(ciphertext))
        .member("signature", base64Encoded(signature))
        .endObject();
    return file.finish();
}

// A reader judges a file from its first bytes before it reads it whole: a
// batch passes at every length of its head (one written before sizes were
// claimed, or with its members in another order, too), and what the head
// refuses the whole file's reading refuses as well.
TEST(CloudBatch, AFilesHeadRefusesOnlyWhatCannotBeTheBatch) {
    const auto author = CloudIdentity::create(std::string(test::kContainerID), "/tmp/c");
    const std::vector<CloudRecordEntry> entries = {test::save("A:ruleRecords", 1, R"({"body":")" + std::string(20000, 'b') + R"("})")};
    const auto sealed = sealOne(author, "d", entries);
    const auto claimed = JSONValue::parse(*base64Decoded(*JSONValue::parse(sealed.bytes)["header"]->stringValue()));
    EXPECT_EQ(claimed["size"]->intValue(), static_cast<std::int64_t>(sealed.bytes.size()));
    EXPECT_LT(sealed.bytes.find("\"ciphertext\""), CloudBatchFile::headSize) << "the header comes first";
    std::string reordered = JSONValue(*JSONValue::parse(sealed.bytes).objectValue()).jsonString();  // keys sorted
    ASSERT_TRUE(reordered.starts_with("{\"ciphertext\""));
    for (const auto& [what, bytes] : {std::pair<const char*, std::string>{"as written", sealed.bytes},
                                      {"written before sizes were claimed", sealedWithoutSize(sealed, author, entries)},
                                      {"its members in another order", reordered}}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(CloudBatchFile::open(bytes, sealed.header, keyring(sealed.key)).entries, entries);
        for (std::size_t length = 0; length <= CloudBatchFile::headSize + 8; length += 3) {
            EXPECT_NO_THROW(CloudBatchFile::checkHead(std::string_view(bytes).substr(0, length), bytes.size(), sealed.header))
                << length;
        }
    }

    const auto otherDevice = sealOne(author, "e", entries);
    const auto withHeader = [&](const std::string& bytes, const std::string& from, const std::string& to) {
        std::string changed = bytes;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    struct Case {
        const char* what;
        std::string file;
        Kind kind;
    };
    const Case cases[] = {
        {"zeros", std::string(CloudBatchFile::maximumSize, '\0'), Kind::incomplete},
        {"a list", "[" + std::string(CloudBatchFile::maximumSize - 1, ' '), Kind::unverifiable},
        {"another device's batch", otherDevice.bytes + std::string(CloudBatchFile::maximumSize - otherDevice.bytes.size(), ' '),
         Kind::unverifiable},
        {"past the size it claims", sealed.bytes + std::string(CloudBatchFile::maximumSize - sealed.bytes.size(), ' '),
         Kind::unverifiable},
        {"short of the size it claims", sealed.bytes.substr(0, sealed.bytes.size() - 10), Kind::unverifiable},
        {"a member named twice", withHeader(sealed.bytes, "{\"format\":1,", "{\"format\":1,\"format\":1,"), Kind::unverifiable},
        {"a member's name escaped", withHeader(sealed.bytes, "\"header\"", "\"he\\u0061der\""), Kind::unverifiable},
        {"no header", "{\"format\":1,\"ciphertext\":\"\",\"signature\":\"\"}", Kind::unverifiable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            CloudBatchFile::checkHead(std::string_view(c.file).substr(0, CloudBatchFile::headSize), c.file.size(),
                                      sealed.header);
            ADD_FAILURE() << "passed";
        } catch (const CloudBatchError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
        EXPECT_THROW(CloudBatchFile::open(c.file, sealed.header, keyring(sealed.key)), CloudBatchError);
    }
}

TEST(CloudBatch, DecryptedEntriesAreCheckedOneByOne) {
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{"},
        {"no list", R"({"entry":[]})"},
        {"an entry not an object", R"({"entries":[1]})"},
        {"an unknown kind", R"({"entries":[{"kind":"rename","recordType":"t","recordName":"n","lamport":1}]})"},
        {"no record name", R"({"entries":[{"kind":"delete","recordType":"t","lamport":1}]})"},
        {"an empty record type", R"({"entries":[{"kind":"delete","recordType":"","recordName":"n","lamport":1}]})"},
        {"a stamp of 0", R"({"entries":[{"kind":"delete","recordType":"t","recordName":"n","lamport":0}]})"},
        {"a fractional stamp", R"({"entries":[{"kind":"delete","recordType":"t","recordName":"n","lamport":1.5}]})"},
        {"a save without fields", R"({"entries":[{"kind":"save","recordType":"t","recordName":"n","lamport":1}]})"},
        {"fields that are a list",
         R"({"entries":[{"kind":"save","recordType":"t","recordName":"n","lamport":1,"fields":[]}]})"},
        {"a parent that is a number",
         R"({"entries":[{"kind":"delete","recordType":"t","recordName":"n","parent":7,"lamport":1}]})"},
        {"a name too long", R"({"entries":[{"kind":"delete","recordType":"t","recordName":")" + std::string(300, 'n') +
                                R"(","lamport":1}]})"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(CloudBatchFile::decodeEntries(text), CloudBatchError);
    }
    EXPECT_EQ(CloudBatchFile::decodeEntries(CloudBatchFile::encodeEntries({test::deletion("n", 3)})),
              std::vector<CloudRecordEntry>{test::deletion("n", 3)});
}

TEST(CloudBatch, FileNamesCarryTheSequence) {
    EXPECT_EQ(CloudBatchFile::fileName(42), "0000000000000042.batch");
    EXPECT_EQ(CloudBatchFile::sequenceOfFileName("0000000000000042.batch"), 42);
    for (const char* other : {".0000000000000042.batch.1a2b.tmp", "0000000000000042.batch~", "000000000000004x.batch",
                              "0000000000000000.batch", "42.batch", "-000000000000042.batch"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(CloudBatchFile::sequenceOfFileName(other));
    }
}

}  // namespace
}  // namespace vyre
