#include "Platform/JSON/JSONValue.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "Platform/Foundation/Text.hpp"
#include "Platform/JSON/Internal/JSONText.hpp"

namespace vyre {

namespace {

bool isASCIIDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The next code point of a key, folded for comparison. Ill-formed bytes map to
// code points past U+10FFFF, one per byte value, so the order stays total.
char32_t nextFoldedCodePoint(std::string_view text, std::size_t& i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        ++i;
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    const std::size_t length = jsontext::utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    if (length == 0) {
        ++i;
        return 0x110000 + c;
    }
    char32_t code = length == 2 ? (p[0] & 0x1F) : length == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (p[k] & 0x3F);
    i += length;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(code), U_FOLD_CASE_DEFAULT));
}

std::size_t digitRunEnd(std::string_view text, std::size_t i) {
    while (i < text.size() && isASCIIDigit(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

std::size_t textHash(std::string_view text) {
    if (isASCII(text) || !isValidUTF8(text)) return std::hash<std::string_view>{}(text);
    return std::hash<std::string>{}(normalizeNFC(text));
}

std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4));
}

std::string objectKey(std::string key) {
    if (isASCII(key)) return key;
    return normalizeNFC(key);
}

std::string describePosition(const std::string& reason, std::size_t offset, std::size_t line, std::size_t column) {
    return reason + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ", byte " +
           std::to_string(offset) + ")";
}

}  // namespace

int compareJSONKeys(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[j]);
        if (isASCIIDigit(x) && isASCIIDigit(y)) {
            const std::size_t endA = digitRunEnd(a, i);
            const std::size_t endB = digitRunEnd(b, j);
            std::size_t startA = i;
            std::size_t startB = j;
            while (startA + 1 < endA && a[startA] == '0') ++startA;
            while (startB + 1 < endB && b[startB] == '0') ++startB;
            const std::size_t lengthA = endA - startA;
            const std::size_t lengthB = endB - startB;
            if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
            if (const int order = std::memcmp(a.data() + startA, b.data() + startB, lengthA); order != 0)
                return order < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        if (x < 0x80 && y < 0x80) {
            ++i;
            ++j;
            if (x == y) continue;
            if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
            if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
            if (x != y) return x < y ? -1 : 1;
            continue;
        }
        const char32_t foldedX = nextFoldedCodePoint(a, i);
        const char32_t foldedY = nextFoldedCodePoint(b, j);
        if (foldedX != foldedY) return foldedX < foldedY ? -1 : 1;
    }
    const bool aDone = i == a.size();
    const bool bDone = j == b.size();
    if (aDone != bDone) return aDone ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

JSONParseError::JSONParseError(std::string reason, std::size_t offset, std::size_t line, std::size_t column)
    : std::runtime_error(describePosition(reason, offset, line, column)),
      reason_(std::move(reason)),
      offset_(offset),
      line_(line),
      column_(column) {}

// MARK: - Readers

std::optional<bool> JSONValue::boolValue() const {
    if (const auto* value = std::get_if<0>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const {
    if (const auto* value = std::get_if<1>(&storage_)) return *value;
    if (const auto* value = std::get_if<2>(&storage_)) {
        const double x = *value;
        // Comparisons with NaN are false, so NaN falls through.
        if (x >= -9223372036854775808.0 && x < 9223372036854775808.0 && std::trunc(x) == x)
            return static_cast<std::int64_t>(x);
    }
    return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const {
    if (const auto* value = std::get_if<2>(&storage_)) return *value;
    if (const auto* value = std::get_if<1>(&storage_)) return static_cast<double>(*value);
    return std::nullopt;
}

const std::string* JSONValue::stringValue() const { return std::get_if<3>(&storage_); }

const JSONArray* JSONValue::arrayValue() const {
    const auto* value = std::get_if<4>(&storage_);
    return value ? value->get() : nullptr;
}

const JSONObject* JSONValue::objectValue() const {
    const auto* value = std::get_if<5>(&storage_);
    return value ? value->get() : nullptr;
}

const JSONValue* JSONValue::operator[](std::string_view key) const {
    const auto* object = objectValue();
    return object ? object->find(key) : nullptr;
}

const JSONValue* JSONValue::operator[](std::int64_t index) const {
    const auto* array = arrayValue();
    if (!array || index < 0 || static_cast<std::uint64_t>(index) >= array->size()) return nullptr;
    return &(*array)[static_cast<std::size_t>(index)];
}

// MARK: - Writing

namespace jsontext {

void appendValue(std::string& out, const JSONValue& value, std::size_t depth, const JSONWriteOptions& options) {
    switch (value.kind()) {
        case JSONValue::Kind::boolean: out.append(*value.boolValue() ? "true" : "false"); return;
        case JSONValue::Kind::integer: appendInteger(out, *value.intValue()); return;
        case JSONValue::Kind::floating: {
            // A zero keeps its fraction (and drops its sign) so that it reads
            // back as the floating-point zero it is, not as the integer 0.
            const double number = *value.doubleValue();
            if (number == 0) {
                out.append("0.0");
            } else {
                appendDouble(out, number);
            }
            return;
        }
        case JSONValue::Kind::string:
            appendString(out, *value.stringValue(), !options.withoutEscapingSlashes);
            return;
        case JSONValue::Kind::null: out.append("null"); return;
        case JSONValue::Kind::array: {
            const auto& elements = *value.arrayValue();
            out.push_back('[');
            bool first = true;
            for (const auto& element : elements) {
                if (!first) out.push_back(',');
                first = false;
                if (options.prettyPrinted) appendNewline(out, depth + 1);
                appendValue(out, element, depth + 1, options);
            }
            if (options.prettyPrinted && !elements.empty()) appendNewline(out, depth);
            out.push_back(']');
            return;
        }
        case JSONValue::Kind::object: {
            const auto& members = *value.objectValue();
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) out.push_back(',');
                first = false;
                if (options.prettyPrinted) appendNewline(out, depth + 1);
                appendString(out, key, !options.withoutEscapingSlashes);
                out.append(nameSeparator(options));
                appendValue(out, member, depth + 1, options);
            }
            if (options.prettyPrinted && !members.empty()) appendNewline(out, depth);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace jsontext

std::string JSONValue::jsonString() const {
    JSONWriteOptions options;
    options.withoutEscapingSlashes = true;
    return jsonString(options);
}

std::string JSONValue::jsonString(const JSONWriteOptions& options) const {
    std::string out;
    try {
        jsontext::appendValue(out, *this, 0, options);
    } catch (const JSONEncodeError&) {
        return "null";
    }
    return out;
}

// MARK: - Equality and hashing

bool operator==(const JSONValue& a, const JSONValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JSONValue::Kind::boolean: return *a.boolValue() == *b.boolValue();
        case JSONValue::Kind::integer: return std::get<1>(a.storage_) == std::get<1>(b.storage_);
        case JSONValue::Kind::floating: return std::get<2>(a.storage_) == std::get<2>(b.storage_);
        case JSONValue::Kind::string: return canonicallyEquivalent(*a.stringValue(), *b.stringValue());
        case JSONValue::Kind::array: {
            const auto* x = a.arrayValue();
            const auto* y = b.arrayValue();
            return x == y || *x == *y;
        }
        case JSONValue::Kind::object: {
            const auto* x = a.objectValue();
            const auto* y = b.objectValue();
            return x == y || *x == *y;
        }
        case JSONValue::Kind::null: return true;
    }
    return false;
}

std::size_t JSONValue::hashValue() const {
    std::size_t seed = static_cast<std::size_t>(kind()) * 0x100000001b3ULL;
    switch (kind()) {
        case Kind::boolean: return combine(seed, *boolValue() ? 1 : 0);
        case Kind::integer: return combine(seed, std::hash<std::int64_t>{}(std::get<1>(storage_)));
        case Kind::floating: {
            const double x = std::get<2>(storage_);
            return combine(seed, std::hash<double>{}(x == 0 ? 0.0 : x));
        }
        case Kind::string: return combine(seed, textHash(*stringValue()));
        case Kind::array:
            for (const auto& element : *arrayValue()) seed = combine(seed, element.hashValue());
            return seed;
        case Kind::object:
            // Members come in key order, so the hash does not depend on how the object was built.
            for (const auto& [key, member] : *objectValue()) {
                seed = combine(seed, std::hash<std::string>{}(key));
                seed = combine(seed, member.hashValue());
            }
            return seed;
        case Kind::null: return seed;
    }
    return seed;
}

// MARK: - JSONObject

JSONObject::JSONObject(std::initializer_list<Member> members) : JSONObject(std::vector<Member>(members)) {}

JSONObject::JSONObject(std::vector<Member> members) { adopt(members); }

void JSONObject::adopt(std::span<Member> source) {
    for (auto& member : source)
        if (!isASCII(member.first)) member.first = normalizeNFC(member.first);
    const auto notIncreasing = [](const Member& a, const Member& b) { return compareJSONKeys(a.first, b.first) >= 0; };
    if (std::adjacent_find(source.begin(), source.end(), notIncreasing) == source.end()) {
        members_.assign(std::make_move_iterator(source.begin()), std::make_move_iterator(source.end()));
        return;
    }
    // Sort positions rather than members (cheaper to move); stable, so among
    // equal keys the later pair comes last and its value is the one kept.
    std::vector<std::uint32_t> order(source.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto less = [&](std::uint32_t a, std::uint32_t b) { return compareJSONKeys(source[a].first, source[b].first) < 0; };
    if (order.size() <= 16) {
        for (std::size_t i = 1; i < order.size(); ++i)
            for (std::size_t k = i; k > 0 && less(order[k], order[k - 1]); --k) std::swap(order[k], order[k - 1]);
    } else {
        std::stable_sort(order.begin(), order.end(), less);
    }
    members_.reserve(source.size());
    for (const auto index : order) {
        Member& member = source[index];
        if (!members_.empty() && members_.back().first == member.first) {
            members_.back().second = std::move(member.second);
        } else {
            members_.push_back(std::move(member));
        }
    }
}

std::vector<JSONObject::Member>::const_iterator JSONObject::locate(std::string_view key) const {
    auto found = std::lower_bound(members_.begin(), members_.end(), key,
                                  [](const Member& m, std::string_view k) { return compareJSONKeys(m.first, k) < 0; });
    return found != members_.end() && found->first == key ? found : members_.end();
}

const JSONValue* JSONObject::find(std::string_view key) const {
    auto found = locate(key);
    if (found == members_.end() && !isASCII(key)) found = locate(normalizeNFC(key));
    return found == members_.end() ? nullptr : &found->second;
}

std::vector<JSONObject::Member>::iterator JSONObject::slot(std::string&& key) {
    if (members_.empty() || compareJSONKeys(members_.back().first, key) < 0)
        return members_.emplace(members_.end(), std::move(key), JSONValue());
    auto found = std::lower_bound(members_.begin(), members_.end(), key,
                                  [](const Member& m, const std::string& k) { return compareJSONKeys(m.first, k) < 0; });
    if (found != members_.end() && found->first == key) return found;
    return members_.emplace(found, std::move(key), JSONValue());
}

JSONObject& JSONObject::set(std::string key, JSONValue value) {
    slot(objectKey(std::move(key)))->second = std::move(value);
    return *this;
}

JSONValue& JSONObject::operator[](std::string key) { return slot(objectKey(std::move(key)))->second; }

bool JSONObject::erase(std::string_view key) {
    auto found = locate(key);
    if (found == members_.end() && !isASCII(key)) found = locate(normalizeNFC(key));
    if (found == members_.end()) return false;
    members_.erase(found);
    return true;
}

bool operator==(const JSONObject& a, const JSONObject& b) {
    if (a.size() != b.size()) return false;
    auto x = a.begin();
    for (auto y = b.begin(); y != b.end(); ++x, ++y)
        if (x->first != y->first || !(x->second == y->second)) return false;
    return true;
}

}  // namespace vyre
