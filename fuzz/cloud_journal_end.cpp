// Statements that a retired device's journal ends, as a reader finds them in
// the journal's folder. The first byte picks: 0, the rest is the file's
// text; else a statement the journal's author signed (ending at the batch
// the second byte names, naming a zone key when that is odd, none as an
// earlier release wrote it when even) with the rest applied as edits, each a position
// byte and a value byte. Nothing but the author's own statement for this
// journal parses, so an edited one is refused or reads as it was signed.

#include <string>

#include "Platform/Cloud/CloudJournalEnd.hpp"
#include "Platform/Cloud/Internal/CloudCrypto.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Support/FuzzSupport.hpp"

// libFuzzer options: -max_len=2048

using namespace vyre;

namespace {

constexpr std::string_view kContainer = "iCloud.com.vyre.Vyre";

// One author, the same in every process.
const CloudIdentity& author() {
    static const CloudIdentity made = [] {
        const std::string signing(CloudCrypto::signingSeedSize, '\x11');
        const std::string agreement(CloudCrypto::agreementKeySize, '\x12');
        JSONWriter writer;
        writer.beginObject()
            .member("format", std::int64_t{1})
            .member("userRecordName", CloudIdentity::userRecordName(CloudCrypto::signingPublicKey(signing)))
            .member("containerIdentifier", std::string(kContainer))
            .member("signingKey", base64Encoded(signing))
            .member("agreementKey", base64Encoded(agreement))
            .endObject();
        return CloudIdentity::importText(writer.finish(), "/nonexistent/Container");
    }();
    return made;
}

const CloudJournalID& journal() {
    static const CloudJournalID id{{author().userRecordName(), "Space-z"}, author().userRecordName(),
                                   "a1000000-0000-4000-8000-000000000001"};
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    if (input.choice(2) == 0) {
        const auto end = CloudJournalEnd::parse(input.rest(), kContainer, journal());
        // Nobody else has the author's key: no text but its own statement parses, and none here was signed.
        FUZZ_CHECK(!end);
        return 0;
    }
    const std::int64_t sequence = input.byte();
    // Of an earlier release (no zone key) for an even sequence, else naming one.
    const std::string zoneKey = sequence % 2 == 0 ? "" : "0123456789abcdef0123456789abcdef";
    const CloudJournalEnd signed_{journal(), sequence, sequence == 0 ? "" : std::string(64, 'b'), 1700000000, zoneKey};
    std::string text = signed_.text(kContainer, author());
    FUZZ_CHECK(CloudJournalEnd::parse(text, kContainer, journal()) == signed_);
    while (!input.empty()) {
        const std::size_t at = input.byte() % text.size();
        text[at] = static_cast<char>(input.byte());
    }
    const auto end = CloudJournalEnd::parse(text, kContainer, journal());
    FUZZ_CHECK(!end || *end == signed_);
    return 0;
}
