#include "VyreFoundation/Variables/VariableCapture.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 3> kKindNames = {"json", "header", "cookie"};
}  // namespace

std::string_view rawValue(VariableCapture::Kind kind) { return rawvalue::name(kKindNames, kind); }

template <>
std::optional<VariableCapture::Kind> fromRawValue<VariableCapture::Kind>(std::string_view text) {
    return rawvalue::parse<VariableCapture::Kind>(kKindNames, text);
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
