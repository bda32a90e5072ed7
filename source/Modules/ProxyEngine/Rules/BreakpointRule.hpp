#pragma once

#include <optional>
#include <string>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Rules/MatchMode.hpp"

namespace vyre {

// One breakpoint: which requests it selects and whether it pauses their
// request, their response or both.
struct BreakpointRule {
    UUID id;
    bool isEnabled = false;
    std::string name;
    std::optional<std::string> matchPattern;  // absent or empty: every URL
    std::optional<std::string> matchMethod;   // absent or empty: every method
    MatchMode matchMode = MatchMode::glob;
    bool interceptRequest = false;
    bool interceptResponse = false;

    friend bool operator==(const BreakpointRule&, const BreakpointRule&) = default;
};

// Keys "id", "isEnabled", "name", "matchPattern" (when present), "matchMethod"
// (when present), "matchMode", "interceptRequest", "interceptResponse".
// Reading also accepts the older form without "matchPattern", whose
// "matchHost" and "matchURL" become a glob.
template <>
struct JSONCoding<BreakpointRule> {
    static void write(JSONWriter& writer, const BreakpointRule& rule);
    static BreakpointRule read(const JSONReader& reader);
};

}  // namespace vyre
