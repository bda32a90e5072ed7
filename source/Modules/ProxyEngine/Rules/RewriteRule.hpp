#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Rules/MatchMode.hpp"

namespace vyre {

enum class RewriteActionType { addHeader, removeHeader, modifyHeader, replaceBody, modifyBody, modifyURL, setStatusCode };
enum class RewritePhase { request, response };

inline constexpr std::array<RewriteActionType, 7> kAllRewriteActionTypes = {
    RewriteActionType::addHeader,  RewriteActionType::removeHeader, RewriteActionType::modifyHeader,
    RewriteActionType::replaceBody, RewriteActionType::modifyBody,  RewriteActionType::modifyURL,
    RewriteActionType::setStatusCode};
inline constexpr std::array<RewritePhase, 2> kAllRewritePhases = {RewritePhase::request, RewritePhase::response};

std::string_view rawValue(RewriteActionType type);
template <>
std::optional<RewriteActionType> fromRawValue<RewriteActionType>(std::string_view text);
std::string_view rawValue(RewritePhase phase);
template <>
std::optional<RewritePhase> fromRawValue<RewritePhase>(std::string_view text);

// One change to a request or a response. Every field travels with the action;
// each type reads only the ones it needs.
struct RewriteAction {
    UUID id;
    RewriteActionType type = RewriteActionType::addHeader;
    RewritePhase phase = RewritePhase::request;
    std::string headerName;
    std::string headerValue;
    std::string bodyContent;
    std::string findPattern;
    std::string replaceString;
    std::uint64_t statusCode = 0;
    bool useRegex = false;

    // Whether the action is complete enough to change anything.
    bool isEffective() const;

    friend bool operator==(const RewriteAction&, const RewriteAction&) = default;
};

struct RewriteRule {
    UUID id;
    bool isEnabled = false;
    std::string name;
    std::optional<std::string> matchPattern;
    std::optional<std::string> matchMethod;
    MatchMode matchMode = MatchMode::glob;
    std::vector<RewriteAction> actions;  // applied in this order
    // The stored bytes of a rule whose action list did not read (from a newer
    // writer, say): while `actions` stays empty, storing the rule again
    // writes these bytes back instead of erasing the list.
    std::optional<std::string> undecodedActionsData;

    friend bool operator==(const RewriteRule&, const RewriteRule&) = default;
};

template <>
struct JSONCoding<RewriteActionType> {
    static void write(JSONWriter& writer, RewriteActionType type);
    static RewriteActionType read(const JSONReader& reader);
};

template <>
struct JSONCoding<RewritePhase> {
    static void write(JSONWriter& writer, RewritePhase phase);
    static RewritePhase read(const JSONReader& reader);
};

// All ten keys, all required: "id", "type", "phase", "headerName",
// "headerValue", "bodyContent", "findPattern", "replaceString", "statusCode",
// "useRegex".
template <>
struct JSONCoding<RewriteAction> {
    static void write(JSONWriter& writer, const RewriteAction& action);
    static RewriteAction read(const JSONReader& reader);
};

// "id", "isEnabled", "name", "matchPattern" and "matchMethod" (optional),
// "matchMode" (required), "actions".
template <>
struct JSONCoding<RewriteRule> {
    static void write(JSONWriter& writer, const RewriteRule& rule);
    static RewriteRule read(const JSONReader& reader);
};

}  // namespace vyre
