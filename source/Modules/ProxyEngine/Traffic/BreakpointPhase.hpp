#pragma once

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

// Whether a breakpoint holds the request or the response of an exchange.
enum class BreakpointPhase { request, response };

// Keyed enumeration form: {"request":{}} or {"response":{}}.
template <>
struct JSONCoding<BreakpointPhase> {
    static void write(JSONWriter& writer, BreakpointPhase phase) {
        writer.emptyCase(phase == BreakpointPhase::request ? "request" : "response");
    }
    static BreakpointPhase read(const JSONReader& reader) {
        return reader.keyedCase({"request", "response"}).index == 0 ? BreakpointPhase::request
                                                                    : BreakpointPhase::response;
    }
};

}  // namespace vyre
