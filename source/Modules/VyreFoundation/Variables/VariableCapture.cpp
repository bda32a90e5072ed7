#include "VyreFoundation/Variables/VariableCapture.hpp"

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "VyreFoundation/Variables/JSONPath.hpp"
#include "VyreFoundation/Variables/RequestVariables.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 3> kKindNames = {"json", "header", "cookie"};
}  // namespace

std::string_view rawValue(VariableCapture::Kind kind) { return rawvalue::name(kKindNames, kind); }

template <>
std::optional<VariableCapture::Kind> fromRawValue<VariableCapture::Kind>(std::string_view text) {
    return rawvalue::parse<VariableCapture::Kind>(kKindNames, text);
}

std::optional<std::string> CapturedResponse::cookieValue(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& header : headers) {
        if (!equalsIgnoringCase(header.name, "Set-Cookie")) continue;
        // The cookie itself: the first non-empty piece before a ";".
        std::string_view cookie = header.value;
        const std::size_t start = cookie.find_first_not_of(';');
        cookie = start == std::string_view::npos ? std::string_view() : cookie.substr(start);
        cookie = cookie.substr(0, cookie.find(';'));
        const std::size_t equals = cookie.find('=');
        if (equals == std::string_view::npos || trimWhitespace(cookie.substr(0, equals)) != name) continue;
        std::string_view value = trimWhitespace(cookie.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        found = std::string(value);
    }
    return found;
}

bool VariableCapture::isValid() const {
    return RequestVariables::isValidName(trimWhitespace(variable)) && !trimWhitespace(expression).empty();
}

std::optional<std::string> VariableCapture::value(const CapturedResponse& response) const {
    const std::string_view trimmed = trimWhitespace(expression);
    if (trimmed.empty()) return std::nullopt;
    switch (kind) {
        case Kind::header:
            for (const auto& header : response.headers) {
                if (equalsIgnoringCase(header.name, trimmed)) return header.value;
            }
            return std::nullopt;
        case Kind::cookie: return response.cookieValue(trimmed);
        case Kind::jsonPath: break;
    }
    if (!response.body) return std::nullopt;
    const auto path = JSONPath::parse(trimmed);
    if (!path) return std::nullopt;
    return path->text(response.body->view());
}

void JSONCoding<VariableCapture>::write(JSONWriter& writer, const VariableCapture& capture) {
    writer.beginObject()
        .member("id", capture.id)
        .member("variable", capture.variable)
        .member("kind", rawValue(capture.kind))
        .member("expression", capture.expression)
        .endObject();
}

VariableCapture JSONCoding<VariableCapture>::read(const JSONReader& reader) {
    return {reader.read<UUID>("id"), reader.read<std::string>("variable"),
            rawvalue::read<VariableCapture::Kind>(reader.member("kind"), kKindNames, "Kind"),
            reader.read<std::string>("expression")};
}

}  // namespace vyre
