#include "Platform/JSON/JSONWriter.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/JSON/Internal/JSONText.hpp"

namespace vyre {

JSONWriter::JSONWriter(JSONWriteOptions options, DataWriter dataWriter)
    : options_(options), dataWriter_(std::move(dataWriter)) {}

std::string& JSONWriter::prepareValue() {
    if (frames_.empty()) {
        if (complete_) throw std::logic_error("JSONWriter: a second top-level value");
        return output_;
    }
    Frame& frame = frames_.back();
    if (frame.isObject) {
        if (!frame.awaitingValue) throw std::logic_error("JSONWriter: an object member needs a key first");
        frame.awaitingValue = false;
        return options_.sortedKeys ? frame.members.back().second : *frame.out;
    }
    if (frame.count > 0) frame.out->push_back(',');
    if (options_.prettyPrinted) jsontext::appendNewline(*frame.out, frames_.size());
    ++frame.count;
    return *frame.out;
}

void JSONWriter::endValue() {
    if (frames_.empty()) complete_ = true;
}

JSONWriter& JSONWriter::beginObject() {
    std::string& out = prepareValue();
    frames_.emplace_back();
    frames_.back().isObject = true;
    frames_.back().out = &out;
    if (!options_.sortedKeys) out.push_back('{');
    return *this;
}

JSONWriter& JSONWriter::key(std::string_view name) {
    if (frames_.empty() || !frames_.back().isObject) throw std::logic_error("JSONWriter: a key outside an object");
    Frame& frame = frames_.back();
    if (frame.awaitingValue) throw std::logic_error("JSONWriter: a key where a value was due");
    if (options_.sortedKeys) {
        frame.members.emplace_back(std::string(name), std::string());
    } else {
        if (frame.count > 0) frame.out->push_back(',');
        if (options_.prettyPrinted) jsontext::appendNewline(*frame.out, frames_.size());
        jsontext::appendString(*frame.out, name, !options_.withoutEscapingSlashes);
        frame.out->append(jsontext::nameSeparator(options_));
    }
    ++frame.count;
    frame.awaitingValue = true;
    return *this;
}

void JSONWriter::writeSortedMembers(Frame& frame) {
    std::stable_sort(frame.members.begin(), frame.members.end(),
                     [](const auto& a, const auto& b) { return compareJSONKeys(a.first, b.first) < 0; });
    std::string& out = *frame.out;
    out.push_back('{');
    bool first = true;
    for (const auto& [name, text] : frame.members) {
        if (!first) out.push_back(',');
        first = false;
        if (options_.prettyPrinted) jsontext::appendNewline(out, frames_.size());
        jsontext::appendString(out, name, !options_.withoutEscapingSlashes);
        out.append(jsontext::nameSeparator(options_));
        out.append(text);
    }
    if (options_.prettyPrinted && !frame.members.empty()) jsontext::appendNewline(out, frames_.size() - 1);
    out.push_back('}');
}

JSONWriter& JSONWriter::endObject() {
    if (frames_.empty() || !frames_.back().isObject) throw std::logic_error("JSONWriter: endObject without an object");
    Frame& frame = frames_.back();
    if (frame.awaitingValue) throw std::logic_error("JSONWriter: an object ended after a key");
    if (options_.sortedKeys) {
        writeSortedMembers(frame);
    } else {
        if (options_.prettyPrinted && frame.count > 0) jsontext::appendNewline(*frame.out, frames_.size() - 1);
        frame.out->push_back('}');
    }
    frames_.pop_back();
    endValue();
    return *this;
}

JSONWriter& JSONWriter::beginArray() {
    std::string& out = prepareValue();
    frames_.emplace_back();
    frames_.back().out = &out;
    out.push_back('[');
    return *this;
}

JSONWriter& JSONWriter::endArray() {
    if (frames_.empty() || frames_.back().isObject) throw std::logic_error("JSONWriter: endArray without an array");
    Frame& frame = frames_.back();
    if (options_.prettyPrinted && frame.count > 0) jsontext::appendNewline(*frame.out, frames_.size() - 1);
    frame.out->push_back(']');
    frames_.pop_back();
    endValue();
    return *this;
}

JSONWriter& JSONWriter::null() {
    prepareValue().append("null");
    endValue();
    return *this;
}

JSONWriter& JSONWriter::boolean(bool value) {
    prepareValue().append(value ? "true" : "false");
    endValue();
    return *this;
}

JSONWriter& JSONWriter::integer(std::int64_t value) {
    jsontext::appendInteger(prepareValue(), value);
    endValue();
    return *this;
}

JSONWriter& JSONWriter::number(double value) {
    jsontext::appendDouble(prepareValue(), value);
    endValue();
    return *this;
}

JSONWriter& JSONWriter::string(std::string_view text) {
    jsontext::appendString(prepareValue(), text, !options_.withoutEscapingSlashes);
    endValue();
    return *this;
}

JSONWriter& JSONWriter::json(const JSONValue& value) {
    std::string& out = prepareValue();
    jsontext::appendValue(out, value, frames_.size(), options_);
    endValue();
    return *this;
}

JSONWriter& JSONWriter::uuid(const UUID& id) { return string(id.uuidString()); }

JSONWriter& JSONWriter::date(Date date) { return number(date.timeIntervalSinceReferenceDate); }

JSONWriter& JSONWriter::data(std::string_view bytes) {
    if (!dataWriter_) return string(base64Encoded(bytes));
    dataWriter_(*this, bytes);
    return *this;
}

JSONWriter& JSONWriter::beginCase(std::string_view name) {
    beginObject();
    key(name);
    return beginObject();
}

JSONWriter& JSONWriter::endCase() {
    endObject();
    return endObject();
}

JSONWriter& JSONWriter::emptyCase(std::string_view name) {
    beginCase(name);
    return endCase();
}

std::string JSONWriter::finish() {
    if (!complete_) throw std::logic_error("JSONWriter: the value is not complete");
    return std::move(output_);
}

}  // namespace vyre
