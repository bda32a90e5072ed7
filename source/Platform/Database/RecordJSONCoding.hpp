#pragma once

// The JSON form of a table record: an object whose keys are the field names,
// written in field order; an absent optional field is left out, and may be
// missing or null when read; every other key is required. Bytes are Base64
// text. A record opts in with
//
//     template <> struct JSONCoding<NoteRecord> : RecordJSONCoding<NoteRecord> {};

#include <optional>
#include <type_traits>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

template <TableRecord R>
struct RecordJSONCoding {
    static void write(JSONWriter& writer, const R& value) {
        writer.beginObject();
        record::forEachColumn<R>([&](const auto& column) { writeField(writer, column.name, value.*(column.member)); });
        writer.endObject();
    }

    static R read(const JSONReader& reader) {
        R value{};
        record::forEachColumn<R>([&](const auto& column) {
            using T = typename std::remove_cvref_t<decltype(column)>::ValueType;
            value.*(column.member) = readField<T>(reader, column.name);
        });
        return value;
    }

private:
    template <class T>
    static void writeField(JSONWriter& writer, std::string_view key, const T& field) {
        if constexpr (isOptionalValue<T>) {
            if (field) writeField(writer, key, *field);
        } else if constexpr (std::is_same_v<T, Blob>) {
            writer.key(key).data(field.bytes);
        } else {
            writer.member(key, field);
        }
    }

    template <class T>
    static T readField(const JSONReader& reader, std::string_view key) {
        if constexpr (isOptionalValue<T>) {
            using Value = typename T::value_type;
            const auto member = reader.memberIfPresent(key);
            if (!member) return std::nullopt;
            if constexpr (std::is_same_v<Value, Blob>) {
                return Blob(member->readData());
            } else {
                return member->template read<Value>();
            }
        } else if constexpr (std::is_same_v<T, Blob>) {
            return Blob(reader.member(key).readData());
        } else {
            return reader.template read<T>(key);
        }
    }
};

}  // namespace vyre
