// The container's batch reader: batch files and their decrypted entries come
// from other devices and other people through a shared folder. The first byte
// picks what the rest is read as: 0 a batch file found as batch 1 of a fixed
// author's journal (with that author's fixed zone key), and where it says it
// lies read without its key, 1 the entries' plaintext. Whatever reads must
// write entries that read back the same, and a batch that opens must say
// without its key what it says with it.

#include <string>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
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

void checkEntries(const std::vector<CloudRecordEntry>& entries) {
    FUZZ_CHECK(CloudBatchFile::decodeEntries(CloudBatchFile::encodeEntries(entries)) == entries);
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
            const auto batch = CloudBatchFile::open(rest, expected, [&](std::string_view id) -> std::optional<std::string> {
                if (id == "fuzz") return key;
                return std::nullopt;
            });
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
