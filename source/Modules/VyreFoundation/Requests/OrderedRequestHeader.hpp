#pragma once

#include <string>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

// One header of a request, or of a captured response that variable captures
// read; lists keep their order and repeated names.
struct OrderedRequestHeader {
    std::string name;
    std::string value;
    friend bool operator==(const OrderedRequestHeader&, const OrderedRequestHeader&) = default;
};

// Keys "name" and "value", both required.
template <>
struct JSONCoding<OrderedRequestHeader> {
    static void write(JSONWriter& writer, const OrderedRequestHeader& header) {
        writer.beginObject().member("name", header.name).member("value", header.value).endObject();
    }
    static OrderedRequestHeader read(const JSONReader& reader) {
        return {reader.read<std::string>("name"), reader.read<std::string>("value")};
    }
};

}  // namespace vyre
