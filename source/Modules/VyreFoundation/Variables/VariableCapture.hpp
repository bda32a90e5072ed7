#pragma once

// A "Save from Response" rule of a saved request: after the request is sent
// it takes one piece of the response (a value in a JSON body, a header, a
// cookie) into a named request variable of the Space. Evaluation is a pure
// function of the rule and the response; every failure is no value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "VyreFoundation/Requests/OrderedRequestHeader.hpp"

namespace vyre {

// The response that capture rules read.
struct CapturedResponse {
    std::optional<std::int64_t> statusCode;
    std::vector<OrderedRequestHeader> headers;  // as received; names may repeat
    std::optional<SharedBytes> body;

    // The value the last "Set-Cookie" header gives the cookie (name matched
    // exactly, quotes around the value taken off); nothing when none sets it.
    std::optional<std::string> cookieValue(std::string_view name) const;

    friend bool operator==(const CapturedResponse&, const CapturedResponse&) = default;
};

struct VariableCapture {
    enum class Kind : std::uint8_t { jsonPath, header, cookie };

    UUID id;
    // The request variable that receives the value.
    std::string variable;
    Kind kind = Kind::jsonPath;
    // A JSON path, a header name or a cookie name, by kind.
    std::string expression;

    // The trimmed variable is a valid variable name and the trimmed
    // expression is not empty.
    bool isValid() const;
    // The piece of the response the rule names: the first header of that
    // name (untrimmed), the cookie's value, or the text at the JSON path.
    std::optional<std::string> value(const CapturedResponse& response) const;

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
