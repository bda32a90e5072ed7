#include "ProxyEngine/Rules/MatchMode.hpp"

#include "Platform/JSON/RawValueCoding.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 2> kNames = {"glob", "regex"};
}

std::string_view rawValue(MatchMode mode) { return rawvalue::name(kNames, mode); }

template <>
std::optional<MatchMode> fromRawValue<MatchMode>(std::string_view text) { return rawvalue::parse<MatchMode>(kNames, text); }

void JSONCoding<MatchMode>::write(JSONWriter& writer, MatchMode mode) { writer.string(rawValue(mode)); }

MatchMode JSONCoding<MatchMode>::read(const JSONReader& reader) {
    return rawvalue::read<MatchMode>(reader, kNames, "MatchMode");
}

}  // namespace vyre
