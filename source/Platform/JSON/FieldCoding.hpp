#pragma once

// One field list per wire value (the core wire, the storage channel), walked
// by both directions of its coding. A structure lists its members in declaration order with their JSON keys:
//
//     struct CoreToolAnswer {
//         std::vector<std::string> texts;
//         bool isError = false;
//         static constexpr auto fields() {
//             return std::tuple{wire::field("texts", &CoreToolAnswer::texts),
//                               wire::field("isError", &CoreToolAnswer::isError)};
//         }
//     };
//
// An enumeration with values is a std::variant of such structures, each also
// naming its case (`static constexpr std::string_view name = "stopProxy";`,
// or `caseName` when the case has a value called "name").
// Optional members are left out when absent and read as absent when missing
// or null; every other member is required. A map keyed by UUIDs is a JSON
// array alternating key and value; a set of texts is an array (duplicates
// collapse on reading). Values are built by aggregate
// initialisation from the members read, in order, so the field list must name
// every member.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

// A case without values.
#define VYRE_WIRE_EMPTY_CASE(Type, caseName)                         \
    struct Type {                                                    \
        static constexpr std::string_view name = caseName;           \
        static constexpr auto fields() { return std::tuple<>{}; }    \
        friend bool operator==(const Type&, const Type&) = default;  \
    }

namespace vyre::wire {

template <class Owner, class T>
struct Field {
    std::string_view key;
    T Owner::*member;
};

template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view key, T Owner::*member) {
    return {key, member};
}

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool isUUIDMap = false;
template <class V>
inline constexpr bool isUUIDMap<std::unordered_map<UUID, V>> = true;
template <class V>
inline constexpr bool isUUIDMap<std::map<UUID, V>> = true;

template <class T>
inline constexpr bool isTextSet = false;
template <>
inline constexpr bool isTextSet<std::set<std::string>> = true;

template <class T>
void writeValue(JSONWriter& writer, const T& value) {
    if constexpr (isUUIDMap<T>) {
        writer.beginArray();
        for (const auto& [key, element] : value) writer.uuid(key).value(element);
        writer.endArray();
    } else if constexpr (isTextSet<T>) {
        writer.beginArray();
        for (const auto& text : value) writer.string(text);
        writer.endArray();
    } else {
        writer.value(value);
    }
}

template <class T>
T readValue(const JSONReader& reader) {
    if constexpr (isUUIDMap<T>) {
        const auto elements = reader.elements();
        if (elements.size() % 2 != 0) {
            reader.fail(JSONDecodeError::Kind::valueNotFound, "A key without its value at the end of the array.");
        }
        T map;
        if constexpr (requires { map.reserve(0); }) map.reserve(elements.size() / 2);
        for (std::size_t i = 0; i < elements.size(); i += 2) {
            map.insert_or_assign(elements[i].readUUID(), elements[i + 1].template read<typename T::mapped_type>());
        }
        return map;
    } else if constexpr (isTextSet<T>) {
        T set;
        for (const auto& element : reader.elements()) set.insert(element.readString());
        return set;
    } else {
        return reader.template read<T>();
    }
}

template <class Owner, class T>
void writeMember(JSONWriter& writer, const Owner& owner, const Field<Owner, T>& field) {
    const T& value = owner.*(field.member);
    if constexpr (isOptional<T>) {
        if (!value) return;
        writer.key(field.key);
        writeValue(writer, *value);
    } else {
        writer.key(field.key);
        writeValue(writer, value);
    }
}

template <class Owner, class T>
T readMember(const JSONReader& reader, const Field<Owner, T>& field) {
    if constexpr (isOptional<T>) {
        const auto member = reader.memberIfPresent(field.key);
        if (!member) return std::nullopt;
        return readValue<typename T::value_type>(*member);
    } else if constexpr (isUUIDMap<T> || isTextSet<T>) {
        return readValue<T>(reader.member(field.key));
    } else {
        return reader.template read<T>(field.key);
    }
}

// The members of `value` into the object being written.
template <class Owner>
void writeMembers(JSONWriter& writer, const Owner& value) {
    std::apply([&](const auto&... fields) { (writeMember(writer, value, fields), ...); }, Owner::fields());
}

// An Owner from the members of the object at `reader`, read in field order.
template <class Owner>
Owner readMembers(const JSONReader& reader) {
    reader.object();
    return std::apply([&](const auto&... fields) { return Owner{readMember(reader, fields)...}; }, Owner::fields());
}

// A structure: {"key":value,...}.
template <class Owner>
void writeStructure(JSONWriter& writer, const Owner& value) {
    writer.beginObject();
    writeMembers(writer, value);
    writer.endObject();
}

// A case's JSON key: its `caseName`, or its `name` when it has no member of
// that name (a case with a "name" value spells its key `caseName`).
template <class Case>
constexpr std::string_view caseKey() {
    if constexpr (requires { Case::caseName; }) {
        return Case::caseName;
    } else {
        return Case::name;
    }
}

template <class Variant>
struct CaseNames;
template <class... Cases>
struct CaseNames<std::variant<Cases...>> {
    static constexpr std::array<std::string_view, sizeof...(Cases)> names{caseKey<Cases>()...};
};

// An enumeration: {"<case>":{...values...}}.
template <class Variant>
void writeCase(JSONWriter& writer, const Variant& value) {
    std::visit(
        [&](const auto& alternative) {
            writer.beginCase(caseKey<std::decay_t<decltype(alternative)>>());
            writeMembers(writer, alternative);
            writer.endCase();
        },
        value);
}

template <class Variant, std::size_t... I>
Variant readAlternative(std::size_t index, const JSONReader& values, std::index_sequence<I...>) {
    using Read = Variant (*)(const JSONReader&);
    static constexpr Read readers[] = {
        [](const JSONReader& reader) -> Variant { return readMembers<std::variant_alternative_t<I, Variant>>(reader); }...};
    return readers[index](values);
}

// Exactly one key must name a case (others are ignored), else typeMismatch
// with "Invalid number of keys found, expected one."
template <class Variant>
Variant readCase(const JSONReader& reader) {
    const auto found = reader.keyedCase(CaseNames<Variant>::names);
    return readAlternative<Variant>(found.index, found.values, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// An enumeration whose cases carry no values: {"<case>":{}}, the names in case order.
template <class E, std::size_t N>
void writeUnitCase(JSONWriter& writer, const std::array<std::string_view, N>& names, E value) {
    writer.emptyCase(names[static_cast<std::size_t>(value)]);
}
template <class E, std::size_t N>
E readUnitCase(const JSONReader& reader, const std::array<std::string_view, N>& names) {
    return static_cast<E>(reader.keyedCase(names).index);
}

// The JSON key of an enumeration's case (a type whose `value` is the variant).
template <class Enumeration>
std::string_view caseName(const Enumeration& enumeration) {
    return CaseNames<typename Enumeration::Case>::names[enumeration.value.index()];
}

// The coding of an enumeration whose `value` is the variant of its cases:
//     template <> struct JSONCoding<CoreReply> : wire::EnumerationCoding<CoreReply> {};
template <class Enumeration>
struct EnumerationCoding {
    static void write(JSONWriter& writer, const Enumeration& enumeration) { writeCase(writer, enumeration.value); }
    static Enumeration read(const JSONReader& reader) { return {readCase<typename Enumeration::Case>(reader)}; }
};

// The coding of a structure with a field list.
template <class Structure>
struct StructureCoding {
    static void write(JSONWriter& writer, const Structure& value) { writeStructure(writer, value); }
    static Structure read(const JSONReader& reader) { return readMembers<Structure>(reader); }
};

}  // namespace vyre::wire
