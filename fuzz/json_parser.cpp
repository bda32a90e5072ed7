// JSON text: the one parser of JSON from peers, files and tool arguments,
// and captured bodies made readable by the pretty printer on top of it.
// What it accepts must write out as JSON that reads back as the same value,
// compact, pretty or pretty-printed; after one round the text must be
// stable. The one change allowed is the documented one: a whole double other
// than zero (as 1e18 read from "1000000000000000000.5") reads back as the
// integer.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONValue.hpp"
#include "ProxyEngine/Body/JSONPrettyPrinter.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

namespace {

bool sameAfterWriting(const JSONValue& original, const JSONValue& back) {
    if (original.kind() == JSONValue::Kind::floating && back.kind() == JSONValue::Kind::integer) {
        const double number = *original.doubleValue();
        return number != 0 && std::trunc(number) == number && static_cast<double>(*back.intValue()) == number;
    }
    if (original.kind() != back.kind()) return false;
    if (const JSONArray* elements = original.arrayValue()) {
        const JSONArray& others = *back.arrayValue();
        if (elements->size() != others.size()) return false;
        for (std::size_t i = 0; i < elements->size(); ++i) {
            if (!sameAfterWriting((*elements)[i], others[i])) return false;
        }
        return true;
    }
    if (const JSONObject* members = original.objectValue()) {
        const JSONObject& others = *back.objectValue();
        if (members->size() != others.size()) return false;
        for (const auto& [key, member] : *members) {
            const JSONValue* other = others.find(key);
            if (other == nullptr || !sameAfterWriting(member, *other)) return false;
        }
        return true;
    }
    return original == back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> printed = JSONPrettyPrinter::prettyPrint(bytes);
    FUZZ_CHECK(printed.has_value() == JSONPrettyPrinter::isJSONContainer(bytes));
    JSONValue value;
    try {
        value = JSONValue::parse(std::span<const std::uint8_t>(data, size));
    } catch (const JSONParseError&) {
        FUZZ_CHECK(!printed);
        return 0;
    }
    if (printed) FUZZ_CHECK(sameAfterWriting(value, JSONValue::parse(*printed)));
    const JSONValue again = JSONValue::parse(value.jsonString());
    FUZZ_CHECK(sameAfterWriting(value, again));
    JSONWriteOptions pretty;
    pretty.prettyPrinted = true;
    FUZZ_CHECK(sameAfterWriting(value, JSONValue::parse(value.jsonString(pretty))));

    const std::string text = again.jsonString();
    const JSONValue third = JSONValue::parse(text);
    FUZZ_CHECK(third == again);
    FUZZ_CHECK(third.hashValue() == again.hashValue());
    FUZZ_CHECK(third.jsonString() == text);
    return 0;
}
