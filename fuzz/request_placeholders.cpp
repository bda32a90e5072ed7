// {{name}} placeholders in the URL, headers and body of a saved request, and
// the values put in their place. The first byte splits the input into a text
// and the values given to every name found. Placeholders come out in order
// and apart; filling them in changes exactly their bytes; and no value puts
// a line break or NUL into a header.

#include <algorithm>

#include "Support/FuzzSupport.hpp"
#include "VyreFoundation/Variables/RequestVariables.hpp"

using namespace vyre;

namespace {

std::size_t unsafeCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::string value(input.bytes(input.byte()));
    const std::string text(input.rest());

    const auto found = RequestVariables::placeholders(text);
    RequestVariableValues values;
    std::size_t end = 0;
    std::size_t replacedBytes = 0;
    for (const auto& placeholder : found) {
        FUZZ_CHECK(placeholder.begin >= end && placeholder.end <= text.size() && placeholder.begin + 4 <= placeholder.end);
        FUZZ_CHECK(text.compare(placeholder.begin, 2, "{{") == 0 && text.compare(placeholder.end - 2, 2, "}}") == 0);
        FUZZ_CHECK(RequestVariables::isValidName(placeholder.name));
        end = placeholder.end;
        replacedBytes += placeholder.end - placeholder.begin;
        values[placeholder.name] = value;
    }
    const std::string filled = RequestVariables::substitute(values, text);
    FUZZ_CHECK(filled.size() == text.size() - replacedBytes + found.size() * value.size());
    FUZZ_CHECK(RequestVariables::substitute({}, text) == text);

    RepeatableRequest request;
    request.urlString = text;
    request.headers = {{text, text}};
    request.body = SharedBytes(text);
    const RepeatableRequest substituted = RequestVariables::substitute(values, request);
    FUZZ_CHECK(substituted.urlString == filled);
    FUZZ_CHECK(unsafeCount(substituted.headers[0].value) == unsafeCount(text));
    FUZZ_CHECK(unsafeCount(substituted.headers[0].name) == unsafeCount(text));
    const auto names = RequestVariables::referencedNames(request);
    FUZZ_CHECK(names.size() == values.size());
    return 0;
}
