#pragma once

#include <optional>
#include <string>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Rules/MatchMode.hpp"

namespace vyre {

// Opens a rule object with the members every rule kind starts with.
template <class Rule>
JSONWriter& beginRuleObject(JSONWriter& writer, const Rule& rule) {
    return writer.beginObject()
        .member("id", rule.id)
        .member("isEnabled", rule.isEnabled)
        .member("name", rule.name)
        .memberIfPresent("matchPattern", rule.matchPattern)
        .memberIfPresent("matchMethod", rule.matchMethod)
        .member("matchMode", rule.matchMode);
}

}  // namespace vyre
