// JSON text: the one parser of JSON from peers, files and tool arguments.
// What it accepts must write out as JSON that reads back as an equal value,
// compact or pretty, and the compact text must be stable.

#include "Platform/JSON/JSONValue.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JSONValue value;
    try {
        value = JSONValue::parse(std::span<const std::uint8_t>(data, size));
    } catch (const JSONParseError&) {
        return 0;
    }
    const std::string text = value.jsonString();
    const JSONValue again = JSONValue::parse(text);
    FUZZ_CHECK(again == value);
    FUZZ_CHECK(again.hashValue() == value.hashValue());
    FUZZ_CHECK(again.jsonString() == text);

    JSONWriteOptions pretty;
    pretty.prettyPrinted = true;
    FUZZ_CHECK(JSONValue::parse(value.jsonString(pretty)) == value);
    return 0;
}
