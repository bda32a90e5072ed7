#pragma once

// A "Save from Response" rule of a saved request: after the request is sent
// it takes one piece of the response (a value in a JSON body, a header, a
// cookie) into a named request variable of the Space.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Platform/JSON/RawValueCoding.hpp"

namespace vyre {

struct VariableCapture {
    enum class Kind : std::uint8_t { jsonPath, header, cookie };

    UUID id;
    // The request variable that receives the value.
    std::string variable;
    Kind kind = Kind::jsonPath;
    // A JSON path, a header name or a cookie name, by kind.
    std::string expression;

    friend bool operator==(const VariableCapture&, const VariableCapture&) = default;
};

inline constexpr std::array<VariableCapture::Kind, 3> kAllVariableCaptureKinds = {
    VariableCapture::Kind::jsonPath, VariableCapture::Kind::header, VariableCapture::Kind::cookie};

// "json", "header", "cookie".
std::string_view rawValue(VariableCapture::Kind kind);
template <>
std::optional<VariableCapture::Kind> fromRawValue<VariableCapture::Kind>(std::string_view text);

// Keys "id", "variable", "kind" (its raw value) and "expression", all required.
template <>
struct JSONCoding<VariableCapture> {
    static void write(JSONWriter& writer, const VariableCapture& capture);
    static VariableCapture read(const JSONReader& reader);
};

}  // namespace vyre
