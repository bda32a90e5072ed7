#include "VyreMCPServer/Traffic/Selection.hpp"

#include <algorithm>

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"
#include "ProxyEngine/Filter/FilterTextMatcher.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre {

namespace {

constexpr std::int64_t kSearchableBodyLimit = 1'048'576;
constexpr std::size_t kUncheckedIDs = 20;
// Below this many transactions a walk stays on the calling thread.
constexpr std::size_t kParallelWalk = 4096;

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
    if (auto needle = arguments.string("contains"); needle && !needle->empty()) {
        selection.needleMatcher = std::make_shared<const FilterTextMatcher>(FilterOperator::contains, *needle);
        selection.needle = std::move(needle);
    }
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

std::size_t Selection::position(const UUID& id, const TransactionList& list) {
    if (const auto found = list.position(id)) return *found;
    throw ToolFailure(unknownCursorMessage(id));
}

TransactionRange Selection::window(const TransactionList& list, std::optional<UUID> after, std::optional<UUID> before) {
    const std::size_t lower = after ? position(*after, list) + 1 : 0;
    const std::size_t upper = before ? position(*before, list) : list.size();
    if (lower >= upper) return TransactionRange(list, lower, lower);
    return TransactionRange(list, lower, upper);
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
    if (needle) {
        const bool found = needleMatcher ? SearchableText::contains(*needleMatcher, transaction, policy)
                                         : SearchableText::contains(*needle, transaction, policy);
        if (!found) return SelectionVerdict::excluded;
    }
    return answer == TrafficSearchAnswer::met ? SelectionVerdict::matched : SelectionVerdict::unchecked;
}

bool Selection::judgesInOrder() const {
    return std::any_of(rules.begin(), rules.end(), [](const FilterRule& rule) { return isRegexOperator(rule.op); });
}

std::vector<SelectionVerdict> Selection::evaluate(TransactionRange range, const RedactionPolicy& policy,
                                                  bool newestFirst) const {
    std::vector<SelectionVerdict> verdicts(range.size());
    const auto judge = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) verdicts[i] = evaluate(range[i], policy);
    };
    if (judgesInOrder() && newestFirst) {
        for (std::size_t i = range.size(); i-- > 0;) verdicts[i] = evaluate(range[i], policy);
        return verdicts;
    }
    if (range.size() < kParallelWalk || judgesInOrder()) {
        judge(0, range.size());
        return verdicts;
    }
    // Parts follow the list's chunks, so each part reads rows stored together.
    const std::size_t chunk = TransactionList::kChunkRows;
    const std::size_t lead = (chunk - range.offset() % chunk) % chunk;
    const std::size_t parts = 1 + (range.size() - lead + chunk - 1) / chunk;
    WorkerPool::shared().runParts(parts, [&](std::size_t part) {
        const std::size_t first = part == 0 ? 0 : lead + (part - 1) * chunk;
        const std::size_t last = std::min(range.size(), part == 0 ? lead : first + chunk);
        judge(first, last);
    });
    return verdicts;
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

namespace {

// Hands each searchable field of the transaction, in order, to `visit(kind,
// headerName, text)` (the field's name is the kind followed by the header's
// name) until it answers true; whether one did. A field's text is made only
// when it is reached.
template <class Visit>
bool visitFields(const TransactionSnapshot& t, const RedactionPolicy& policy, Visit&& visit) {
    const Redactor redactor{policy};
    // Redaction changes only a URL with a query or user information.
    const std::string& url = t.url->absoluteString();
    const bool urlHides = policy.isEnabled && url.find_first_of("?@") != std::string::npos;
    if (visit("url", "", urlHides ? redactor.redactedURL(*t.url) : url)) return true;
    std::string line;
    const auto visitHeaders = [&](std::string_view kind, std::span<const HeaderPair> headers) {
        for (const auto& header : headers) {
            line.assign(header.name).append(": ");
            if (policy.isEnabled && redactor.isSensitiveHeader(header.name)) {
                line.append(redactor.redactedValue(header.value, header.name));
            } else {
                line.append(header.value);
            }
            if (visit(kind, header.name, line)) return true;
        }
        return false;
    };
    const HeaderPairs& requestHeaders = *t.requestHeaders;
    const std::span<const HeaderPair> responseHeaders =
        t.responseHeaders->has_value() ? std::span<const HeaderPair>(**t.responseHeaders) : std::span<const HeaderPair>();
    if (visitHeaders("request_header:", requestHeaders) || visitHeaders("response_header:", responseHeaders)) return true;
    const auto visitBody = [&](std::string_view kind, const std::optional<SharedBytes>& body, std::span<const HeaderPair> headers) {
        if (!body) return false;
        // Most bodies are their own text: searched where they lie.
        if (const auto plain = HTTPBodyText::textInPlace(*body, headers, kSearchableBodyLimit)) return visit(kind, "", *plain);
        const auto text = HTTPBodyText::searchableText(body, headers, kSearchableBodyLimit);
        return text && visit(kind, "", *text);
    };
    if (visitBody("request_body", t.requestBody, requestHeaders)) return true;
    if (visitBody("response_body", t.responseBody, responseHeaders)) return true;
    const auto& modified = *t.modifiedResponse;
    return modified && visitBody("modified_response_body", modified->body, modified->headers);
}

}  // namespace

std::vector<SearchableText::Field> SearchableText::fields(const TransactionSnapshot& t, const RedactionPolicy& policy) {
    std::vector<Field> out;
    visitFields(t, policy, [&](std::string_view kind, std::string_view headerName, std::string_view text) {
        out.push_back({std::string(kind).append(headerName), std::string(text)});
        return false;
    });
    return out;
}

std::vector<std::string> SearchableText::matchReasons(std::string_view needle, const TransactionSnapshot& t,
                                                      const RedactionPolicy& policy) {
    const FilterTextMatcher matcher(FilterOperator::contains, needle);
    std::vector<std::string> reasons;
    visitFields(t, policy, [&](std::string_view kind, std::string_view headerName, std::string_view text) {
        if (matcher.match(text) == TrafficSearchAnswer::met) reasons.push_back(std::string(kind).append(headerName));
        return false;
    });
    return reasons;
}

bool SearchableText::contains(std::string_view needle, const TransactionSnapshot& t, const RedactionPolicy& policy) {
    return contains(FilterTextMatcher(FilterOperator::contains, needle), t, policy);
}

bool SearchableText::contains(const FilterTextMatcher& needle, const TransactionSnapshot& t, const RedactionPolicy& policy) {
    return visitFields(t, policy, [&](std::string_view, std::string_view, std::string_view text) {
        return needle.match(text) == TrafficSearchAnswer::met;
    });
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
