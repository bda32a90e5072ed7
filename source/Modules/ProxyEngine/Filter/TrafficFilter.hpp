#pragma once

// The whole filter state of a traffic list as a front end holds it: a free
// search text and where to look for it, a scope, a status filter, methods,
// host, client, client app, content type, a breakpointed-only switch and a
// list of rules. A plain value; evaluating it reads a live transaction, so
// it runs on the main thread. With an answer provider (the core's batch
// content search) it can also tell that a result is still open.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ProxyEngine/Filter/FilterRule.hpp"
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"
#include "ProxyEngine/Filter/TrafficScope.hpp"
#include "ProxyEngine/Traffic/ContentType.hpp"

namespace vyre {

class HttpTransaction;

enum class TrafficSearchTarget : std::uint8_t { urlAndHost, headers, bodies };

std::string_view rawValue(TrafficSearchTarget target);
template <>
std::optional<TrafficSearchTarget> fromRawValue<TrafficSearchTarget>(std::string_view text);
// header for headers, body for bodies, none for urlAndHost.
std::optional<FilterProperty> filterProperty(TrafficSearchTarget target);

// A status class, or one exact status.
struct StatusCodeFilter {
    enum class Kind : std::uint8_t { all, informational, success, redirection, clientError, serverError, specificCode };
    Kind kind = Kind::all;
    std::int64_t code = 0;  // for specificCode only

    static StatusCodeFilter specific(std::int64_t code) { return {Kind::specificCode, code}; }
    bool admits(std::optional<std::int64_t> statusCode) const;

    friend bool operator==(const StatusCodeFilter& a, const StatusCodeFilter& b) {
        return a.kind == b.kind && (a.kind != Kind::specificCode || a.code == b.code);
    }
};

struct TrafficFilter {
    std::string searchText;
    TrafficSearchTarget searchTarget = TrafficSearchTarget::urlAndHost;
    TrafficScope scope = TrafficScope::all;
    StatusCodeFilter statusCodeFilter;
    std::set<std::string> selectedMethods;  // upper case; empty allows every method
    std::optional<std::string> hostFilter;
    std::optional<TrafficClientID> clientFilter;
    std::optional<std::string> clientAppFilter;  // an app key
    std::optional<ContentType> contentTypeFilter;
    bool showOnlyBreakpointed = false;
    std::vector<FilterRule> rules;

    // The rule standing for a search text on headers or bodies (a new id on
    // every read).
    std::optional<FilterRule> searchRule() const;
    // Exactly the conditions an answer provider can be asked about.
    std::vector<TrafficSearchCondition> searchConditions() const;

    bool showsOnlyDuplicates() const;
    void setShowsOnlyDuplicates(bool on);
    bool showsOnlyNPlusOne() const;
    void setShowsOnlyNPlusOne(bool on);
    // The predecessor takes the removed rule's combinator.
    void removeRule(const UUID& id);

    // Whether the transaction passes, content answers computed here.
    bool matches(const HttpTransaction& transaction) const;
    // The same with a provider's answers; an absent or unfinished answer fails.
    bool matches(const HttpTransaction& transaction, const TrafficSearchAnswerProvider& answers) const;
    // Three-valued: unfinished when only open answers keep it from passing.
    TrafficSearchAnswer answer(const HttpTransaction& transaction, const TrafficSearchAnswerProvider& answers) const;

    friend bool operator==(const TrafficFilter&, const TrafficFilter&) = default;

private:
    bool showsOnly(FilterProperty property) const;
    void setShowsOnly(FilterProperty property, bool on);
    bool evaluate(const HttpTransaction& transaction, const TrafficSearchAnswerProvider* answers) const;
};

}  // namespace vyre
