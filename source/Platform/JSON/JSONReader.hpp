#pragma once

// Reading model types out of a parsed JSONValue, with errors that name the
// key path ("$.params.items[2].id").
//
//     ConnectedClient JSONCoding<ConnectedClient>::read(const JSONReader& json) {
//         return {json.read<UUID>("id"),                       // required
//                 json.readIfPresent<std::string>("client"),   // missing or null: absent
//                 json.read<std::int64_t>("pid"),
//                 json.read<Date>("connectedAt")};
//     }
//     auto client = decodeJSON<ConnectedClient>(text);
//
// Keyed enumerations: `auto c = json.keyedCase({"stopProxy", "share"});`
// gives the one case name present (other keys are ignored) and a reader of
// its object of values.
//
// Byte data is read from Base64 text unless the root reader is given a data
// reader (the core wire's references into its frame's payload); every reader
// made from it uses the same one.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONValue.hpp"

namespace vyre {

class JSONDecodeError : public std::runtime_error {
public:
    enum class Kind {
        typeMismatch,   // a value of another JSON kind (or a keyed enum without exactly one case)
        keyNotFound,    // a required key is missing
        valueNotFound,  // null where a value is required
        dataCorrupted,  // the right kind but an unusable value (a malformed UUID, a fraction)
    };

    JSONDecodeError(Kind kind, std::string path, std::string description);

    Kind kind() const { return kind_; }
    // Where the fault is: "$" for the whole value, then ".key" and "[index]".
    const std::string& path() const { return path_; }
    // The fault alone, without the path; what() is "<path>: <description>".
    const std::string& description() const { return description_; }

private:
    Kind kind_;
    std::string path_;
    std::string description_;
};

inline constexpr std::string_view kInvalidNumberOfKeysDescription = "Invalid number of keys found, expected one.";

struct JSONKeyedCase;
class JSONReader;

// Reads the byte string at the reader's value, in place of Base64 text.
using JSONDataReader = std::function<std::string(const JSONReader&)>;

// A view of one value inside a parsed document and of its path there. It
// refers to the value; the document must outlive the reader. The reader that
// JSONCoding<T>::read is given is valid during that call only.
class JSONReader {
public:
    explicit JSONReader(const JSONValue& value, std::string path = "$") : value_(&value), path_(std::move(path)) {}
    JSONReader(JSONValue&&, std::string = "$") = delete;  // would dangle
    // Byte data read by `dataReader`, which must outlive this reader and its children.
    JSONReader(const JSONValue& value, const JSONDataReader& dataReader) : value_(&value), path_("$"), dataReader_(&dataReader) {}
    JSONReader(JSONValue&&, const JSONDataReader&) = delete;
    JSONReader(const JSONValue&, JSONDataReader&&) = delete;

    const JSONValue& value() const { return *value_; }
    std::string path() const;

    // The whole value as T: bool, std::string, integers (a double counts when
    // it is whole), double (integers count), UUID (36 characters, either
    // case), Date (a number of seconds since 2001), JSONValue (null included),
    // std::optional (null is absent), std::vector, std::map keyed by text, or
    // a type with a JSONCoding<T>::read. Null where a value is needed fails
    // with valueNotFound.
    template <class T>
    T read() const;

    // Object members; a value that is not an object fails with typeMismatch.
    // A required member must be present (it may be null; the read decides).
    JSONReader member(std::string_view key) const;
    // Nothing when the member is missing or null.
    std::optional<JSONReader> memberIfPresent(std::string_view key) const;
    bool contains(std::string_view key) const { return memberIfPresent(key).has_value(); }
    template <class T>
    T read(std::string_view key) const {
        return JSONReader(requiredMember(key), this, key).read<T>();
    }
    template <class T>
    std::optional<T> readIfPresent(std::string_view key) const {
        const JSONValue* found = presentMember(key);
        if (!found) return std::nullopt;
        return JSONReader(*found, this, key).read<T>();
    }
    const JSONObject& object() const;

    // Array elements; a value that is not an array fails with typeMismatch.
    const JSONArray& array() const;
    std::vector<JSONReader> elements() const;

    // The keyed enumeration case of an object: exactly one key must be one of
    // `caseNames` (matched exactly; other keys are ignored), else typeMismatch
    // with kInvalidNumberOfKeysDescription. Its value must be an object.
    JSONKeyedCase keyedCase(std::span<const std::string_view> caseNames) const;
    JSONKeyedCase keyedCase(std::initializer_list<std::string_view> caseNames) const;

    [[noreturn]] void fail(JSONDecodeError::Kind kind, std::string description) const;
    // dataCorrupted at this value: for values of the right kind that make no sense.
    [[noreturn]] void fail(std::string description) const { fail(JSONDecodeError::Kind::dataCorrupted, std::move(description)); }
    // typeMismatch (or valueNotFound for null): `expected` names what was wanted.
    [[noreturn]] void failExpecting(std::string_view expected) const;

    bool readBool() const;
    std::string readString() const;
    std::int64_t readInt64() const;
    double readDouble() const;
    UUID readUUID() const;
    Date readDate() const;
    // Byte data written by JSONWriter::data: Base64 text, or through the data reader.
    std::string readData() const;

private:
    // A child whose path is worked out from its parent's only when needed:
    // for reads that finish while the parent is alive.
    JSONReader(const JSONValue& value, const JSONReader* parent, std::string_view key)
        : value_(&value), parent_(parent), key_(key), dataReader_(parent->dataReader_) {}
    JSONReader(const JSONValue& value, const JSONReader* parent, std::size_t index)
        : value_(&value), parent_(parent), index_(index), isIndex_(true), dataReader_(parent->dataReader_) {}
    // A child that keeps its own path.
    JSONReader(const JSONValue& value, std::string path, const JSONDataReader* dataReader)
        : value_(&value), path_(std::move(path)), dataReader_(dataReader) {}

    template <class T>
    T readInteger() const;
    // The text in place; the readers of text-based values parse it without a copy.
    const std::string& stringValue() const;
    const JSONValue& requiredMember(std::string_view key) const;
    const JSONValue* presentMember(std::string_view key) const;
    void appendPath(std::string& out) const;

    const JSONValue* value_;
    std::string path_;  // without a parent
    const JSONReader* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
    const JSONDataReader* dataReader_ = nullptr;
};

struct JSONKeyedCase {
    std::size_t index;      // position of the case among the names given
    std::string_view name;  // that name
    JSONReader values;      // the case's object of values ("_0" for an unlabelled one)
};

// Parses `text` and reads a T from it (JSONParseError or JSONDecodeError).
template <class T>
T decodeJSON(std::string_view text) {
    const JSONValue document = JSONValue::parse(text);
    return JSONReader(document).read<T>();
}

template <class T>
T JSONReader::readInteger() const {
    const std::int64_t value = readInt64();
    if constexpr (!std::same_as<T, std::int64_t>) {
        const bool fits = std::is_signed_v<T> ? value >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                                    value <= static_cast<std::int64_t>(std::numeric_limits<T>::max())
                                              : value >= 0 && static_cast<std::uint64_t>(value) <=
                                                                  static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (!fits) fail("Number " + std::to_string(value) + " is out of range.");
    }
    return static_cast<T>(value);
}

template <class T>
T JSONReader::read() const {
    if constexpr (std::same_as<T, bool>) {
        return readBool();
    } else if constexpr (std::same_as<T, std::string>) {
        return readString();
    } else if constexpr (std::integral<T>) {
        return readInteger<T>();
    } else if constexpr (std::floating_point<T>) {
        return static_cast<T>(readDouble());
    } else if constexpr (std::same_as<T, UUID>) {
        return readUUID();
    } else if constexpr (std::same_as<T, Date>) {
        return readDate();
    } else if constexpr (std::same_as<T, JSONValue>) {
        return *value_;
    } else if constexpr (requires { typename T::value_type; requires std::same_as<T, std::optional<typename T::value_type>>; }) {
        if (value_->isNull()) return std::nullopt;
        return read<typename T::value_type>();
    } else if constexpr (requires { typename T::value_type; requires std::same_as<T, std::vector<typename T::value_type>>; }) {
        T result;
        const auto& values = array();
        result.reserve(values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            result.push_back(JSONReader(values[i], this, i).template read<typename T::value_type>());
        return result;
    } else if constexpr (requires {
                             typename T::mapped_type;
                             requires std::same_as<T, std::map<std::string, typename T::mapped_type>>;
                         }) {
        T result;
        for (const auto& [key, element] : object())
            result.emplace(key, JSONReader(element, this, key).template read<typename T::mapped_type>());
        return result;
    } else {
        return JSONCoding<T>::read(*this);
    }
}

}  // namespace vyre
