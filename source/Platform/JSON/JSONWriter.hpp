#pragma once

// The streaming JSON writer of the model coders (wire messages, database
// columns, files). Object members come out in the order they are written
// unless sorted keys are asked for; "/" is written "\/" unless asked otherwise.
//
//     JSONWriter writer;                       // compact, "\/", members in order
//     writer.beginObject()
//         .member("id", client.id)             // UUID: upper-case text
//         .memberIfPresent("client", client.name)
//         .member("connectedAt", client.connectedAt)   // Date: seconds since 2001
//         .endObject();
//     std::string text = writer.finish();
//
// Byte data is Base64 text unless the writer is given a data writer (the core
// wire writes a reference into its frame's payload instead).
//
// A JSONValue written into it keeps its sorted keys. Ill-formed UTF-8 in a
// string or key is written as U+FFFD. Writing a non-finite
// double throws JSONEncodeError; the writer is then unusable. Misuse (a value
// without a key inside an object, unbalanced ends) throws std::logic_error.

#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONValue.hpp"

namespace vyre {

class JSONWriter {
public:
    // Writes one byte string as exactly one JSON value, in place of the Base64 text.
    using DataWriter = std::function<void(JSONWriter&, std::string_view bytes)>;

    explicit JSONWriter(JSONWriteOptions options = {}, DataWriter dataWriter = {});

    JSONWriter& beginObject();
    JSONWriter& endObject();
    JSONWriter& beginArray();
    JSONWriter& endArray();
    // The next member's name; its value follows.
    JSONWriter& key(std::string_view name);

    JSONWriter& null();
    JSONWriter& boolean(bool value);
    JSONWriter& integer(std::int64_t value);
    JSONWriter& number(double value);
    JSONWriter& string(std::string_view text);
    JSONWriter& json(const JSONValue& value);
    // Upper-case 36-character text.
    JSONWriter& uuid(const UUID& id);
    // Seconds since 2001-01-01 00:00:00 UTC.
    JSONWriter& date(Date date);
    // Byte data (bodies, payloads): Base64 text, or what the data writer writes.
    JSONWriter& data(std::string_view bytes);

    // Any value: the scalars above, text, JSONValue, UUID, Date, std::optional
    // (absent as null), std::vector (array), std::map keyed by text (object),
    // or a type with a JSONCoding<T>::write.
    template <class T>
    JSONWriter& value(const T& value);

    template <class T>
    JSONWriter& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }
    // Leaves the member out when the value is absent.
    template <class T>
    JSONWriter& memberIfPresent(std::string_view name, const std::optional<T>& v) {
        if (v) member(name, *v);
        return *this;
    }

    // Keyed enumeration cases: {"<name>":{...values...}}. The values of the
    // case go between begin and end as members ("_0" for an unlabelled one).
    JSONWriter& beginCase(std::string_view name);
    JSONWriter& endCase();
    // A case without values: {"<name>":{}}.
    JSONWriter& emptyCase(std::string_view name);

    // Whether one whole value has been written.
    bool isComplete() const { return complete_; }
    // The text; the writer must hold one whole value.
    std::string finish();

private:
    struct Frame {
        bool isObject = false;
        bool awaitingValue = false;  // object: a key was written, its value not yet
        std::size_t count = 0;
        std::string* out = nullptr;  // where the container's own text goes
        // Sorted objects keep their members until the end: (key, value text).
        std::vector<std::pair<std::string, std::string>> members;
    };

    std::string& prepareValue();
    void endValue();
    void writeSortedMembers(Frame& frame);

    JSONWriteOptions options_;
    DataWriter dataWriter_;
    std::string output_;
    std::deque<Frame> frames_;
    bool complete_ = false;
};

// The JSON text of one value, written with `options`.
template <class T>
std::string encodeJSON(const T& value, JSONWriteOptions options = {}) {
    JSONWriter writer(options);
    writer.value(value);
    return writer.finish();
}

template <class T>
JSONWriter& JSONWriter::value(const T& v) {
    if constexpr (std::same_as<T, bool>) {
        return boolean(v);
    } else if constexpr (std::same_as<T, std::nullptr_t> || std::same_as<T, std::nullopt_t>) {
        return null();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return string(std::string_view(v));
    } else if constexpr (std::integral<T>) {
        static_assert(!std::same_as<T, char>, "write a char as text");
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (v > static_cast<T>(INT64_MAX)) return number(static_cast<double>(v));
        }
        return integer(static_cast<std::int64_t>(v));
    } else if constexpr (std::floating_point<T>) {
        return number(static_cast<double>(v));
    } else if constexpr (std::same_as<T, JSONValue>) {
        return json(v);
    } else if constexpr (std::same_as<T, JSONObject> || std::same_as<T, JSONArray>) {
        return json(JSONValue(v));
    } else if constexpr (std::same_as<T, UUID>) {
        return uuid(v);
    } else if constexpr (std::same_as<T, Date>) {
        return date(v);
    } else if constexpr (requires { typename T::value_type; requires std::same_as<T, std::optional<typename T::value_type>>; }) {
        return v ? value(*v) : null();
    } else if constexpr (requires { typename T::value_type; requires std::same_as<T, std::vector<typename T::value_type>>; }) {
        beginArray();
        for (const auto& element : v) value(element);
        return endArray();
    } else if constexpr (requires {
                             typename T::mapped_type;
                             requires std::same_as<T, std::map<std::string, typename T::mapped_type>>;
                         }) {
        beginObject();
        for (const auto& [name, element] : v) member(name, element);
        return endObject();
    } else {
        JSONCoding<T>::write(*this, v);
        return *this;
    }
}

}  // namespace vyre
