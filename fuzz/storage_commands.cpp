// Storage commands, replies and failures as they arrive over the storage
// channel (and the store errors they carry), in their JSON form, and whole
// storage channel frames. The first byte picks the type; for a frame (5) the
// next two give the header's length, the rest is header and payload.
// Whatever reads must be a single case whose name is the only member of what
// it writes, and must write text that reads back to the same text; a
// case-key error must be the documented one. A frame never throws: it reads
// or is nothing, and what reads frames to the same payload again.

#include <type_traits>

#include "Support/FuzzSupport.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyrePersistence/Commands/StoreCommand.hpp"
#include "VyrePersistence/Commands/StoreReply.hpp"

// libFuzzer options: -max_len=8192

using namespace vyre;

namespace {

template <class T>
constexpr bool hasCaseVariant = std::is_same_v<T, StoreCommand> || std::is_same_v<T, StoreReply> ||
                                std::is_same_v<T, WorkspaceWrite>;

template <class T>
void checkCoding(std::string_view text) {
    std::optional<T> value;
    try {
        value = decodeJSON<T>(text);
    } catch (const JSONParseError&) {
        return;
    } catch (const JSONDecodeError& error) {
        // The one text the key-count rule gives is its own.
        if (error.description().find("keys found") != std::string::npos)
            FUZZ_CHECK(error.description() == "Invalid number of keys found, expected one.");
        return;
    }
    std::string written;
    try {
        written = encodeJSON(*value);
    } catch (const JSONEncodeError&) {
        return;  // a number too large for a double read as one that is not finite
    }
    const JSONValue tree = JSONValue::parse(written);
    const JSONObject* object = tree.objectValue();
    FUZZ_CHECK(object && object->size() == 1);
    if constexpr (hasCaseVariant<T>) FUZZ_CHECK(object->begin()->first == wire::caseName(*value));
    FUZZ_CHECK(encodeJSON(decodeJSON<T>(written)) == written);
}

void checkFrame(fuzz::FuzzInput& input) {
    const std::size_t headerLength = input.byte() | (static_cast<std::size_t>(input.byte()) << 8);
    WireFrame frame;
    frame.header = std::string(input.bytes(headerLength));
    frame.payload = std::string(input.rest());
    const auto envelope = PayloadFrameCoder::decodeStoreEnvelope(frame);
    if (!envelope) return;
    WireFrame once;
    try {
        once = PayloadFrameCoder::encode(*envelope);
    } catch (const JSONEncodeError&) {
        return;
    }
    const auto again = PayloadFrameCoder::decodeStoreEnvelope(once);
    FUZZ_CHECK(again.has_value());
    const WireFrame twice = PayloadFrameCoder::encode(*again);
    FUZZ_CHECK(twice.payload == once.payload);
    FUZZ_CHECK(twice.header.size() == once.header.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::size_t kind = input.choice(6);
    if (kind == 5) {
        checkFrame(input);
        return 0;
    }
    const std::string_view rest = input.rest();
    switch (kind) {
        case 0: checkCoding<StoreCommand>(rest); break;
        case 1: checkCoding<StoreReply>(rest); break;
        case 2: checkCoding<StoreFailure>(rest); break;
        case 3: checkCoding<RulePersistenceError>(rest); break;
        default: checkCoding<WorkspaceWrite>(rest); break;
    }
    return 0;
}
