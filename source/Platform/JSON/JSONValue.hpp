#pragma once

// The one dynamic JSON value of the system: tool arguments and results, tool
// schemas, JSON-RPC messages and core socket messages are built from it.
//
//     JSONValue schema = JSONObject{
//         {"type", "object"},
//         {"properties", JSONObject{{"url", JSONObject{{"type", "string"}}}}},
//         {"required", JSONArray{"url"}},
//     };
//     auto value = JSONValue::parse(text);          // throws JSONParseError
//     if (auto url = value["url"]) ... url->stringValue() ...
//     value.jsonString();                           // compact, sorted keys, "/" as is

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vyre {

class JSONValue;
class JSONObject;
using JSONArray = std::vector<JSONValue>;

// Customisation point of the model coders: specialise with
//     static void write(JSONWriter&, const T&);
//     static T read(const JSONReader&);
// (either may be left out when only one direction is needed).
template <class T>
struct JSONCoding;

// The order in which object keys are written: without regard to letter case,
// runs of ASCII digits compared by numeric value ("a9" < "a10"); texts that
// still tie are ordered by their bytes so the order is total.
int compareJSONKeys(std::string_view a, std::string_view b);

struct JSONKeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return compareJSONKeys(a, b) < 0; }
};

// How JSON text is laid out. The defaults are those of the model coders.
struct JSONWriteOptions {
    // Two spaces per level, one member or element per line, `"key" : value`.
    bool prettyPrinted = false;
    // Members in JSON key order instead of the order written. Only matters to
    // `JSONWriter`: the objects of a `JSONValue` are always written sorted.
    bool sortedKeys = false;
    // "/" as is instead of "\/".
    bool withoutEscapingSlashes = false;
};

// Text that is not exactly one JSON value.
class JSONParseError : public std::runtime_error {
public:
    JSONParseError(std::string reason, std::size_t offset, std::size_t line, std::size_t column);

    const std::string& reason() const { return reason_; }
    // Byte offset of the fault; line and column count from 1 (columns in bytes).
    std::size_t offset() const { return offset_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

private:
    std::string reason_;
    std::size_t offset_;
    std::size_t line_;
    std::size_t column_;
};

// A value that JSON cannot hold (a non-finite number), met while writing.
class JSONEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JSONValue {
public:
    // The cases, in their defined order ("floating" is the double case).
    enum class Kind : std::uint8_t { boolean, integer, floating, string, array, object, null };

    // Literal-style construction: no value, a Boolean, an integer, a
    // floating-point number, text, a JSONArray or a JSONObject.
    JSONValue() noexcept : storage_(std::in_place_index<6>, nullptr) {}
    JSONValue(std::nullptr_t) noexcept : JSONValue() {}
    JSONValue(std::nullopt_t) noexcept : JSONValue() {}
    JSONValue(bool value) noexcept : storage_(std::in_place_index<0>, value) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
                 !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
    JSONValue(T value) noexcept : storage_(fromIntegral(value)) {}
    template <std::floating_point T>
    JSONValue(T value) noexcept : storage_(std::in_place_index<2>, static_cast<double>(value)) {}
    JSONValue(const char* text) : storage_(std::in_place_index<3>, text) {}
    JSONValue(std::string_view text) : storage_(std::in_place_index<3>, text) {}
    JSONValue(std::string text) noexcept : storage_(std::in_place_index<3>, std::move(text)) {}
    JSONValue(JSONArray elements);
    JSONValue(JSONObject members);
    // An absent optional is null.
    template <class T>
        requires std::constructible_from<JSONValue, const T&>
    JSONValue(const std::optional<T>& value) : JSONValue() {
        if (value) *this = JSONValue(*value);
    }
    // Guards against pointers and characters silently becoming Booleans.
    template <class T>
        requires(!std::same_as<std::remove_cv_t<T>, char>)
    JSONValue(T*) = delete;
    template <class T>
        requires(std::same_as<T, char> || std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
                 std::same_as<T, char32_t> || std::same_as<T, wchar_t>)
    JSONValue(T) = delete;

    // Each case built directly.
    static JSONValue boolean(bool value) { return JSONValue(value); }
    static JSONValue integer(std::int64_t value) { return JSONValue(value); }
    static JSONValue floating(double value) { return JSONValue(value); }
    static JSONValue string(std::string text) { return JSONValue(std::move(text)); }
    static JSONValue array(JSONArray elements);
    static JSONValue object(JSONObject members);
    static JSONValue null() { return JSONValue(); }

    // Parses one JSON value from UTF-8 text. Whole numbers within the signed
    // 64-bit range become integers whatever their notation ("3.0", "3e0",
    // "-0"), except a zero with a fraction ("0.0"), which is how a double zero
    // is written; other numbers doubles (one too small for a double is a double
    // zero); a number beyond a double's range fails.
    // Ill-formed UTF-8 and unpaired surrogate escapes are rejected; nesting
    // deeper than kMaxDepth is rejected. A repeated key keeps its last value.
    static JSONValue parse(std::string_view text);
    static JSONValue parse(std::span<const std::uint8_t> bytes);
    static constexpr std::size_t kMaxDepth = 512;

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // Readers: nothing when the value is not of the case named.
    std::optional<bool> boolValue() const;
    // The integer; for a double, the whole number it holds when it has no
    // fraction and lies in [-2^63, 2^63).
    std::optional<std::int64_t> intValue() const;
    // The double, or an integer as a double.
    std::optional<double> doubleValue() const;
    const std::string* stringValue() const;
    const JSONArray* arrayValue() const;
    const JSONObject* objectValue() const;

    // The member under `key` of an object; nothing for a missing key or a
    // value that is not an object.
    const JSONValue* operator[](std::string_view key) const;
    // The element at `index` of an array; nothing when out of range or not an array.
    const JSONValue* operator[](std::int64_t index) const;

    // Compact JSON text with sorted keys and "/" unescaped. A whole double is
    // written without a fraction (3.0 as 3, which reads back as an integer),
    // except zero, written 0.0 so that a zero parsed as a double (1e-400)
    // reads back as one. Never fails: a
    // non-finite double anywhere makes the whole text "null". Ill-formed
    // UTF-8 inside a string is written as U+FFFD, so the text is always JSON.
    std::string jsonString() const;
    // The same with other layout options (keys are sorted whatever they say).
    std::string jsonString(const JSONWriteOptions& options) const;

    // Same case and equal payloads: text by canonical equivalence, doubles by
    // IEEE equality, objects as maps. The integer 1 and the double 1.0 differ.
    friend bool operator==(const JSONValue& a, const JSONValue& b);
    std::size_t hashValue() const;

private:
    friend class JSONParser;
    using Storage = std::variant<bool, std::int64_t, double, std::string, std::shared_ptr<const JSONArray>,
                                 std::shared_ptr<const JSONObject>, std::nullptr_t>;

    template <class T>
    static Storage fromIntegral(T value) noexcept {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (value > static_cast<T>(INT64_MAX)) return Storage(std::in_place_index<2>, static_cast<double>(value));
        }
        return Storage(std::in_place_index<1>, static_cast<std::int64_t>(value));
    }

    Storage storage_;
};

// The members of a JSON object: keys unique, iterated in JSON key order.
// Keys that are not plain ASCII are kept in Unicode Normalization Form C, so
// canonically equivalent spellings name the same member.
class JSONObject {
public:
    using Member = std::pair<std::string, JSONValue>;
    using value_type = Member;
    using const_iterator = std::vector<Member>::const_iterator;
    using iterator = const_iterator;

    JSONObject() = default;
    // When a key occurs more than once, the later pair's value wins.
    JSONObject(std::initializer_list<Member> members);
    explicit JSONObject(std::vector<Member> members);

    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }

    const JSONValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Adds the member or replaces its value. Cheapest when keys come in order.
    JSONObject& set(std::string key, JSONValue value);
    // The member's value, added as null when missing.
    JSONValue& operator[](std::string key);
    bool erase(std::string_view key);

    friend bool operator==(const JSONObject& a, const JSONObject& b);

private:
    friend class JSONParser;
    // Takes the members out of `source`; the later of equal keys wins.
    void adopt(std::span<Member> source);
    std::vector<Member>::iterator slot(std::string&& key);
    std::vector<Member>::const_iterator locate(std::string_view key) const;

    std::vector<Member> members_;  // sorted by JSONKeyLess
};

inline JSONValue::JSONValue(JSONArray elements)
    : storage_(std::in_place_index<4>, std::make_shared<const JSONArray>(std::move(elements))) {}
inline JSONValue::JSONValue(JSONObject members)
    : storage_(std::in_place_index<5>, std::make_shared<const JSONObject>(std::move(members))) {}
inline JSONValue JSONValue::array(JSONArray elements) { return JSONValue(std::move(elements)); }
inline JSONValue JSONValue::object(JSONObject members) { return JSONValue(std::move(members)); }

}  // namespace vyre

template <>
struct std::hash<vyre::JSONValue> {
    std::size_t operator()(const vyre::JSONValue& value) const { return value.hashValue(); }
};
