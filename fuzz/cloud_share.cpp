// Shares as they reach a reader: the fields of a share record from another
// account's batch, the share and invitation archives an app hands the core,
// and share URLs. The first byte picks which; the rest is the text. What
// decodes must encode to what decodes to the same again.

#include <string>

#include "Platform/Cloud/CloudShare.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "Support/FuzzSupport.hpp"

// libFuzzer options: -max_len=8192

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::size_t choice = input.choice(4);
    const std::string_view text = input.rest();
    switch (choice) {
        case 0: {
            // The zone's owner is read from the fields' first participant, so shares of any owner get through.
            const auto marker = text.find("\"userRecordName\":\"");
            const std::string owner = marker == std::string_view::npos ? "_0" : std::string(text.substr(marker + 18, 41));
            const CloudZoneID zone{owner, "Space-z"};
            const auto name = text.find("share-");
            const std::string shareName = name == std::string_view::npos ? "" : std::string(text.substr(name, 42));
            const auto share = CloudShare::fromFields(text, zone, shareName);
            if (!share) return 0;
            FUZZ_CHECK(CloudShare::fromFields(share->fields(), zone, shareName) == share);
            return 0;
        }
        case 1:
            try {
                const auto share = CloudShareArchive::share(text);
                FUZZ_CHECK(CloudShareArchive::share(CloudShareArchive::archive(share)) == share);
            } catch (const CloudShareArchive::Unreadable&) {
            } catch (const CloudShareArchive::DecodingError&) {
            }
            return 0;
        case 2:
            try {
                const auto metadata = CloudShareArchive::shareMetadata(text);
                FUZZ_CHECK(CloudShareArchive::shareMetadata(CloudShareArchive::archive(metadata)) == metadata);
            } catch (const CloudShareArchive::Unreadable&) {
            } catch (const CloudShareArchive::DecodingError&) {
            }
            return 0;
        default: {
            const auto url = CloudShareURL::parse(text);
            if (!url) return 0;
            FUZZ_CHECK("vyre-share://" + url->containerIdentifier + "/" + url->zone.ownerName + "/" +
                           url->zone.zoneName + "/" + url->shareName ==
                       text);
            return 0;
        }
    }
}
