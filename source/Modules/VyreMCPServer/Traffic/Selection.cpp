#include "VyreMCPServer/Traffic/Selection.hpp"

#include <algorithm>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"
#include "ProxyEngine/Filter/FilterTextMatcher.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre {

namespace {

constexpr std::int64_t kSearchableBodyLimit = 1'048'576;
constexpr std::size_t kUncheckedIDs = 20;

bool readsHidden(FilterProperty property) {
    return property == FilterProperty::url || property == FilterProperty::requestHeader ||
           property == FilterProperty::responseHeader || property == FilterProperty::header;
}

bool hidesContentType(const RedactionPolicy& policy) {
    return std::any_of(policy.extraHeaderNames.begin(), policy.extraHeaderNames.end(),
                       [](const std::string& name) { return lowercased(name) == "content-type"; });
}

}  // namespace

Selection Selection::fromArguments(const ToolArguments& arguments) {
    Selection selection;
    selection.after = arguments.transactionID("after");
    selection.rules = parseFilter(arguments.string("filter"));
    for (const auto& rule : selection.rules) {
        selection.readsHiddenValues = selection.readsHiddenValues || readsHidden(rule.property);
        selection.readsContentType = selection.readsContentType || rule.property == FilterProperty::contentType;
    }
    if (auto needle = arguments.string("contains"); needle && !needle->empty()) selection.needle = std::move(needle);
    return selection;
}

std::vector<FilterRule> Selection::parseFilter(const std::optional<std::string>& text) {
    if (!text) return {};
    std::vector<FilterRule> rules;
    try {
        rules = FilterQueryLanguage::parseStrict(*text);
    } catch (const FilterQueryLanguage::StrictParseError& error) {
        std::string tokens;
        for (const auto& token : error.unrecognizedTokens) tokens += (tokens.empty() ? "" : ", ") + token;
        throw ToolFailure("Could not read filter tokens: " + tokens + ". " +
                          "Use key/operator/value tokens such as status>=500, method:POST, host~api, path^/v1, duration>0.5, "
                          "is-ws, resp-body~error, req-header:authorization, url=~/v[0-9]+/.");
    }
    for (const auto& rule : rules) {
        if (rule.validationIssue() == FilterRule::ValidationIssue::invalidPattern) {
            throw ToolFailure("Could not read the regular expression " + rule.value + ": it is not a valid ICU pattern. " +
                              "Inside double quotes write each backslash twice (resp-body=~\"\\\\d+\").");
        }
    }
    for (const auto& rule : rules) {
        if (!isContentProperty(rule.property)) continue;
        const auto allowed = operators(FilterPropertyType::string);
        if (std::find(allowed.begin(), allowed.end(), rule.op) != allowed.end()) continue;
        throw ToolFailure("Could not read " + FilterQueryLanguage::format({rule}) +
                          ": a header or a body is compared as text. " +
                          "Use : (is), !: (is not), ~ (contains), !~, ^ (starts with), $ (ends with), =~ or !=~ "
                          "(regular expression).");
    }
    return rules;
}

std::string Selection::unknownCursorMessage(const UUID& id) {
    return "Unknown cursor " + id.uuidString() + ": that transaction is no longer captured " +
           "(the capture may have been cleared). Call get_status for a fresh latest_transaction_id.";
}

std::size_t Selection::position(const UUID& id, std::span<const TransactionSnapshot> list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id == id) return i;
    }
    throw ToolFailure(unknownCursorMessage(id));
}

std::span<const TransactionSnapshot> Selection::window(std::span<const TransactionSnapshot> list,
                                                       std::optional<UUID> after, std::optional<UUID> before) {
    const std::size_t lower = after ? position(*after, list) + 1 : 0;
    const std::size_t upper = before ? position(*before, list) : list.size();
    if (lower >= upper) return {};
    return list.subspan(lower, upper - lower);
}

SelectionVerdict Selection::evaluate(const TransactionSnapshot& transaction, const RedactionPolicy& policy) const {
    const bool redacted =
        policy.isEnabled && (readsHiddenValues || (readsContentType && hidesContentType(policy)));
    TrafficSearchAnswer answer;
    if (redacted) {
        const Redactor redactor{policy};
        answer = vyre::matches(RedactedTransaction(transaction, redactor), rules);
    } else {
        answer = vyre::matches(FilterableSnapshot(transaction), rules);
    }
    if (answer == TrafficSearchAnswer::notMet) return SelectionVerdict::excluded;
    if (needle && SearchableText::matchReasons(*needle, transaction, policy).empty()) return SelectionVerdict::excluded;
    return answer == TrafficSearchAnswer::met ? SelectionVerdict::matched : SelectionVerdict::unchecked;
}

JSONValue Selection::row(const TransactionSnapshot& transaction, const RedactionPolicy& policy) const {
    JSONValue row = transactionRow(transaction, policy);
    if (!needle) return row;
    JSONObject members = *row.objectValue();
    JSONArray reasons;
    for (auto& reason : SearchableText::matchReasons(*needle, transaction, policy)) reasons.emplace_back(std::move(reason));
    members.set("match_reasons", std::move(reasons));
    return members;
}

std::vector<SearchableText::Field> SearchableText::fields(const TransactionSnapshot& t, const RedactionPolicy& policy) {
    const Redactor redactor{policy};
    std::vector<Field> out;
    out.push_back({"url", redactor.redactedURL(t.url)});
    for (const auto& header : t.requestHeaders) {
        out.push_back({"request_header:" + header.name, header.name + ": " + redactor.redactedValue(header.value, header.name)});
    }
    if (t.responseHeaders) {
        for (const auto& header : *t.responseHeaders) {
            out.push_back(
                {"response_header:" + header.name, header.name + ": " + redactor.redactedValue(header.value, header.name)});
        }
    }
    const auto addBody = [&](const char* name, const std::optional<SharedBytes>& body, std::span<const HeaderPair> headers) {
        if (auto text = HTTPBodyText::searchableText(body, headers, kSearchableBodyLimit)) out.push_back({name, std::move(*text)});
    };
    addBody("request_body", t.requestBody, t.requestHeaders);
    addBody("response_body", t.responseBody, t.responseHeaders ? std::span<const HeaderPair>(*t.responseHeaders)
                                                               : std::span<const HeaderPair>());
    if (t.modifiedResponse) addBody("modified_response_body", t.modifiedResponse->body, t.modifiedResponse->headers);
    return out;
}

std::vector<std::string> SearchableText::matchReasons(std::string_view needle, const TransactionSnapshot& t,
                                                      const RedactionPolicy& policy) {
    const FilterTextMatcher matcher(FilterOperator::contains, needle);
    std::vector<std::string> reasons;
    for (auto& field : fields(t, policy)) {
        if (matcher.match(field.text) == TrafficSearchAnswer::met) reasons.push_back(std::move(field.name));
    }
    return reasons;
}

std::optional<JSONValue> uncheckedNote(const std::vector<UUID>& newestFirst) {
    if (newestFirst.empty()) return std::nullopt;
    JSONArray ids;
    for (std::size_t i = 0; i < newestFirst.size() && i < kUncheckedIDs; ++i) ids.emplace_back(newestFirst[i].uuidString());
    return JSONObject{
        {"count", static_cast<std::int64_t>(newestFirst.size())},
        {"ids", std::move(ids)},
        {"note", "A regular expression in the filter ran past its time limit on these transactions, so they are left "
                 "out, though they may match. After three such runs Vyre skips the pattern for 30 seconds: ask again "
                 "after that, or use a simpler pattern."},
    };
}

std::optional<JSONValue> uncheckedNoteOldestFirst(const std::vector<UUID>& oldestFirst) {
    std::vector<UUID> newestFirst(oldestFirst.rbegin(), oldestFirst.rend());
    return uncheckedNote(newestFirst);
}

JSONValue latestTransactionID(const TrafficSnapshot& snapshot) {
    if (snapshot.transactions.empty()) return nullptr;
    return snapshot.transactions.back().id.uuidString();
}

}  // namespace vyre
