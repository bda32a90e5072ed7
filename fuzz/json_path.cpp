// JSON paths of capture rules and the response bodies they read. The first
// byte says how many of the next bytes are the path; the rest is the body.
// A path parses the same way twice; what a walk finds is text, and an object
// or array comes out as JSON whose text is stable after one more round (a
// whole double may read back as an integer, as the JSON module documents).

#include "Platform/Foundation/Text.hpp"
#include "Support/FuzzSupport.hpp"
#include "VyreFoundation/Variables/JSONPath.hpp"

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::string_view pathText = input.bytes(input.byte());
    const std::string_view document = input.rest();

    const auto path = JSONPath::parse(pathText);
    if (!path) return 0;
    FUZZ_CHECK(JSONPath::parse(pathText) == path);
    const auto found = path->text(document);
    if (!found) return 0;
    FUZZ_CHECK(isValidUTF8(*found));

    const auto root = JSONPath::parse("$");
    const auto whole = root->text(document);
    FUZZ_CHECK(whole.has_value());
    const JSONValue value = JSONValue::parse(document);
    if (value.kind() == JSONValue::Kind::object || value.kind() == JSONValue::Kind::array) {
        const auto again = root->text(*whole);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(root->text(*again) == again);
    }
    return 0;
}
