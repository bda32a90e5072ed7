// The container's batch reader: batch files and their decrypted entries come
// from other devices and other people through a shared folder. The first byte
// picks what the rest is read as: 0 a batch file found as batch 1 of a fixed
// author's journal (with that author's fixed zone key), and where it says it
// lies read without its key, 1 the entries' plaintext. Whatever reads must
// write entries that read back the same (a whole double as the integer it
// holds), and a batch that opens must say
// without its key what it says with it. The file's head is judged at lengths
// from none to all of it: what a head refuses, every longer one refuses and
// so does the whole file's reading.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "Support/FuzzSupport.hpp"

// libFuzzer options: -max_len=65536

using namespace vyre;

namespace {

// An account with fixed keys, so checked-in batches verify.
const CloudIdentity& author() {
    static const CloudIdentity identity = CloudIdentity::importText(
        R"({"format":1,"userRecordName":"_d7c07d760f115a8f29cf0044a676d9a31f9f44a9",)"
        R"("containerIdentifier":"iCloud.com.vyre.Vyre",)"
        R"("signingKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
        R"("agreementKey":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="})",
        "/fuzz");
    return identity;
}

// Equal JSON, where a whole double and the integer it holds are one number:
// the text of a whole double reads back as an integer (3.0 as 3, 1.5e16 too).
bool sameJSON(const JSONValue& a, const JSONValue& b) {
    using Kind = JSONValue::Kind;
    const auto number = [](Kind kind) { return kind == Kind::integer || kind == Kind::floating; };
    if (number(a.kind()) && number(b.kind()) && a.kind() != b.kind()) {
        const auto& whole = a.kind() == Kind::floating ? a : b;
        return std::fmod(*whole.doubleValue(), 1.0) == 0 && whole.intValue() && a.intValue() == b.intValue();
    }
    if (a.kind() != b.kind()) return false;
    if (const auto* x = a.arrayValue()) {
        const auto* y = b.arrayValue();
        return std::equal(x->begin(), x->end(), y->begin(), y->end(), sameJSON);
    }
    if (const auto* x = a.objectValue()) {
        const auto* y = b.objectValue();
        return std::equal(x->begin(), x->end(), y->begin(), y->end(), [](const auto& m, const auto& n) {
            return m.first == n.first && sameJSON(m.second, n.second);
        });
    }
    return a == b;
}

// Entries written and read back say the same (fields as JSON), and reading
// is stable from then on: the text read back is what reading it again gives.
void checkEntries(const std::vector<CloudRecordEntry>& entries) {
    const auto again = CloudBatchFile::decodeEntries(CloudBatchFile::encodeEntries(entries));
    FUZZ_CHECK(again.size() == entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto expected = entries[i];
        auto found = again[i];
        if (!expected.fields.empty() || !found.fields.empty()) {
            FUZZ_CHECK(sameJSON(JSONValue::parse(expected.fields), JSONValue::parse(found.fields)));
        }
        expected.fields = found.fields;
        FUZZ_CHECK(found == expected);
    }
    FUZZ_CHECK(CloudBatchFile::decodeEntries(CloudBatchFile::encodeEntries(again)) == again);
}

// The heads of `file` judged from the shortest to the whole file: once one
// is refused every longer one is, and a file that opens is refused by none.
void checkHeads(std::string_view file, const CloudBatchHeader& expected, bool opens) {
    bool refused = false;
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{24}, std::size_t{100}, std::size_t{512},
                               std::size_t{1024}, std::size_t{2048}, CloudBatchFile::headSize, file.size()}) {
        try {
            CloudBatchFile::checkHead(file.substr(0, std::min(length, file.size())), file.size(), expected);
            FUZZ_CHECK(!refused);
        } catch (const CloudBatchError&) {
            refused = true;
        }
    }
    FUZZ_CHECK(!(opens && refused));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::size_t kind = input.choice(2);
    const std::string_view rest = input.rest();
    try {
        if (kind == 0) {
            CloudBatchHeader expected;
            expected.container = "iCloud.com.vyre.Vyre";
            expected.journal = {{author().userRecordName(), "VyreWorkspace"},
                                author().userRecordName(),
                                "0f0e0d0c-0b0a-4908-8706-050403020100"};
            expected.sequence = 1;
            const std::string key(32, '\3');
            const auto link = CloudBatchFile::linkOf(rest);
            std::optional<CloudBatch> opened;
            try {
                opened = CloudBatchFile::open(rest, expected, [&](std::string_view id) -> std::optional<std::string> {
                    if (id == "fuzz") return key;
                    return std::nullopt;
                });
            } catch (const CloudBatchError&) {
            }
            checkHeads(rest, expected, opened.has_value());
            if (!opened) return 0;
            const CloudBatch& batch = *opened;
            FUZZ_CHECK(batch.header.journal == expected.journal && batch.header.sequence == 1);
            FUZZ_CHECK(batch.hash.size() == 64);
            FUZZ_CHECK(link && *link == (CloudBatchFile::Link{1, batch.header.previous, batch.hash}));
            checkEntries(batch.entries);
        } else {
            checkEntries(CloudBatchFile::decodeEntries(rest));
        }
    } catch (const CloudBatchError&) {
    }
    return 0;
}
